// The upload-only account of deploy/ on real vsftpd and ProFTPD servers: the transfer's whole
// road works through it (plain and over TLS, resumed after a cut, proven by the server's MD5
// where it computes one), and a second session with the same login can neither list the
// folders nor download, delete or (where the server can refuse it) replace an upload.
#include "net/FtpClient.h"
#include "peers/Peers.h"
#include "peers/UploadServers.h"
#include "support/RecordingHooks.h"
#include "transfer/Naming.h"
#include "transfer/TransferSession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace qm;
using test::UploadServer;

namespace {

const QString kFolder = QStringLiteral("2014-04-08 1234 Müller");

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QString md5Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

// The session's view: records the status lines and, when told to, cuts the server's
// sessions once, when the data file is under way.
class View : public TransferView {
public:
    explicit View(UploadServer& server, bool cutOnce = true) : cut(!cutOnce), m_server(server) {}
    MsgAnswer message(const MessageRequest&) override { return MsgAnswer::Ok; }
    void status(const QString& text) override { statuses << text; }
    void pump() override {}
    void transferStateChanged(int) override {}
    void dataUploadStarting() override {}
    void workBegin(qint64) override {}
    void workResumed(qint64) override {}
    void work(qint64 count) override {
        if (!cut && count >= 1024 * 1024) {
            cut = true;
            m_server.cutSessions();
        }
    }
    void workEnd() override {}

    QStringList statuses;
    bool cut = false;

private:
    UploadServer& m_server;
};

} // namespace

class TestUploadAccounts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void wholeRoad_data();
    void wholeRoad();
    void otherCustomersUploads_data();
    void otherCustomersUploads();
    void firstTimeOverTls_data();
    void firstTimeOverTls();
    void xmd5OnProftpd_data();
    void xmd5OnProftpd();

private:
    void servers();
    // Starts the server of the row or skips the row.
    bool start(UploadServer& server, QTemporaryDir& dir);
    // Runs one transfer of `data` as the program does; false (with a failure) when it failed.
    bool transfer(UploadServer& server, QTemporaryDir& dir, const QByteArray& data, const QString& base,
                  View& view);
    FtpSettings settings(const UploadServer& server) const;

    QTemporaryDir m_caDir;
    test::TestCa m_ca;
};

void TestUploadAccounts::initTestCase() {
    QVERIFY(m_ca.make(m_caDir.path()));
}

void TestUploadAccounts::servers() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::newRow("vsftpd, TLS") << int(UploadServer::Kind::Vsftpd) << true;
    QTest::newRow("vsftpd, plain") << int(UploadServer::Kind::Vsftpd) << false;
    QTest::newRow("ProFTPD, TLS") << int(UploadServer::Kind::Proftpd) << true;
    QTest::newRow("ProFTPD, plain") << int(UploadServer::Kind::Proftpd) << false;
}

bool TestUploadAccounts::start(UploadServer& server, QTemporaryDir& dir) {
    QFETCH(int, kind);
    QFETCH(bool, tls);
    bool skip = false;
    const QString problem =
        server.start(UploadServer::Kind(kind), dir.path(), tls, m_ca.localhostCert, m_ca.localhostKey, &skip);
    if (skip)
        QTest::qSkip(qPrintable(problem), __FILE__, __LINE__);
    else if (!problem.isEmpty())
        QTest::qFail(qPrintable(problem), __FILE__, __LINE__);
    return problem.isEmpty();
}

FtpSettings TestUploadAccounts::settings(const UploadServer& server) const {
    QFETCH(bool, tls);
    FtpSettings s;
    s.host = QStringLiteral("localhost");
    s.port = server.port;
    s.user = test::kPeerUser;
    s.password = test::kPeerPassword;
    s.stallTimeoutSeconds = 20;
    // What the customers' settings files say for the maker's own server.
    s.tls = tls ? FtpTls::Required : FtpTls::Off;
    s.caFile = m_ca.caFile;
    return s;
}

void TestUploadAccounts::wholeRoad_data() {
    servers();
}

// Connect, folder, report, the data file cut once and resumed with APPE, checked, the
// report renamed: everything through the account's commands and nothing else.
void TestUploadAccounts::wholeRoad() {
    QFETCH(int, kind);
    QTemporaryDir dir;
    UploadServer server;
    if (!start(server, dir))
        return;
    // Far more than the socket buffers hold, so that the cut leaves a part on the server.
    const QByteArray data = randomBytes(32 * 1024 * 1024);
    const QString local = dir.filePath(QStringLiteral("daten.bin"));
    {
        QFile f(local);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(data) == data.size());
    }
    const QString base = QStringLiteral("14-03-22 ") + md5Of(data) + QStringLiteral(" daten.bin");
    const QByteArray report = "Kundennummer: 1234\n\r";
    FtpClient ftp;
    View view(server);
    TransferSession session(ftp, view);
    session.setRetryPause(std::chrono::milliseconds(50));
    try {
        session.run(settings(server), {local, kFolder, base, md5Of(data), [&] { return report; }});
    } catch (const Error& e) {
        QFAIL(qPrintable(e.message() + QStringLiteral(" | ") + view.statuses.join(u'|') +
                         QStringLiteral(" | ") + server.commands().join(u'|')));
    }
    QVERIFY(session.complete());
    QVERIFY(view.cut);
    QVERIFY2(view.statuses.contains(QStringLiteral("Verbindung unterbrochen – setze fort, Versuch 2 von 3")),
             qPrintable(view.statuses.join(u'|')));

    const QString folder = server.root + u'/' + kFolder;
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), (QStringList{base, finishedReportName(base)}));
    QVERIFY(readAll(folder + u'/' + base) == data);
    QCOMPARE(readAll(folder + u'/' + finishedReportName(base)), report);

    const QStringList commands = server.commands();
    // (ProFTPD logs a command when it ends: not the STOR of the session that was cut.)
    QVERIFY(commands.count(QStringLiteral("STOR ") + base) <= 1);
    const qsizetype append = commands.lastIndexOf(QStringLiteral("APPE ") + base);
    QVERIFY2(append >= 0, qPrintable(commands.join(u'|')));
    const qsizetype rename = commands.indexOf(QStringLiteral("RNFR ") + uploadingReportName(base));
    QVERIFY(rename > append);
    if (UploadServer::Kind(kind) == UploadServer::Kind::Proftpd) {
        // ProFTPD computes the MD5: the resumed copy is proven before the rename.
        const qsizetype hash = commands.lastIndexOf(QStringLiteral("HASH ") + base);
        QVERIFY2(hash > append && hash < rename, qPrintable(commands.join(u'|')));
        QVERIFY(commands.contains(QStringLiteral("OPTS HASH MD5")));
        QVERIFY(view.statuses.contains(QStringLiteral("Der Server prüft die Datei …")));
    } else {
        // vsftpd offers no digest: the size alone, asked once, and no question in vain.
        QVERIFY(
            commands.filter(QRegularExpression(QStringLiteral("^(HASH|XMD5|OPTS HASH|MLST) "))).isEmpty());
    }
    // The program needed nothing the account refuses.
    QVERIFY2(
        commands.filter(QRegularExpression(QStringLiteral("^(LIST|NLST|MLSD|RETR|DELE|STAT)\\b"))).isEmpty(),
        qPrintable(commands.join(u'|')));
}

void TestUploadAccounts::otherCustomersUploads_data() {
    servers();
}

// One customer's upload, then a second session with the same login, on Python's ftplib.
void TestUploadAccounts::otherCustomersUploads() {
    QFETCH(int, kind);
    QFETCH(bool, tls);
    QTemporaryDir dir;
    UploadServer server;
    if (!start(server, dir))
        return;
    const QByteArray data = randomBytes(300000);
    const QString local = dir.filePath(QStringLiteral("daten.bin"));
    {
        QFile f(local);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(data) == data.size());
    }
    const QString name = QStringLiteral("14-03-22 ") + md5Of(data) + QStringLiteral(" daten.bin");
    FtpClient ftp;
    ftp.connect(settings(server));
    ftp.makeDirectory(kFolder);
    ftp.changeDirectory(kFolder);
    ftp.storeFile(local, name);
    ftp.disconnect();

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QM_PROBE_PASSWORD"), test::kPeerPassword);
    probe.setProcessEnvironment(env);
    QStringList args{QStringLiteral(QM_TEST_SOURCE_DIR "/peers/ftp_probe.py"), QStringLiteral("localhost"),
                     QString::number(server.port), test::kPeerUser};
    if (tls)
        args << QStringLiteral("--tls") << m_ca.caFile;
    const QStringList tries{QStringLiteral("LIST"),         QStringLiteral("NLST"),
                            QStringLiteral("MLSD"),         QStringLiteral("CWD ") + kFolder,
                            QStringLiteral("LIST"),         QStringLiteral("NLST"),
                            QStringLiteral("MLSD"),         QStringLiteral("RETR ") + name,
                            QStringLiteral("DELE ") + name, QStringLiteral("STOR ") + name};
    probe.start(QStringLiteral(QM_PYTHON3), args + tries);
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitCode(), 0);
    QMap<QString, QList<QJsonObject>> replies;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            replies[o[u"command"].toString().section(u' ', 0, 0)] << o;
        }
    }
    QCOMPARE(replies.value(QStringLiteral("CWD")).value(0)[u"code"].toInt(), 250);

    const bool proftpd = UploadServer::Kind(kind) == UploadServer::Kind::Proftpd;
    for (const QString& verb : {QStringLiteral("LIST"), QStringLiteral("NLST"), QStringLiteral("MLSD")}) {
        for (const QJsonObject& o : replies.value(verb)) {
            const int code = o[u"code"].toInt();
            // ProFTPD answers a denied LIST with an empty listing, the others with a refusal.
            const bool shown = !o[u"names"].toArray().isEmpty();
            QVERIFY2(!shown, qPrintable(o[u"command"].toString()));
            if (!(proftpd && verb == QStringLiteral("LIST")))
                QVERIFY2(code >= 400, qPrintable(o[u"command"].toString() + u' ' + QString::number(code)));
        }
    }
    QVERIFY(replies.value(QStringLiteral("RETR")).value(0)[u"code"].toInt() >= 500);
    QVERIFY(replies.value(QStringLiteral("RETR")).value(0)[u"names"].toArray().isEmpty());
    QVERIFY(replies.value(QStringLiteral("DELE")).value(0)[u"code"].toInt() >= 500);
    // Replacing a stored file: ProFTPD refuses it (AllowOverwrite off); vsftpd cannot.
    const int store = replies.value(QStringLiteral("STOR")).value(0)[u"code"].toInt();
    const QString stored = server.root + u'/' + kFolder + u'/' + name;
    if (proftpd) {
        QCOMPARE(store, 550);
        QVERIFY(readAll(stored) == data);
    } else {
        QCOMPARE(store, 226);
        QCOMPARE(readAll(stored), QByteArray("probe"));
    }
    // The uploads are no one's to read but their system account's.
    QCOMPARE(QFileInfo(stored).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

bool TestUploadAccounts::transfer(UploadServer& server, QTemporaryDir& dir, const QByteArray& data,
                                  const QString& base, View& view) {
    const QString local = dir.filePath(base.section(u' ', 2));
    QFile f(local);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    FtpClient ftp;
    TransferSession session(ftp, view);
    session.setRetryPause(std::chrono::milliseconds(50));
    try {
        session.run(settings(server),
                    {local, kFolder, base, md5Of(data), [] { return QByteArray("Bericht"); }});
    } catch (const Error& e) {
        QTest::qFail(qPrintable(e.message() + QStringLiteral(" | ") + view.statuses.join(u'|')), __FILE__,
                     __LINE__);
        return false;
    }
    return session.complete();
}

// The TLS version the server agrees on with a client that offers everything up to 1.3.
QString negotiatedTls(quint16 port) {
    QProcess client;
    client.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_client"), QStringLiteral("-starttls"), QStringLiteral("ftp"),
                  QStringLiteral("-brief"), QStringLiteral("-connect"),
                  QStringLiteral("127.0.0.1:%1").arg(port)});
    client.closeWriteChannel();
    client.waitForFinished(20000);
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Protocol version: (\\S+)"))
                                          .match(QString::fromUtf8(client.readAllStandardError()));
    return m.captured(1);
}

void TestUploadAccounts::firstTimeOverTls_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("only"); // a TLSProtocol of ProFTPD's other than the shipped one
    QTest::newRow("vsftpd") << int(UploadServer::Kind::Vsftpd) << true << QString();
    QTest::newRow("ProFTPD") << int(UploadServer::Kind::Proftpd) << true << QString();
    QTest::newRow("ProFTPD, TLS 1.3 only")
        << int(UploadServer::Kind::Proftpd) << true << QStringLiteral("TLSv1.3");
}

// Both servers demand that each data connection resume the control connection's TLS session
// (without it, another address could connect to the passive port and inject data), and both
// speak TLS 1.3: every upload lands the first time, one STOR each and nothing to resume.
void TestUploadAccounts::firstTimeOverTls() {
    QFETCH(QString, only);
    QTemporaryDir dir;
    UploadServer server;
    if (!only.isEmpty())
        server.policy.insert(QStringLiteral("TLSProtocol"), only);
    if (!start(server, dir))
        return;
    QCOMPARE(negotiatedTls(server.port), QStringLiteral("TLSv1.3"));
    const QList<qsizetype> sizes{1000, 600 * 1024 + 7, 5 * 1024 * 1024};
    for (qsizetype size : sizes) {
        const QByteArray data = randomBytes(size);
        const QString base = QStringLiteral("14-03-2%1 ").arg(sizes.indexOf(size)) + md5Of(data) +
                             QStringLiteral(" daten %1.bin").arg(size);
        View view(server, false);
        QVERIFY(transfer(server, dir, data, base, view));
        QVERIFY2(view.statuses.filter(QStringLiteral("Verbindung unterbrochen")).isEmpty(),
                 qPrintable(view.statuses.join(u'|')));
        QVERIFY(readAll(server.root + u'/' + kFolder + u'/' + base) == data);
        QList<int> stores;
        QStringList others;
        for (const auto& [command, code] : server.exchanges()) {
            if (command == QStringLiteral("STOR ") + base)
                stores << code;
            else if (command.endsWith(u' ' + base) && command.startsWith(QStringLiteral("APPE")))
                others << command;
        }
        QCOMPARE(stores, QList<int>{226});
        QVERIFY2(others.isEmpty(), qPrintable(others.join(u'|')));
    }
}

// ProFTPD with HASH refused (while its FEAT still offers it) and XMD5 allowed: the program
// falls back to XMD5, with the name quoted, since ProFTPD splits the argument at its blanks.
void TestUploadAccounts::xmd5OnProftpd_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::newRow("ProFTPD, TLS") << int(UploadServer::Kind::Proftpd) << true;
}

void TestUploadAccounts::xmd5OnProftpd() {
    QTemporaryDir dir;
    UploadServer server;
    server.refused << QStringLiteral("HASH");
    server.allowed << QStringLiteral("XMD5");
    if (!start(server, dir))
        return;
    const QByteArray data = randomBytes(300001);
    const QString base = QStringLiteral("14-03-22 ") + md5Of(data) + QStringLiteral(" daten.bin");
    View view(server, false);
    QVERIFY(transfer(server, dir, data, base, view));
    QMap<QString, int> codes;
    QList<int> xmd5;
    for (const auto& [command, code] : server.exchanges()) {
        codes.insert(command, code);
        if (command.startsWith(QStringLiteral("XMD5 ")))
            xmd5 << code;
    }
    QVERIFY(codes.value(QStringLiteral("HASH ") + base) >= 500);
    // One question, answered (ProFTPD logs the name as it parsed it, without the quotes; the
    // unquoted form would have been refused and asked again).
    QCOMPARE(codes.value(QStringLiteral("XMD5 ") + base), 250);
    QCOMPARE(xmd5, QList<int>{250});
    QVERIFY(view.statuses.contains(QStringLiteral("Der Server prüft die Datei …")));
}

QTEST_GUILESS_MAIN(TestUploadAccounts)
#include "tst_upload_accounts.moc"
