// FtpClient against the real FTP peer: what arrives on the server's disk, what the server
// was told, and how failures and aborts come back to the caller.
#include "net/FtpClient.h"
#include "peers/Peers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <vector>

using namespace qm;
using qm::test::FtpPeer;

namespace {

const QString kFolder = QStringLiteral("2014-04-08 1234 Müller  SöhneGmbH");
const QString kDataName = QStringLiteral("14-03-22 D41D8CD98F00B204E9800998ECF8427E daten #1.zip");

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(bytes.data());
    QRandomGenerator generator(size);
    generator.fillRange(words, size / 4);
    return bytes;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A served folder, the peer and a client with its settings.
struct Setup {
    QTemporaryDir dir;
    QString root;
    FtpPeer peer;
    FtpSettings settings;
    FtpClient ftp;
    int pumps = 0;

    explicit Setup(const QString& mode = QStringLiteral("normal"), const QString& tls = {},
                   const QString& cert = {}, const QString& key = {}) {
        root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        if (!peer.start(root, mode, tls, cert, key))
            qFatal("FTP peer did not start");
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = peer.port;
        settings.user = test::kPeerUser;
        settings.password = test::kPeerPassword;
        settings.stallTimeoutSeconds = 10;
        settings.tls = FtpTls::Off;
        ftp.setPump([this] { ++pumps; });
    }

    QString writeLocal(const QByteArray& bytes) {
        const QString path = dir.path() + QStringLiteral("/local.bin");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write local file");
        return path;
    }

    void enterFolder() {
        ftp.connect(settings);
        ftp.makeDirectory(kFolder);
        ftp.changeDirectory(kFolder);
    }
};

} // namespace

class TestFtpClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void uploadSession_data();
    void uploadSession();
    void failures_data();
    void failures();
    void abortFromProgressEvent_data();
    void abortFromProgressEvent();
    void timeInsideProgressEventIsNoStall();
    void silentServer_data();
    void silentServer();
    void unsafeNames_data();
    void unsafeNames();
    void remoteSize_data();
    void remoteSize();
    void remoteMd5_data();
    void remoteMd5();
    void tls_data();
    void tls();
    void resumeAfterCut();
    void progressCountsWhatArrived();
    void dataConnectionTriedAgain_data();
    void dataConnectionTriedAgain();
    void busyServer_data();
    void busyServer();
    void cappedUploadIsNoStall();

private:
    QTemporaryDir m_caDir;
    test::TestCa m_ca;
};

void TestFtpClient::uploadSession_data() {
    QTest::addColumn<QString>("dataName");
    QTest::addColumn<int>("size");
    QTest::newRow("blanks and hash") << kDataName << 3 * 1024 * 1024 + 17;
    QTest::newRow("percent, question mark, umlauts") << QStringLiteral("a%20b?c% Grüße ß.zip") << 1000;
    QTest::newRow("empty file") << QStringLiteral("leer.zip") << 0;
}

// The whole road of a transfer: folder made (twice, as on a second transfer that day) and
// entered, report stored from memory, data file streamed with progress, report renamed.
void TestFtpClient::uploadSession() {
    QFETCH(QString, dataName);
    QFETCH(int, size);
    Setup s;
    const QByteArray data = randomBytes(size);
    const QString local = s.writeLocal(data);
    const QByteArray report = QByteArray("Bericht\n\rStra\xdf"
                                         "e\r\n",
                                         14);
    std::vector<qint64> counts;

    s.ftp.connect(s.settings);
    QVERIFY(s.ftp.connected());
    s.ftp.makeDirectory(kFolder);
    s.ftp.makeDirectory(kFolder); // exists already: refused by the server, ignored
    s.ftp.changeDirectory(kFolder);
    s.ftp.store(report, dataName + QStringLiteral(".UPLOADING.TXT"));
    QCOMPARE(s.ftp.storeFile(local, dataName, 0, [&](qint64 n) { counts.push_back(n); }), qint64(size));
    QCOMPARE(s.ftp.remoteSize(dataName), qint64(size));
    s.ftp.rename(dataName + QStringLiteral(".UPLOADING.TXT"), dataName + QStringLiteral(".TXT"));
    s.ftp.disconnect();
    QVERIFY(!s.ftp.connected());

    const QString folder = s.root + u'/' + kFolder;
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             QStringList({dataName, dataName + QStringLiteral(".TXT")}));
    QVERIFY(readAll(folder + u'/' + dataName) == data);
    QVERIFY(readAll(folder + u'/' + dataName + QStringLiteral(".TXT")) == report);

    QVERIFY(!counts.empty());
    QVERIFY(std::is_sorted(counts.begin(), counts.end()));
    QCOMPARE(counts.back(), qint64(size));

    const QStringList commands = s.peer.commands();
    QCOMPARE(commands.count(QStringLiteral("CONNECT")), 1); // one control connection throughout
    for (const QString& expected :
         {QStringLiteral("USER qm"), QStringLiteral("OPTS UTF8 ON"), QStringLiteral("MKD ") + kFolder,
          QStringLiteral("CWD ") + kFolder, QStringLiteral("TYPE I"), QStringLiteral("PASV"),
          QStringLiteral("STOR ") + dataName,
          QStringLiteral("RNFR ") + dataName + QStringLiteral(".UPLOADING.TXT"),
          QStringLiteral("RNTO ") + dataName + QStringLiteral(".TXT"), QStringLiteral("QUIT")})
        QVERIFY2(commands.contains(expected), qPrintable(expected));
    QCOMPARE(commands.count(QStringLiteral("MKD ") + kFolder), 2);
    QVERIFY(!commands.join(u'\n').contains(test::kPeerPassword));
}

void TestFtpClient::failures_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("sentence"); // what the customer reads first
    QTest::addColumn<QString>("detail");   // the server's or the library's words, in parentheses
    QTest::addColumn<bool>("lost");        // the connection is gone (a store would be resumed)
    QTest::newRow("login refused") << QStringLiteral("refuse-login") << QStringLiteral("connect")
                                   << QStringLiteral(
                                          "Der FTP-Server hat die Anmeldung abgelehnt. Bitte prüfen")
                                   << QStringLiteral("530 Anmeldung abgelehnt, zugang gesperrt") << false;
    QTest::newRow("wrong password") << QStringLiteral("normal") << QStringLiteral("wrong-password")
                                    << QStringLiteral("Der FTP-Server hat die Anmeldung abgelehnt")
                                    << QStringLiteral("Authentication failed") << false;
    QTest::newRow("no server") << QStringLiteral("normal") << QStringLiteral("no-server")
                               << QStringLiteral("Der FTP-Server 127.0.0.1 ist unter Port ")
                               << QStringLiteral("Failed to connect") << true;
    QTest::newRow("name not found") << QStringLiteral("normal") << QStringLiteral("unknown-host")
                                    << QStringLiteral(
                                           "Der Name des FTP-Servers \"nicht-da.invalid\" wurde nicht "
                                           "gefunden")
                                    << QStringLiteral("nicht-da.invalid") << false;
    QTest::newRow("missing folder") << QStringLiteral("normal") << QStringLiteral("cwd-missing")
                                    << QStringLiteral(
                                           "Der FTP-Server hat den Ordner \"gibt es nicht\" nicht geöffnet")
                                    << QStringLiteral("550 No such file or directory") << false;
    QTest::newRow("folder refused") << QStringLiteral("refuse-cwd") << QStringLiteral("folder")
                                    << QStringLiteral("Der FTP-Server hat den Ordner \"") + kFolder +
                                           QStringLiteral("\" nicht geöffnet")
                                    << QStringLiteral("550 Zugriff auf den Ordner verweigert") << false;
    QTest::newRow("store refused") << QStringLiteral("refuse-stor") << QStringLiteral("store")
                                   << QStringLiteral("Der FTP-Server hat das Speichern der Datei "
                                                     "\"b.UPLOADING.TXT\" abgelehnt")
                                   << QStringLiteral("553 Speichern nicht erlaubt: Kontingent erschöpft")
                                   << false;
    QTest::newRow("file store refused")
        << QStringLiteral("refuse-stor") << QStringLiteral("storeFile")
        << QStringLiteral("Der FTP-Server hat das Speichern der Datei \"") + kDataName +
               QStringLiteral("\" abgelehnt")
        << QStringLiteral("Speichern nicht erlaubt: Kontingent erschöpft") << false;
    QTest::newRow("storage full") << QStringLiteral("full") << QStringLiteral("storeFile")
                                  << QStringLiteral("Auf dem FTP-Server ist nicht genug Speicherplatz frei")
                                  << QStringLiteral("452 Nicht genug Speicherplatz") << false;
    QTest::newRow("storage full during the store")
        << QStringLiteral("full-after=100000") << QStringLiteral("storeFile")
        << QStringLiteral("Auf dem FTP-Server ist nicht genug Speicherplatz frei")
        << QStringLiteral("552 Nicht genug Speicherplatz") << false;
    QTest::newRow("data connection cut")
        << QStringLiteral("cut-after=100000") << QStringLiteral("storeFile")
        << QStringLiteral("Die Verbindung zum FTP-Server wurde unterbrochen.") << QString() << true;
    QTest::newRow("data port closed") << QStringLiteral("pasv-closed") << QStringLiteral("storeFile")
                                      << QStringLiteral("Die Datenverbindung zum FTP-Server 127.0.0.1 (Port ")
                                      << QStringLiteral("connect") << false;
    QTest::newRow("data connection refused every time")
        << QStringLiteral("refuse-data=99") << QStringLiteral("storeFile")
        << QStringLiteral("Der FTP-Server hat die Datenverbindung für die Datei \"") + kDataName +
               QStringLiteral("\" nicht angenommen.")
        << QStringLiteral("425 Security: Bad IP connecting.") << false;
    QTest::newRow("rename refused") << QStringLiteral("refuse-rename") << QStringLiteral("rename")
                                    << QStringLiteral("Der FTP-Server hat das Umbenennen der Datei "
                                                      "\"fehlt.UPLOADING.TXT\" abgelehnt")
                                    << QStringLiteral("550 Umbenennen nicht erlaubt") << false;
    QTest::newRow("rename of a missing file")
        << QStringLiteral("normal") << QStringLiteral("rename")
        << QStringLiteral("Der FTP-Server hat das Umbenennen der Datei \"fehlt.UPLOADING.TXT\" abgelehnt")
        << QStringLiteral("No such file or directory") << false;
    QTest::newRow("local file missing")
        << QStringLiteral("normal") << QStringLiteral("storeFile-missing") << QStringLiteral("Die Datei ")
        << QStringLiteral("konnte nicht geöffnet werden") << false;
    QTest::newRow("a two-letter password echoed by the server")
        << QStringLiteral("echo-password") << QStringLiteral("short-password")
        << QStringLiteral("Der FTP-Server hat die Anmeldung abgelehnt")
        << QStringLiteral("Kennwort *** ist falsch") << false;
}

// Every failure is an FtpError with a German sentence for the customer and the words
// support needs, never flagged as the customer's abort, never holding the password.
void TestFtpClient::failures() {
    QFETCH(QString, mode);
    QFETCH(QString, step);
    QFETCH(QString, sentence);
    QFETCH(QString, detail);
    QFETCH(bool, lost);
    Setup s(mode);
    const QString local = s.writeLocal(randomBytes(8 * 1024 * 1024));
    if (step == QStringLiteral("wrong-password"))
        s.settings.password = QStringLiteral("falsches-Passwort-7");
    if (step == QStringLiteral("short-password"))
        s.settings.password = QStringLiteral("ab");
    if (step == QStringLiteral("unknown-host"))
        s.settings.host = QStringLiteral("nicht-da.invalid");
    if (step == QStringLiteral("no-server"))
        s.peer.stop();
    QString message;
    try {
        s.ftp.connect(s.settings);
        if (step == QStringLiteral("cwd-missing"))
            s.ftp.changeDirectory(QStringLiteral("gibt es nicht"));
        else
            s.enterFolder();
        if (step == QStringLiteral("store"))
            s.ftp.store("Bericht", QStringLiteral("b.UPLOADING.TXT"));
        if (step == QStringLiteral("storeFile"))
            s.ftp.storeFile(local, kDataName);
        if (step == QStringLiteral("storeFile-missing"))
            s.ftp.storeFile(local + QStringLiteral(".fehlt"), kDataName);
        if (step == QStringLiteral("rename"))
            s.ftp.rename(QStringLiteral("fehlt.UPLOADING.TXT"), QStringLiteral("fehlt.TXT"));
        QFAIL("no error raised");
    } catch (const FtpError& e) {
        QVERIFY(!e.userAborted());
        QCOMPARE(e.connectionLost(), lost);
        message = e.message();
    }
    QVERIFY2(message.startsWith(sentence), qPrintable(message));
    QVERIFY2(message.contains(detail, Qt::CaseInsensitive), qPrintable(message));
    QVERIFY(!message.contains(test::kPeerPassword));
    QVERIFY2(!QRegularExpression(QStringLiteral("\\b") + QRegularExpression::escape(s.settings.password) +
                                 QStringLiteral("\\b"))
                  .match(message)
                  .hasMatch(),
             qPrintable(message));
    if (step == QStringLiteral("connect") || step == QStringLiteral("wrong-password") ||
        step == QStringLiteral("no-server") || lost)
        QVERIFY(!s.ftp.connected());
    // A failed session leaves the client ready for the next transfer.
    s.ftp.disconnect();
    QVERIFY(!s.ftp.connected());
}

void TestFtpClient::abortFromProgressEvent_data() {
    QTest::addColumn<bool>("callAbort");
    QTest::addColumn<bool>("callDisconnect");
    QTest::newRow("abort, then disconnect (the abort question's Yes)") << true << true;
    QTest::newRow("abort only") << true << false;
    QTest::newRow("disconnect only") << false << true;
}

// The abort click is handled inside a progress event: the store then fails flagged as the
// user's abort, and what reached the server stays there.
void TestFtpClient::abortFromProgressEvent() {
    QFETCH(bool, callAbort);
    QFETCH(bool, callDisconnect);
    Setup s(QStringLiteral("throttle=4000000"));
    const QByteArray data = randomBytes(16 * 1024 * 1024);
    const QString local = s.writeLocal(data);
    qint64 abortedAt = -1;
    const auto progress = [&](qint64 n) {
        if (n > 0 && abortedAt < 0) {
            abortedAt = n;
            if (callAbort)
                s.ftp.abort();
            if (callDisconnect)
                s.ftp.disconnect();
        }
    };
    s.enterFolder();
    try {
        s.ftp.storeFile(local, kDataName, 0, progress);
        QFAIL("the store went through");
    } catch (const FtpError& e) {
        QVERIFY2(e.userAborted(), qPrintable(e.message()));
        QVERIFY(!e.message().isEmpty());
    }
    QVERIFY(!s.ftp.connected());
    s.peer.stop(); // lets the server finish writing what it received
    const QByteArray partial = readAll(s.root + u'/' + kFolder + u'/' + kDataName);
    // The connection is reset: what waited in the send queue was dropped, not delivered.
    QVERIFY2(partial.size() < abortedAt + 2 * 1024 * 1024, qPrintable(QString::number(partial.size())));
    QVERIFY(partial == data.left(partial.size()));
    QVERIFY(!s.peer.commands().contains(QStringLiteral("QUIT")));
}

// The abort question stays open inside a progress event longer than the stall timeout;
// answered with No, the upload goes on and completes.
void TestFtpClient::timeInsideProgressEventIsNoStall() {
    Setup s;
    s.settings.stallTimeoutSeconds = 1;
    const QByteArray data = randomBytes(2 * 1024 * 1024);
    const QString local = s.writeLocal(data);
    bool waited = false;
    s.enterFolder();
    s.ftp.storeFile(local, kDataName, 0, [&](qint64) {
        if (!waited) {
            waited = true;
            QThread::msleep(2500);
        }
    });
    QVERIFY(waited);
    QVERIFY(readAll(s.root + u'/' + kFolder + u'/' + kDataName) == data);
}

void TestFtpClient::silentServer_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("stops reading mid-upload") << QStringLiteral("silent-after=300000");
    QTest::newRow("never greets") << QStringLiteral("silent");
}

// A server that stops answering fails the transfer after the stall timeout, and the pump
// keeps running all the while.
void TestFtpClient::silentServer() {
    QFETCH(QString, mode);
    Setup s(mode);
    s.settings.stallTimeoutSeconds = 2;
    // More than the socket buffers on both sides can take in.
    const QString local = s.writeLocal(randomBytes(48 * 1024 * 1024));
    QString message;
    int pumpsBefore = 0;
    try {
        if (mode == QStringLiteral("silent")) {
            s.ftp.connect(s.settings);
        } else {
            s.enterFolder();
            pumpsBefore = s.pumps;
            s.ftp.storeFile(local, kDataName);
        }
        QFAIL("no error raised");
    } catch (const FtpError& e) {
        QVERIFY(!e.userAborted());
        message = e.message();
    }
    QVERIFY2(message.contains(QStringLiteral("antwortet nicht mehr")), qPrintable(message));
    // The dead connection is dropped, not sent a QUIT that would wait for it again.
    QVERIFY(!s.ftp.connected());
    s.ftp.disconnect();
    QVERIFY(!s.peer.commands().contains(QStringLiteral("QUIT")));
    // Two silent seconds at one pump per 50 ms at least; a blocked client would pump not once.
    QVERIFY2(s.pumps - pumpsBefore >= 10, qPrintable(QString::number(s.pumps - pumpsBefore)));
}

void TestFtpClient::unsafeNames_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("name");
    const QString lf = QStringLiteral("x\nDELE report.TXT");
    const QString cr = QStringLiteral("x\rDELE report.TXT");
    const QString nul = QStringLiteral("x") + QChar(0) + QStringLiteral("DELE report.TXT");
    for (const QString& op :
         {QStringLiteral("mkd"), QStringLiteral("cwd"), QStringLiteral("store"), QStringLiteral("storeFile"),
          QStringLiteral("renameFrom"), QStringLiteral("renameTo")}) {
        QTest::addRow("%s LF", qPrintable(op)) << op << lf;
        QTest::addRow("%s CR", qPrintable(op)) << op << cr;
        QTest::addRow("%s NUL", qPrintable(op)) << op << nul;
    }
}

// A name with CR, LF or NUL is refused before anything goes to the server, so no command
// can be smuggled in through it.
void TestFtpClient::unsafeNames() {
    QFETCH(QString, operation);
    QFETCH(QString, name);
    QVERIFY_THROWS_EXCEPTION(Error, FtpClient::checkRemoteName(name));
    Setup s;
    const QString local = s.writeLocal("daten");
    s.ftp.connect(s.settings);
    const int before = s.peer.commands().size();
    try {
        if (operation == QStringLiteral("mkd"))
            s.ftp.makeDirectory(name);
        else if (operation == QStringLiteral("cwd"))
            s.ftp.changeDirectory(name);
        else if (operation == QStringLiteral("store"))
            s.ftp.store("daten", name);
        else if (operation == QStringLiteral("storeFile"))
            s.ftp.storeFile(local, name);
        else if (operation == QStringLiteral("renameFrom"))
            s.ftp.rename(name, QStringLiteral("b"));
        else
            s.ftp.rename(QStringLiteral("a"), name);
        QFAIL("name accepted");
    } catch (const FtpError& e) {
        QVERIFY(!e.userAborted());
    }
    QCOMPARE(s.peer.commands().size(), before);
    // The connection is untouched and serves the next command.
    s.ftp.store("daten", QStringLiteral("danach.txt"));
    QCOMPARE(readAll(s.root + QStringLiteral("/danach.txt")), QByteArray("daten"));
    QVERIFY(!s.peer.commands().join(u'\n').contains(QStringLiteral("DELE")));
}

void TestFtpClient::remoteSize_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<QStringList>("asked"); // the questions the server received, in order
    const QString size = QStringLiteral("SIZE"), mlst = QStringLiteral("MLST"), list = QStringLiteral("LIST");
    QTest::newRow("SIZE") << QStringLiteral("normal") << qint64(123457) << QStringList{size};
    QTest::newRow("SIZE refused: MLST")
        << QStringLiteral("refuse-size") << qint64(123457) << QStringList{size, mlst};
    QTest::newRow("SIZE and MLST refused: LIST")
        << QStringLiteral("refuse-size,refuse-mlst") << qint64(123457) << QStringList{size, mlst, list};
    QTest::newRow("the server cannot tell") << QStringLiteral("refuse-size,refuse-mlst,refuse-list")
                                            << qint64(-1) << QStringList{size, mlst, list};
}

// The stored size comes from whichever of SIZE, MLST and LIST the server answers, and each
// is asked only when the one before had no answer: every question is a round trip.
void TestFtpClient::remoteSize() {
    QFETCH(QString, mode);
    QFETCH(qint64, expected);
    QFETCH(QStringList, asked);
    Setup s(mode);
    const QString name = QStringLiteral("14-03-22 ABC Grüße 2.zip");
    const QString local = s.writeLocal(randomBytes(123457));
    s.enterFolder();
    s.ftp.storeFile(local, name);
    QCOMPARE(s.ftp.remoteSize(name), expected);
    QStringList questions;
    for (const QString& line :
         s.peer.commands().filter(QRegularExpression(QStringLiteral("^(SIZE|MLST|LIST) ")))) {
        QCOMPARE(line.mid(5), name);
        questions << line.left(4);
    }
    QCOMPARE(questions, asked);
    // A missing file has no size; the connection serves on.
    QCOMPARE(s.ftp.remoteSize(QStringLiteral("fehlt.zip")), qint64(-1));
    QVERIFY(s.ftp.connected());
}

void TestFtpClient::remoteMd5_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("answer");        // FtpClient::RemoteDigest::Answer
    QTest::addColumn<bool>("wrong");        // the MD5 told is not that of the stored bytes
    QTest::addColumn<QStringList>("asked"); // the digest commands the server received, in order
    using Answer = FtpClient::RemoteDigest::Answer;
    const int md5 = int(Answer::Md5), none = int(Answer::None), late = int(Answer::Late);
    const QString opts = QStringLiteral("OPTS HASH MD5"), hash = QStringLiteral("HASH ") + kDataName,
                  xmd5 = QStringLiteral("XMD5 ") + kDataName,
                  quoted = QStringLiteral("XMD5 \"") + kDataName + u'"';
    QTest::newRow("neither offered: no question")
        << QStringLiteral("normal") << none << false << QStringList{};
    QTest::newRow("HASH, MD5 chosen first")
        << QStringLiteral("hash") << md5 << false << QStringList{opts, hash};
    // The peer takes the argument as it stands: the quoted name is no file of its.
    QTest::newRow("XMD5: quoted, then as it stands")
        << QStringLiteral("xmd5") << md5 << false << QStringList{quoted, xmd5};
    QTest::newRow("both offered: HASH")
        << QStringLiteral("hash,xmd5") << md5 << false << QStringList{opts, hash};
    QTest::newRow("HASH with a wrong digest")
        << QStringLiteral("hash,wrong-digests=9") << md5 << true << QStringList{opts, hash};
    QTest::newRow("XMD5 with a wrong digest")
        << QStringLiteral("xmd5,wrong-digests=9") << md5 << true << QStringList{quoted, xmd5};
    QTest::newRow("HASH of part of the file proves nothing")
        << QStringLiteral("hash,hash-part") << none << false << QStringList{opts, hash};
    QTest::newRow("HASH refused: XMD5 asked")
        << QStringLiteral("hash,xmd5,refuse-hash") << md5 << false << QStringList{opts, hash, quoted, xmd5};
    QTest::newRow("HASH refused, no XMD5")
        << QStringLiteral("hash,refuse-hash") << none << false << QStringList{opts, hash};
    // The answer takes longer than the stall time (1 s) but comes within the wait.
    QTest::newRow("slow answer within the wait")
        << QStringLiteral("hash,slow-digest=3") << md5 << false << QStringList{opts, hash};
    QTest::newRow("answer later than the wait")
        << QStringLiteral("hash,slow-digest=30") << late << false << QStringList{opts, hash};
}

// The server's MD5 of a stored file, asked the way its FEAT reply offers (read once per
// connection), read from the digest's own field (the file's name holds an MD5 too), and
// taken only for the whole file. Computing it is no stall, however long it takes within
// the wait; a wait that runs out leaves the answer open and the connection closed.
void TestFtpClient::remoteMd5() {
    QFETCH(QString, mode);
    QFETCH(int, answer);
    QFETCH(bool, wrong);
    QFETCH(QStringList, asked);
    using Answer = FtpClient::RemoteDigest::Answer;
    Setup s(mode);
    s.settings.stallTimeoutSeconds = 1;
    const QByteArray data = randomBytes(200003);
    const QString local = s.writeLocal(data);
    s.enterFolder();
    s.ftp.storeFile(local, kDataName);
    QCOMPARE(s.ftp.offersMd5(), !asked.isEmpty());
    const QString md5 =
        QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper());
    const int pumps = s.pumps;
    const FtpClient::RemoteDigest stored = s.ftp.remoteMd5(kDataName, data.size(), 6);
    QCOMPARE(int(stored.answer), answer);
    if (Answer(answer) == Answer::Md5)
        QCOMPARE(stored.md5,
                 wrong ? QString::fromLatin1(
                             QCryptographicHash::hash(data + "x", QCryptographicHash::Md5).toHex().toUpper())
                       : md5);
    else
        QVERIFY(stored.md5.isEmpty());
    QCOMPARE(s.peer.commands().filter(QRegularExpression(QStringLiteral("^(OPTS HASH|HASH|XMD5)"))), asked);
    if (Answer(answer) == Answer::Late) {
        QVERIFY(s.pumps > pumps + 100); // the window was served while it waited
        QVERIFY(!s.ftp.connected());
        return;
    }
    QVERIFY(s.ftp.connected());
    // The algorithm is chosen once; FEAT is read once per connection.
    if (Answer(answer) == Answer::Md5 && !wrong) {
        QCOMPARE(s.ftp.remoteMd5(kDataName, data.size(), 6).md5, md5);
        QCOMPARE(s.peer.commands().count(QStringLiteral("OPTS HASH MD5")),
                 asked.count(QStringLiteral("OPTS HASH MD5")));
    }
    QCOMPARE(s.peer.commands().count(QStringLiteral("FEAT")), 1);
    // A missing file has no MD5; the connection serves on.
    QCOMPARE(int(s.ftp.remoteMd5(QStringLiteral("fehlt.zip"), 0, 6).answer), int(Answer::None));
    QVERIFY(s.ftp.connected());
}

void TestFtpClient::initTestCase() {
    QVERIFY(m_ca.make(m_caDir.path()));
}

void TestFtpClient::tls_data() {
    QTest::addColumn<QString>("serverTls"); // empty: a plain server
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<int>("clientTls");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("error"); // the start of the failure, empty when it works
    const QString offered = QStringLiteral("offered");
    const QString local = QStringLiteral("localhost");
    QTest::newRow("required") << offered << local << int(FtpTls::Required) << true << QString();
    QTest::newRow("try, server offers TLS") << offered << local << int(FtpTls::Try) << true << QString();
    QTest::newRow("try, server demands TLS")
        << QStringLiteral("required") << local << int(FtpTls::Try) << true << QString();
    QTest::newRow("try, plain server") << QString() << local << int(FtpTls::Try) << false << QString();
    QTest::newRow("off") << offered << local << int(FtpTls::Off) << false << QString();
    QTest::newRow("required, plain server")
        << QString() << local << int(FtpTls::Required) << false
        << QStringLiteral(
               "Der FTP-Server bietet keine verschlüsselte Verbindung an (AUTH TLS). Die Einstellung "
               "tls=required");
    QTest::newRow("certificate for another host")
        << offered << QStringLiteral("other") << int(FtpTls::Try) << false
        << QStringLiteral("Das Zertifikat des FTP-Servers gilt nicht für localhost");
    QTest::newRow("expired certificate")
        << offered << QStringLiteral("expired") << int(FtpTls::Try) << false
        << QStringLiteral("Das Zertifikat des FTP-Servers localhost ist abgelaufen");
    QTest::newRow("TLS older than 1.2")
        << QStringLiteral("old") << local << int(FtpTls::Try) << false
        << QStringLiteral(
               "Der FTP-Server localhost unterstützt nur eine veraltete Verschlüsselung (älter als TLS "
               "1.2)");
    QTest::newRow("certificate nobody trusts")
        << offered << QStringLiteral("untrusted") << int(FtpTls::Required) << false
        << QStringLiteral("Das Zertifikat des FTP-Servers localhost ist nicht vertrauenswürdig");
}

// Control and data connections are encrypted where the setting and the server allow it, as
// the server itself reports; a certificate that fails its checks ends the connection
// before the password is sent, in every mode.
void TestFtpClient::tls() {
    QFETCH(QString, serverTls);
    QFETCH(QString, certificate);
    QFETCH(int, clientTls);
    QFETCH(bool, encrypted);
    QFETCH(QString, error);
    const auto cert = m_ca.server(certificate);
    Setup s(QStringLiteral("normal"), serverTls, cert.first, cert.second);
    s.settings.host = QStringLiteral("localhost");
    s.settings.tls = FtpTls(clientTls);
    s.settings.caFile = m_ca.caFile;
    const QByteArray data = randomBytes(300000);
    const QString local = s.writeLocal(data);
    try {
        s.enterFolder();
        s.ftp.storeFile(local, kDataName);
        s.ftp.disconnect();
        QVERIFY2(error.isEmpty(), "no error raised");
    } catch (const FtpError& e) {
        QVERIFY2(!error.isEmpty() && e.message().startsWith(error), qPrintable(e.message()));
        QVERIFY(!e.connectionLost());
    }
    const QStringList commands = s.peer.commands();
    if (error.isEmpty()) {
        QCOMPARE(readAll(s.root + u'/' + kFolder + u'/' + kDataName), data);
        const QString secure =
            encrypted ? QStringLiteral("SECURE control=1 data=1") : QStringLiteral("SECURE control=0 data=0");
        QVERIFY2(commands.contains(secure), qPrintable(commands.join(u'|')));
    } else {
        QVERIFY(!commands.contains(QStringLiteral("PASS ******")));
    }
}

// A store cut in the middle continues where the server's copy ends: APPE from that offset,
// and the file arrives byte for byte.
void TestFtpClient::resumeAfterCut() {
    Setup s(QStringLiteral("cut-after=300000,cuts=1"));
    const QByteArray data = randomBytes(3 * 1024 * 1024 + 5);
    const QString local = s.writeLocal(data);
    s.enterFolder();
    try {
        s.ftp.storeFile(local, kDataName);
        QFAIL("the cut went unnoticed");
    } catch (const FtpError& e) {
        QVERIFY2(e.connectionLost(), qPrintable(e.message()));
    }
    QVERIFY(!s.ftp.connected());
    s.enterFolder();
    const qint64 offset = s.ftp.remoteSize(kDataName);
    QCOMPARE(offset, qint64(300000));
    std::vector<qint64> counts;
    QCOMPARE(s.ftp.storeFile(local, kDataName, offset, [&](qint64 n) { counts.push_back(n); }),
             qint64(data.size()));
    QVERIFY(!counts.empty());
    QVERIFY(counts.front() >= offset);
    QCOMPARE(counts.back(), qint64(data.size()));
    QCOMPARE(readAll(s.root + u'/' + kFolder + u'/' + kDataName), data);
    QVERIFY(s.peer.commands().contains(QStringLiteral("APPE ") + kDataName));
}

// Against a server that reads slowly through a small receive buffer, the progress never runs
// ahead of what the server has received by more than that buffer holds.
void TestFtpClient::progressCountsWhatArrived() {
    Setup s(QStringLiteral("throttle=1000000,rcvbuf=32768"));
    const QByteArray data = randomBytes(3 * 1024 * 1024);
    const QString local = s.writeLocal(data);
    const QString stored = s.root + u'/' + kFolder + u'/' + kDataName;
    s.enterFolder();
    qint64 lead = 0;
    s.ftp.storeFile(local, kDataName, 0, [&](qint64 n) {
        if (n < data.size())
            lead = std::max(lead, n - QFileInfo(stored).size());
    });
    QCOMPARE(readAll(stored), data);
    // The kernel doubles the receive buffer; the server's file layer holds a few KiB more.
    QVERIFY2(lead <= 160 * 1024, qPrintable(QString::number(lead)));
}

void TestFtpClient::dataConnectionTriedAgain_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qint64>("offset");      // where the store continues a copy on the server, -1: none
    QTest::addColumn<QStringList>("stores"); // the store commands the server saw, in order
    QTest::newRow("report, refused twice")
        << QStringLiteral("refuse-data=2") << qint64(-2)
        << QStringList{QStringLiteral("STOR"), QStringLiteral("APPE"), QStringLiteral("APPE")};
    QTest::newRow("data file, refused twice")
        << QStringLiteral("refuse-data=2") << qint64(-1)
        << QStringList{QStringLiteral("STOR"), QStringLiteral("APPE"), QStringLiteral("APPE")};
    QTest::newRow("resumed data file, refused once")
        << QStringLiteral("refuse-data=1") << qint64(300000)
        << QStringList{QStringLiteral("APPE"), QStringLiteral("APPE")};
    QTest::newRow("refused as often as it may be")
        << QStringLiteral("refuse-data=4") << qint64(-1)
        << QStringList{QStringLiteral("STOR"), QStringLiteral("APPE"), QStringLiteral("APPE"),
                       QStringLiteral("APPE"), QStringLiteral("APPE")};
}

// A server that takes someone else's connection on the passive port first refuses the store
// with 425, after making an empty copy: the client tries again on a new login and passive
// port, appending to that copy (a server that keeps stored files refuses a STOR over it), or
// behind the part it held, and the file arrives whole.
void TestFtpClient::dataConnectionTriedAgain() {
    QFETCH(QString, mode);
    QFETCH(qint64, offset);
    QFETCH(QStringList, stores);
    Setup s(mode);
    const QByteArray data = randomBytes(1024 * 1024 + 3);
    const QString local = s.writeLocal(data);
    const QString stored = s.root + u'/' + kFolder + u'/' + kDataName;
    s.enterFolder();
    if (offset > 0) {
        QFile part(stored);
        QVERIFY(part.open(QIODevice::WriteOnly) && part.write(data.left(offset)) == offset);
    }
    if (offset == -2)
        s.ftp.store(data, kDataName);
    else
        QCOMPARE(s.ftp.storeFile(local, kDataName, qMax<qint64>(offset, 0)), qint64(data.size()));
    QCOMPARE(readAll(stored), data);
    QStringList seen;
    for (const QString& command : s.peer.commands()) {
        if (command.endsWith(u' ' + kDataName) &&
            (command.startsWith(QStringLiteral("STOR")) || command.startsWith(QStringLiteral("APPE"))))
            seen << command.left(4);
    }
    QCOMPARE(seen, stores);
    QCOMPARE(s.peer.commands().count(QStringLiteral("USER ") + test::kPeerUser), stores.size());
}

void TestFtpClient::busyServer_data() {
    QTest::addColumn<int>("busy");     // seconds the server turns logins away after a session ended
    QTest::addColumn<int>("wait");     // seconds the client waits for it at the most
    QTest::addColumn<bool>("abort");   // abort() in the first pause
    QTest::addColumn<QString>("ends"); // "in", "busy" or "aborted"
    QTest::newRow("full for a moment: in after one pause") << 2 << 360 << false << QStringLiteral("in");
    QTest::newRow("full for longer than the wait") << 60 << 7 << false << QStringLiteral("busy");
    QTest::newRow("aborted while waiting") << 60 << 360 << true << QStringLiteral("aborted");
}

// A login the server turns away because it is full ("421 There are too many connections
// from your internet address") is tried again every 5 s, each pause announced, until the
// wait runs out; the abort question's Yes cuts the wait.
void TestFtpClient::busyServer() {
    QFETCH(int, busy);
    QFETCH(int, wait);
    QFETCH(bool, abort);
    QFETCH(QString, ends);
    Setup s(QStringLiteral("busy-after-close=%1").arg(busy));
    // A session that ends makes the server full for a while.
    s.ftp.connect(s.settings);
    s.ftp.disconnect();
    QList<int> notices;
    s.ftp.setBusyWait(wait);
    s.ftp.setBusyNotice([&](int seconds) {
        notices << seconds;
        if (abort)
            s.ftp.abort();
    });
    QString outcome = QStringLiteral("in");
    QString message;
    try {
        s.ftp.connect(s.settings);
    } catch (const FtpError& e) {
        outcome = e.userAborted()  ? QStringLiteral("aborted")
                  : e.serverBusy() ? QStringLiteral("busy")
                                   : e.message();
        message = e.message();
    }
    QCOMPARE(outcome, ends);
    const int turnedAway = int(s.peer.commands().count(QStringLiteral("BUSY")));
    if (ends == QStringLiteral("in")) {
        QVERIFY(s.ftp.connected());
        QCOMPARE(notices, QList<int>{5});
        QCOMPARE(turnedAway, 1);
    } else if (ends == QStringLiteral("busy")) {
        // 5 s, then the 2 s the wait has left, then the end.
        QCOMPARE(notices, (QList<int>{5, 2}));
        QCOMPARE(turnedAway, 3);
        QVERIFY2(
            message.startsWith(QStringLiteral("Der FTP-Server ist ausgelastet: Er hat 7 Sekunden lang keine "
                                              "weitere Verbindung angenommen")),
            qPrintable(message));
        QVERIFY2(message.endsWith(QStringLiteral("(421 There are too many connections from your internet "
                                                 "address.)")),
                 qPrintable(message));
    } else {
        QCOMPARE(notices, QList<int>{5});
        QCOMPARE(turnedAway, 1);
    }
    // The window kept answering while it waited.
    QVERIFY(abort || s.pumps > 0);
    QCOMPARE(s.peer.commands().count(QStringLiteral("USER ") + test::kPeerUser),
             ends == QStringLiteral("in") ? 2 : 1);
}

// Under the speed cap the upload takes its time, seconds longer than the time without
// progress allows, and is no stall: the bytes keep flowing, only slower.
void TestFtpClient::cappedUploadIsNoStall() {
    Setup s;
    s.settings.maxRateKiB = 64;
    s.settings.stallTimeoutSeconds = 1;
    const QByteArray data = randomBytes(192 * 1024);
    const QString local = s.writeLocal(data);
    s.enterFolder();
    QElapsedTimer took;
    took.start();
    try {
        QCOMPARE(s.ftp.storeFile(local, kDataName), qint64(data.size()));
    } catch (const FtpError& e) {
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(readAll(s.root + u'/' + kFolder + u'/' + kDataName), data);
    // (The cap's accuracy is bench/upload_bench's; here only that it held the upload back at all.)
    QVERIFY2(took.elapsed() > 1500, qPrintable(QString::number(took.elapsed())));
}

QTEST_GUILESS_MAIN(TestFtpClient)
#include "test_ftp_client.moc"
