// FtpClient against the real FTP peer: what arrives on the server's disk, what the server
// was told, and how failures and aborts come back to the caller.
#include "net/FtpClient.h"
#include "peers/Peers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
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

    explicit Setup(const QString& mode = QStringLiteral("normal")) {
        root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        if (!peer.start(root, mode))
            qFatal("FTP peer did not start");
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = peer.port;
        settings.user = test::kPeerUser;
        settings.password = test::kPeerPassword;
        settings.stallTimeoutSeconds = 10;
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
    qint64 begun = -1;
    int ends = 0;
    s.ftp.setProgress(
        {[&](qint64 max) { begun = max; }, [&](qint64 n) { counts.push_back(n); }, [&] { ++ends; }});

    s.ftp.connect(s.settings);
    QVERIFY(s.ftp.connected());
    s.ftp.makeDirectory(kFolder);
    s.ftp.makeDirectory(kFolder); // exists already: refused by the server, ignored
    s.ftp.changeDirectory(kFolder);
    s.ftp.store(report, dataName + QStringLiteral(".UPLOADING.TXT"));
    QCOMPARE(begun, -1); // the report's store has no progress events
    s.ftp.storeFile(local, dataName);
    s.ftp.rename(dataName + QStringLiteral(".UPLOADING.TXT"), dataName + QStringLiteral(".TXT"));
    s.ftp.disconnect();
    QVERIFY(!s.ftp.connected());

    const QString folder = s.root + u'/' + kFolder;
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             QStringList({dataName, dataName + QStringLiteral(".TXT")}));
    QVERIFY(readAll(folder + u'/' + dataName) == data);
    QVERIFY(readAll(folder + u'/' + dataName + QStringLiteral(".TXT")) == report);

    QCOMPARE(begun, qint64(size));
    QCOMPARE(ends, 1);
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
    QTest::addColumn<QString>("expected"); // part of the error text
    QTest::newRow("login refused") << QStringLiteral("refuse-login") << QStringLiteral("connect")
                                   << QStringLiteral("Anmeldung abgelehnt, zugang gesperrt");
    QTest::newRow("wrong password") << QStringLiteral("normal") << QStringLiteral("wrong-password")
                                    << QStringLiteral("Authentication failed");
    QTest::newRow("no server") << QStringLiteral("normal") << QStringLiteral("no-server") << QString();
    QTest::newRow("missing folder") << QStringLiteral("normal") << QStringLiteral("cwd-missing")
                                    << QStringLiteral("No such file or directory");
    QTest::newRow("store refused") << QStringLiteral("refuse-stor") << QStringLiteral("store")
                                   << QStringLiteral("Speichern nicht erlaubt: Kontingent erschöpft");
    QTest::newRow("file store refused") << QStringLiteral("refuse-stor") << QStringLiteral("storeFile")
                                        << QStringLiteral("Speichern nicht erlaubt: Kontingent erschöpft");
    QTest::newRow("data connection cut")
        << QStringLiteral("cut-after=100000") << QStringLiteral("storeFile") << QString();
    QTest::newRow("rename of a missing file") << QStringLiteral("normal") << QStringLiteral("rename")
                                              << QStringLiteral("No such file or directory");
    QTest::newRow("local file missing") << QStringLiteral("normal") << QStringLiteral("storeFile-missing")
                                        << QStringLiteral("konnte nicht geöffnet werden");
}

// Every failure is an FtpError with a text for the user, never flagged as the user's abort,
// never holding the password.
void TestFtpClient::failures() {
    QFETCH(QString, mode);
    QFETCH(QString, step);
    QFETCH(QString, expected);
    Setup s(mode);
    const QString local = s.writeLocal(randomBytes(8 * 1024 * 1024));
    if (step == QStringLiteral("wrong-password"))
        s.settings.password = QStringLiteral("falsches-Passwort-7");
    if (step == QStringLiteral("no-server")) {
        s.peer.stop();
    }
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
        message = e.message();
    }
    QVERIFY(!message.trimmed().isEmpty());
    QVERIFY2(message.contains(expected), qPrintable(message));
    QVERIFY(!message.contains(s.settings.password));
    QVERIFY(!message.contains(test::kPeerPassword));
    if (step == QStringLiteral("connect") || step == QStringLiteral("wrong-password") ||
        step == QStringLiteral("no-server"))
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
    int ends = 0;
    qint64 abortedAt = -1;
    s.ftp.setProgress({{},
                       [&](qint64 n) {
                           if (n > 0 && abortedAt < 0) {
                               abortedAt = n;
                               if (callAbort)
                                   s.ftp.abort();
                               if (callDisconnect)
                                   s.ftp.disconnect();
                           }
                       },
                       [&] { ++ends; }});
    s.enterFolder();
    try {
        s.ftp.storeFile(local, kDataName);
        QFAIL("the store went through");
    } catch (const FtpError& e) {
        QVERIFY2(e.userAborted(), qPrintable(e.message()));
        QVERIFY(!e.message().isEmpty());
    }
    QCOMPARE(ends, 1);
    QVERIFY(!s.ftp.connected());
    s.peer.stop(); // lets the server finish writing what it received
    const QByteArray partial = readAll(s.root + u'/' + kFolder + u'/' + kDataName);
    QVERIFY(partial.size() < data.size());
    QVERIFY(partial == data.left(partial.size()));
}

// The abort question stays open inside a progress event longer than the stall timeout;
// answered with No, the upload goes on and completes.
void TestFtpClient::timeInsideProgressEventIsNoStall() {
    Setup s;
    s.settings.stallTimeoutSeconds = 1;
    const QByteArray data = randomBytes(2 * 1024 * 1024);
    const QString local = s.writeLocal(data);
    bool waited = false;
    s.ftp.setProgress({{},
                       [&](qint64) {
                           if (!waited) {
                               waited = true;
                               QThread::msleep(2500);
                           }
                       },
                       {}});
    s.enterFolder();
    s.ftp.storeFile(local, kDataName);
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

QTEST_GUILESS_MAIN(TestFtpClient)
#include "test_ftp_client.moc"
