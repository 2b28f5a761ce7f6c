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

// The session's view: records the status lines and cuts the server's sessions once, when
// the data file is under way.
class View : public TransferView {
public:
    explicit View(UploadServer& server) : m_server(server) {}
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

private:
    void servers();
    // Starts the server of the row or skips the row.
    bool start(UploadServer& server);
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

bool TestUploadAccounts::start(UploadServer& server) {
    QFETCH(int, kind);
    QFETCH(bool, tls);
    bool skip = false;
    const QString problem =
        server.start(UploadServer::Kind(kind), tls, m_ca.localhostCert, m_ca.localhostKey, &skip);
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
    if (!start(server))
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
        QVERIFY(view.statuses.contains(QStringLiteral("Prüfe die MD5-Prüfsumme der Datei auf dem Server")));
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
    if (!start(server))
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

QTEST_GUILESS_MAIN(TestUploadAccounts)
#include "tst_upload_accounts.moc"
