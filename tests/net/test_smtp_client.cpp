// SmtpClient and the message builder against the real SMTP peer with STARTTLS; the
// received mail is read back with Python's email package, an independent reader.
#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "peers/Peers.h"
#include "support/MailReader.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace qm;
using qm::test::SmtpPeer;

namespace {

// Returns an empty array when the file cannot be opened, so a missing 0001.eml makes the
// comparison fail instead of throwing.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A missing or malformed file gives an empty object; its lookups then yield null values, so the
// QCOMPAREs below fail cleanly rather than crash.
QJsonObject readJson(const QString& path) {
    return QJsonDocument::fromJson(readAll(path)).object();
}

} // namespace

// QtTest runs each private slot as a test, and a slot ending in _data supplies the rows that its
// namesake reads with QFETCH.
class TestSmtpClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void notificationArrives_data();
    void notificationArrives();
    void messageBytesArriveUnchanged();
    void failures_data();
    void failures();

private:
    // Holds the CA files for the whole run; members are destroyed in reverse order, so m_ca goes
    // before this directory is removed.
    QTemporaryDir m_caDir;
    // Built once in initTestCase; every test takes from it the localhost key pair, the CA file the
    // client trusts, and through server() the other certificates.
    test::TestCa m_ca;
};

// Runs before any test; if it fails, QtTest runs none of the test functions, so no test starts
// without a CA.
void TestSmtpClient::initTestCase() {
    QVERIFY(m_caDir.isValid());
    QVERIFY(m_ca.make(m_caDir.path()));
}

// Each row pairs what the program passes in with what the independent reader should see. The first
// body mixes "\n\r" with "\r\n": "Müller\n\rGröße" is expected back as "Müller\r\nGröße", so every
// break style ends as one CRLF.
void TestSmtpClient::notificationArrives_data() {
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("expectedSubject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expectedBody");
    QTest::newRow("umlauts, report breaks")
        << QStringLiteral("Datentransfer von \"Müller & Söhne\" erfolgt: daten.zip")
        << QStringLiteral("Datentransfer von \"Müller & Söhne\" erfolgt: daten.zip")
        << QStringLiteral("Kunde: Müller\n\rGröße: 12 Bytes\n\r\n\rNachricht:\n\rZeile 1\r\nStraße\r\n")
        << QStringLiteral("Kunde: Müller\r\nGröße: 12 Bytes\r\n\r\nNachricht:\r\nZeile 1\r\nStraße\r\n");
    // The CR LF inside the quoted name is expected to turn into two spaces, so no Bcc header
    // appears; the body's lone dot and double dot also test line meanings on the wire.
    QTest::newRow("header injection through the name")
        << QStringLiteral("Datentransfer von \"X\r\nBcc: fremd@example.com\" erfolgt: a.zip")
        << QStringLiteral("Datentransfer von \"X  Bcc: fremd@example.com\" erfolgt: a.zip")
        << QStringLiteral(".\n\r..\n\rEnde") << QStringLiteral(".\r\n..\r\nEnde");
    // 40 umlauts, " GmbH " and 80 x make 126 characters, and with the emoji the encoded subject
    // cannot fit one line, so the line-length check below needs folding.
    const QString longName =
        QStringLiteral("Ä").repeated(40) + QStringLiteral(" GmbH ") + QStringLiteral("x").repeated(80);
    QTest::newRow("long name") << QStringLiteral("Datentransfer von \"") + longName +
                                      QStringLiteral("\" erfolgt: 😀.zip")
                               << QStringLiteral("Datentransfer von \"") + longName +
                                      QStringLiteral("\" erfolgt: 😀.zip")
                               << QStringLiteral("a\rb\nc") << QStringLiteral("a\r\nb\r\nc");
    // An empty body must arrive as an empty body.
    QTest::newRow("plain ASCII") << QStringLiteral("Datentransfer von erfolgt: daten.zip")
                                 << QStringLiteral("Datentransfer von erfolgt: daten.zip") << QString()
                                 << QString();
}

// The mail reaches the server over STARTTLS with AUTH LOGIN, and a mail program reads the
// subject and body the program meant.
void TestSmtpClient::notificationArrives() {
    QFETCH(QString, subject);
    QFETCH(QString, expectedSubject);
    QFETCH(QString, body);
    QFETCH(QString, expectedBody);
    // A fresh directory and peer per row, so the first received mail is always stored as 0001.json
    // and 0001.eml.
    QTemporaryDir dir;
    SmtpPeer peer;
    QVERIFY(peer.start(dir.path(), m_ca.localhostCert, m_ca.localhostKey));
    SmtpSettings settings;
    settings.host = QStringLiteral("localhost");
    settings.port = peer.port;
    settings.user = test::kPeerUser;
    settings.password = test::kPeerPassword;
    settings.from = QStringLiteral("upload@quelmark.example");
    settings.to = QStringLiteral("support@quelmark.example");
    settings.caFile = m_ca.caFile;
    SmtpClient smtp;
    // A fixed time at offset 7200 seconds (UTC+2) keeps the Date header the same on every run; the
    // reader's date_ok shows it parses.
    const QDateTime date(QDate(2014, 4, 8), QTime(14, 7, 55), Qt::OffsetFromUTC, 7200);
    // The files are read right after this call, so the test relies on send returning only after
    // the server has stored the mail.
    smtp.send(settings, buildMailMessage({settings.from, settings.to, subject, body}, date));

    // The envelope records what happened in the session: sender, recipients, the EHLO name, the
    // AUTH mechanism and whether TLS was active.
    const QJsonObject envelope = readJson(dir.path() + QStringLiteral("/0001.json"));
    QCOMPARE(envelope[u"mail_from"].toString(), settings.from);
    QCOMPARE(envelope[u"rcpt_tos"].toVariant().toStringList(), QStringList{settings.to});
    QCOMPARE(envelope[u"ehlo"].toString(), QStringLiteral("Quelmark Upload"));
    QCOMPARE(envelope[u"auth"].toString(), QStringLiteral("LOGIN"));
    QVERIFY(envelope[u"tls"].toBool());

    // An empty object means the reader could not parse the stored mail.
    const QJsonObject mail = test::parsedMail(dir.path() + QStringLiteral("/0001.eml"));
    QVERIFY(!mail.isEmpty());
    QCOMPARE(mail[u"subject"].toString(), expectedSubject);
    QCOMPARE(mail[u"body"].toString(), expectedBody);
    QCOMPARE(mail[u"from"].toString(), settings.from);
    QCOMPARE(mail[u"to"].toString(), settings.to);
    QCOMPARE(mail[u"mailer"].toString(), QStringLiteral("Quelmark Uploader"));
    QCOMPARE(mail[u"type"].toString(), QStringLiteral("text/plain"));
    QCOMPARE(mail[u"charset"].toString(), QStringLiteral("utf-8"));
    QVERIFY(mail[u"date_ok"].toBool());
    QVERIFY(mail[u"message_id"].toString().endsWith(QStringLiteral("@quelmark.example>")));
    // Guards the injection row: the CR LF in the subject must not have started a Bcc header.
    QVERIFY(!mail[u"headers"].toVariant().toStringList().contains(QStringLiteral("Bcc")));
    // 78 is the line length that RFC 5322 recommends as a limit.
    QVERIFY(mail[u"longest_line"].toInt() <= 78);
    // Counts CR or LF characters outside a CRLF pair; the expected bodies above rely on every
    // break being normalised.
    QCOMPARE(mail[u"bare_breaks"].toInt(), 0);
}

// Lines that SMTP gives a meaning (a lone dot) go through intact: libcurl escapes them.
void TestSmtpClient::messageBytesArriveUnchanged() {
    QTemporaryDir dir;
    SmtpPeer peer;
    QVERIFY(peer.start(dir.path(), m_ca.localhostCert, m_ca.localhostKey));
    SmtpSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = peer.port;
    settings.user = test::kPeerUser;
    settings.password = test::kPeerPassword;
    settings.from = QStringLiteral("a@quelmark.example");
    settings.to = QStringLiteral("b@quelmark.example");
    settings.caFile = m_ca.caFile;
    // Sent raw, without the builder: a line of one dot would end the DATA phase unless stuffed, so
    // the stored file equals these bytes only if the stuffing and unstuffing both happen.
    const QByteArray message = "Subject: Punkte\r\n\r\n.\r\n..\r\n.Ende\r\n";
    SmtpClient smtp;
    smtp.send(settings, message);
    QCOMPARE(readAll(dir.path() + QStringLiteral("/0001.eml")), message);
}

void TestSmtpClient::failures_data() {
    QTest::addColumn<QString>("mode");
    // Selects which key pair the peer presents, through m_ca.server().
    QTest::addColumn<QString>("certificate"); // the server's: localhost, other, expired, untrusted
    QTest::addColumn<QString>("host");        // where the client goes; "stopped": the server is gone
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("sentence"); // what the customer reads
    QTest::addColumn<QString>("detail");   // the server's or the library's words, for support
    const QString right = test::kPeerPassword;
    const QString local = QStringLiteral("localhost");
    QTest::newRow("server without STARTTLS")
        << QStringLiteral("no-starttls") << local << local << right
        << QStringLiteral("Der E-Mail-Server bietet keine verschlüsselte Verbindung an (STARTTLS)")
        << QStringLiteral("STARTTLS");
    QTest::newRow("certificate for another host")
        << QStringLiteral("normal") << QStringLiteral("other") << local << right
        << QStringLiteral("Das Zertifikat des E-Mail-Servers gilt nicht für localhost")
        << QStringLiteral("host name");
    QTest::newRow("certificate from an unknown CA")
        << QStringLiteral("normal") << QStringLiteral("untrusted") << local << right
        << QStringLiteral("Das Zertifikat des E-Mail-Servers localhost ist nicht vertrauenswürdig")
        << QStringLiteral("certificate");
    QTest::newRow("expired certificate")
        << QStringLiteral("normal") << QStringLiteral("expired") << local << right
        << QStringLiteral("Das Zertifikat des E-Mail-Servers localhost ist abgelaufen")
        << QStringLiteral("expired");
    QTest::newRow("wrong password") << QStringLiteral("normal") << local << local
                                    << QStringLiteral("falsches-Passwort-7")
                                    << QStringLiteral("Der E-Mail-Server hat die Anmeldung abgelehnt")
                                    << QStringLiteral("Authentication credentials invalid");
    // The peer is started and then stopped, so the port is real but closed; only the sentence's
    // start is compared because it goes on to name that port.
    QTest::newRow("server not reachable")
        << QStringLiteral("normal") << local << QStringLiteral("stopped") << right
        << QStringLiteral("Der E-Mail-Server 127.0.0.1 ist unter Port")
        << QStringLiteral("Failed to connect");
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails without
    // network luck.
    QTest::newRow("name not found") << QStringLiteral("normal") << local << QStringLiteral("nicht-da.invalid")
                                    << right
                                    << QStringLiteral(
                                           "Der Name des E-Mail-Servers \"nicht-da.invalid\" wurde "
                                           "nicht gefunden")
                                    << QStringLiteral("nicht-da.invalid");
}

// Each failure raises qm::Error with a German sentence and, in parentheses, the words
// support needs; never the password; and no mail is delivered.
void TestSmtpClient::failures() {
    QFETCH(QString, mode);
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    QFETCH(QString, password);
    QFETCH(QString, sentence);
    QFETCH(QString, detail);
    QTemporaryDir dir;
    SmtpPeer peer;
    // A certificate and its key, passed to start() as a pair.
    const auto cert = m_ca.server(certificate);
    QVERIFY(peer.start(dir.path(), cert.first, cert.second, mode));
    SmtpSettings settings;
    settings.host = host;
    settings.port = peer.port;
    if (host == QStringLiteral("stopped")) {
        peer.stop();
        settings.host = QStringLiteral("127.0.0.1");
    }
    settings.user = test::kPeerUser;
    settings.password = password;
    settings.from = QStringLiteral("a@quelmark.example");
    settings.to = QStringLiteral("b@quelmark.example");
    settings.caFile = m_ca.caFile;
    SmtpClient smtp;
    QString message;
    // Reaching QFAIL means send returned normally, which every row counts as a failure.
    try {
        smtp.send(settings,
                  buildMailMessage({settings.from, settings.to, QStringLiteral("Test"), QStringLiteral("x")},
                                   QDateTime::currentDateTime()));
        QFAIL("no error raised");
    } catch (const Error& e) {
        message = e.message();
    }
    QVERIFY2(message.startsWith(sentence), qPrintable(message));
    // The support detail is taken from the last " (" so parentheses inside the sentence do not
    // count; open > 0 requires a sentence before it.
    const qsizetype open = message.lastIndexOf(QStringLiteral(" ("));
    QVERIFY2(open > 0 && message.endsWith(u')'), qPrintable(message));
    QVERIFY2(message.mid(open).contains(detail, Qt::CaseInsensitive), qPrintable(message));
    // Guards that the error text never leaks the password, including the wrong one from the
    // wrong-password row.
    QVERIFY(!message.contains(password));
    // The peer writes files only for a stored mail, so an empty directory shows nothing was
    // delivered.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

// Runs the tests with a QCoreApplication, without a GUI; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestSmtpClient)
#include "test_smtp_client.moc"
