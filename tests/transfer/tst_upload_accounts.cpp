// The upload-only account of deploy/ on real vsftpd and ProFTPD servers: the transfer's whole
// road works through it (plain and over TLS, resumed after a cut, proven by the server's MD5
// where it computes one), and a second session with the same login can neither list the
// folders (not even by a pattern) nor download, delete, read by digest ranges or (where the
// server can refuse it) replace an upload. With a login per customer, made by the maker's
// command, one customer cannot reach another's uploads; one address cannot take every
// place on the server; TLS 1.2 is offered only with forward secrecy and AEAD ciphers. No one
// who connects to the passive ports first (a stranger on the customer's address with a TLS
// session of its own, another customer, a poller elsewhere) gets a byte stored; connections
// that never log in are ended; a removed customer's session stores nothing more. A capped
// upload that outlasts every time-out of both recipes completes the first time, and one whose
// program was killed halfway is continued by the next run behind the server's copy.
#include "common/Settings.h"
#include "net/FtpClient.h"
#include "peers/Peers.h"
#include "peers/UploadServers.h"
#include "support/RecordingHooks.h"
#include "transfer/Naming.h"
#include "transfer/TransferSession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The owner, group and other bits of a file's mode.
QFile::Permissions modeOf(const QString& path) {
    return QFileInfo(path).permissions() &
           ~QFile::Permissions(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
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
    void status(const QString& text) override {
        statuses << text;
        if (onStatus)
            onStatus(text);
    }
    void pump() override {}
    void transferStateChanged(int) override {}
    void dataUploadStarting() override {}
    void workBegin(qint64) override {}
    void workResumed(qint64 offset) override { resumedAt = offset; }
    void work(qint64 count) override {
        if (onWork)
            onWork(count);
        if (!cut && count >= 1024 * 1024) {
            cut = true;
            m_server.cutSessions();
            if (whileCut)
                whileCut();
        }
    }
    void workEnd() override {}

    QStringList statuses;
    bool cut = false;
    std::function<void()> whileCut; // runs after the cut, before the session notices it
    std::function<void(const QString&)> onStatus;
    std::function<void(qint64)> onWork;
    qint64 resumedAt = -1; // where the data file's last attempt went on from

private:
    UploadServer& m_server;
};

// A control connection to the server from the address `from` (127.0.0.x: all of it is
// loopback on Linux), closed when it goes.
class Connection {
public:
    Connection(const char* from, quint16 port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        const bool bound = ::inet_pton(AF_INET, from, &a.sin_addr) == 1 &&
                           ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (!bound || ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Connection() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The server's first reply line: its greeting or its refusal; empty when none came.
    QByteArray greeting() {
        QByteArray text;
        while (!text.contains('\n') && waitForData()) {
            char buffer[512];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            text.append(buffer, n);
        }
        return text.left(text.indexOf('\n')).trimmed();
    }
    // Sends one command line.
    bool send(const QByteArray& line) {
        const QByteArray bytes = line + "\r\n";
        return m_fd >= 0 &&
               ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // The server's next final reply line ("530 ..."); empty when none came.
    QByteArray reply() {
        static const QRegularExpression last(QStringLiteral("^\\d{3} "));
        while (true) {
            const qsizetype end = m_pending.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = m_pending.left(end).trimmed();
                m_pending.remove(0, end + 1);
                if (last.match(QString::fromUtf8(line)).hasMatch())
                    return line;
                continue;
            }
            if (!waitForData() || !receive())
                return {};
        }
    }
    // Sends `line` and returns the final line of the reply to it.
    QByteArray ask(const QByteArray& line) { return send(line) ? reply() : QByteArray(); }
    // True when the server has closed the connection by now (what it said before is kept
    // for reply()).
    bool closedYet() {
        pollfd p{m_fd, POLLIN, 0};
        while (m_fd >= 0 && ::poll(&p, 1, 0) == 1) {
            if (!receive())
                return true;
        }
        return m_fd < 0;
    }
    // True when the server closes the connection (after what it had to say) within
    // `milliseconds` of quiet.
    bool closedByServer(int milliseconds = 5000) {
        char buffer[512];
        ssize_t n = 1;
        while (n > 0 && waitForData(milliseconds))
            n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n <= 0 && (n == 0 || errno == ECONNRESET);
    }

private:
    bool waitForData(int milliseconds = 5000) {
        pollfd p{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&p, 1, milliseconds) == 1;
    }
    // Adds what has come to m_pending; false at the end of the connection.
    bool receive() {
        char buffer[512];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0)
            m_pending.append(buffer, n);
        return n > 0;
    }

    int m_fd;
    QByteArray m_pending;
};

// `bytes` as the local file daten.bin in `dir`; its path, empty when it cannot be written.
QString localFile(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("daten.bin"));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() ? path : QString();
}

// The name the program gives daten.bin with these bytes on the server.
QString serverName(const QByteArray& bytes) {
    return QStringLiteral("14-03-22 ") + md5Of(bytes) + QStringLiteral(" daten.bin");
}

// A reply's text without `name`, whose MD5 it holds, and without the quotes around it.
QString withoutName(QString reply, const QString& name) {
    return reply.remove(name).remove(u'"');
}

// The bytes an intruder sends; found on the server, they were taken as an upload's.
const QByteArray kIntruderBytes = "EINDRINGLING";

// Starts a peer of the tests (peers/`script`) against `server`'s port: HOST PORT `args`; the
// password it logs in with, if any, goes through the environment.
void startPeer(QProcess& peer, const QString& script, quint16 port, const QStringList& args,
               const QString& password = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QM_PROBE_PASSWORD"), password);
    peer.setProcessEnvironment(env);
    peer.start(QStringLiteral(QM_PYTHON3), QStringList{QStringLiteral(QM_TEST_SOURCE_DIR "/peers/") + script,
                                                       QStringLiteral("localhost"), QString::number(port)} +
                                               args);
}

// The files below `folder` that hold the intruder's bytes.
QStringList intrudedFiles(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (readAll(path).contains(kIntruderBytes))
            found << path;
    }
    return found;
}

// Runs one transfer as the program does, in any thread; the failure's text (with the status
// lines), empty when the transfer completed.
QString runSession(FtpClient& ftp, View& view, const FtpSettings& settings, const TransferJob& job) {
    TransferSession session(ftp, view);
    session.setRetryPause(std::chrono::milliseconds(50));
    try {
        session.run(settings, job);
    } catch (const Error& e) {
        return e.message() + QStringLiteral(" | ") + view.statuses.join(u'|');
    }
    return session.complete() ? QString() : QStringLiteral("not complete");
}

// Runs `body` for each of `items` at the same time, each in a thread of its own, until all
// have ended.
template <typename Items, typename Body> void atOnce(Items& items, Body body) {
    std::vector<std::thread> threads;
    for (auto& item : items)
        threads.emplace_back([&body, &item] { body(item); });
    for (std::thread& thread : threads)
        thread.join();
}

// The long cases (hours of a customer's upload, pressed into minutes) run as CTest entries of
// their own, tst_upload_accounts_long_*, beside the other tests rather than in this program's
// run of every case.
bool longCasesWanted() {
    return !qEnvironmentVariableIsEmpty("QM_TEST_LONG");
}

// The report of the long cases: both runs of a continued transfer build the same.
const QByteArray kReport = "Kundennummer: 1234\n\r";

// The time-outs the shipped recipes set, in seconds, by directive: vsftpd's *_timeout
// settings and its starter's time to log in, ProFTPD's Timeout* directives. Empty when a
// recipe names none, so that a changed recipe is noticed.
QMap<QString, int> recipeTimeouts() {
    const QString deploy = QStringLiteral(QM_TEST_SOURCE_DIR "/../deploy/");
    const struct {
        const char* file;
        const char* pattern; // the name, then the seconds
    } recipes[] = {
        {"vsftpd/vsftpd.conf", "^(\\w+_timeout)=(\\d+)\\s*$"},
        {"vsftpd/quelmark-upload-vsftpd",
         "^(login_seconds)=\\$\\{QUELMARK_UPLOAD_LOGIN_SECONDS:-(\\d+)\\}\\s*$"},
        {"proftpd/proftpd.conf", "^(Timeout\\w+)\\s+(\\d+)\\s*$"},
    };
    QMap<QString, int> timeouts;
    for (const auto& recipe : recipes) {
        const QRegularExpression line(QString::fromLatin1(recipe.pattern),
                                      QRegularExpression::MultilineOption);
        QRegularExpressionMatchIterator it =
            line.globalMatch(QString::fromUtf8(readAll(deploy + QLatin1String(recipe.file))));
        if (!it.hasNext())
            return {};
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            timeouts.insert(QString::fromLatin1(recipe.file) + u' ' + m.captured(1), m.captured(2).toInt());
        }
    }
    return timeouts;
}

// One server's side of a long case, and what its transfer left.
struct LongUpload {
    UploadServer server;
    QTemporaryDir dir; // the local file's
    FtpSettings settings;
    QByteArray data;
    QString local;
    QString base;
    QString error;
    QStringList statuses;
    qint64 handedOver = 0;
    qint64 resumedAt = -1;
    qint64 milliseconds = 0;
    // Runs the transfer of `data` as the program does, `continuing` one of an earlier run.
    void run(bool continuing) {
        FtpClient ftp;
        View view(server, false);
        QElapsedTimer took;
        took.start();
        error = runSession(ftp, view, settings,
                           {local, kFolder, base, md5Of(data), [] { return kReport; }, continuing});
        milliseconds = took.elapsed();
        handedOver = ftp.bytesHandedOver();
        resumedAt = view.resumedAt;
        statuses = view.statuses;
    }
    QString folder() const { return server.root + u'/' + kFolder; }
    QString serverName() const {
        return server.kind == UploadServer::Kind::Vsftpd ? QStringLiteral("vsftpd")
                                                         : QStringLiteral("ProFTPD");
    }
};

// The cap of the long cases: what the README advises for a line of 1 Mbit/s.
constexpr int kCapKiB = 80;

// What continuedAfterKill runs as the program it kills: this test program again, with
// kKilledProgram set in its environment, its settings read as the program reads them
// (QUELMARK_UPLOAD_CONFIG) and the job in its arguments (local file, base name). On its
// standard output, line by line, the bytes of the data file it has handed to the network.
const char* const kKilledProgram = "QM_TEST_KILLED_PROGRAM";

int uploadUntilKilled(const QStringList& args) {
    const Settings settings = loadSettings();
    if (args.size() != 3 || !settings.ftpProblem().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(settings.ftpProblem()));
        return 2;
    }
    UploadServer none; // (the view cuts nothing here)
    FtpClient ftp;
    View view(none, false);
    view.onWork = [&ftp](qint64) {
        std::printf("%lld\n", static_cast<long long>(ftp.bytesHandedOver()));
        std::fflush(stdout);
    };
    const QString error =
        runSession(ftp, view, settings.ftp,
                   {args[1], kFolder, args[2], md5Of(readAll(args[1])), [] { return kReport; }});
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return error.isEmpty() ? 0 : 1;
}

} // namespace

class TestUploadAccounts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sharedLoginPatternsAndRanges_data();
    void sharedLoginPatternsAndRanges();
    void tls12Ciphers_data();
    void tls12Ciphers();
    void customersKeptApart_data();
    void customersKeptApart();
    void customerRenewedAndRemoved_data();
    void customerRenewedAndRemoved();
    void connectionsPerAddress_data();
    void connectionsPerAddress();
    void wholeRoad_data();
    void wholeRoad();
    void otherCustomersUploads_data();
    void otherCustomersUploads();
    void firstTimeOverTls_data();
    void firstTimeOverTls();
    void xmd5OnProftpd_data();
    void xmd5OnProftpd();
    void dataConnectionsTaken_data();
    void dataConnectionsTaken();
    void loginTime_data();
    void loginTime();
    void pollerAgainstRuleSet_data();
    void pollerAgainstRuleSet();
    void removedWhileLoggedIn_data();
    void removedWhileLoggedIn();
    void fiveAtOnce_data();
    void fiveAtOnce();
    void fullForAWhile_data();
    void fullForAWhile();
    void secondCopyOnProftpd_data();
    void secondCopyOnProftpd();
    void loginsNotToldByTilde_data();
    void loginsNotToldByTilde();
    void onlyTheProgramsCommands_data();
    void onlyTheProgramsCommands();
    void guessingLockedOut_data();
    void guessingLockedOut();
    void cappedOutlastsTimeouts();
    void continuedAfterKill();

private:
    void servers();
    // The servers as shipped, with TLS.
    void tlsServers();
    // ftp_probe.py as `user`: one reply per command; `exitCode` and `errors` (its standard
    // error) tell whether it got in at all.
    QList<QJsonObject> probe(const UploadServer& server, const QString& user, const QString& password,
                             const QStringList& commands, const QStringList& options = {},
                             int* exitCode = nullptr, QString* errors = nullptr) const;
    // A customer made by the maker's command, and the settings of the file it wrote.
    void addCustomer(UploadServer& server, const QString& login, FtpSettings* settings);
    // Starts the server of the row or skips the row.
    bool start(UploadServer& server);
    bool start(UploadServer& server, UploadServer::Kind kind, bool tls);
    // Runs one transfer of `data` as the program does; false (with a failure) when it failed.
    bool transfer(UploadServer& server, const QByteArray& data, const QString& base, View& view);
    FtpSettings settings(const UploadServer& server) const;
    FtpSettings settings(const UploadServer& server, bool tls) const;
    // Starts both servers of a long case, with TLS, each with a local file of about `size`
    // bytes and the settings with the cap; false (skipped or failed) when one did not start.
    bool startLong(std::array<LongUpload, 2>& uploads, qint64 size);

    QTemporaryDir m_caDir;
    test::TestCa m_ca;
};

void TestUploadAccounts::initTestCase() {
    QVERIFY(m_ca.make(m_caDir.path()));
}

void TestUploadAccounts::sharedLoginPatternsAndRanges_data() {
    tlsServers();
}

// A second session with the customers' shared login asks for the folders' names by
// patterns and for a stored file's content by the digests of byte ranges.
void TestUploadAccounts::sharedLoginPatternsAndRanges() {
    QFETCH(int, kind);
    UploadServer server;
    if (!start(server))
        return;
    QTemporaryDir dir;
    const QByteArray data = randomBytes(300000);
    const QString local = localFile(dir, data);
    QVERIFY(!local.isEmpty());
    const QString name = serverName(data);
    const QString path = kFolder + u'/' + name;
    FtpClient ftp;
    ftp.connect(settings(server));
    ftp.makeDirectory(kFolder);
    ftp.changeDirectory(kFolder);
    ftp.storeFile(local, name);
    ftp.disconnect();

    const QStringList patterns{
        QStringLiteral("NLST *"),    QStringLiteral("NLST 2014*"), QStringLiteral("NLST /*"),
        QStringLiteral("NLST ?*"),   QStringLiteral("NLST */"),    QStringLiteral("NLST */*"),
        QStringLiteral("NLST -R"),   QStringLiteral("NLST ~"),     QStringLiteral("LIST *"),
        QStringLiteral("LIST -R /"), QStringLiteral("STAT *"),     QStringLiteral("MLSD /"),
    };
    // "XMD5 name 0 1" is the digest of the first byte, and so on: 256 guesses a byte.
    const QString quoted = u'"' + path + u'"';
    const QStringList ranges{
        QStringLiteral("XMD5 ") + quoted + QStringLiteral(" 0 1"),
        QStringLiteral("XMD5 ") + quoted,
        QStringLiteral("XSHA256 ") + quoted + QStringLiteral(" 0 1"),
        QStringLiteral("XSHA1 ") + quoted + QStringLiteral(" 0 1"),
        QStringLiteral("XSHA512 ") + quoted + QStringLiteral(" 0 1"),
        QStringLiteral("XSHA ") + quoted + QStringLiteral(" 0 1"),
        QStringLiteral("XCRC ") + quoted + QStringLiteral(" 0 1"),
        QStringLiteral("MD5 ") + path,
        QStringLiteral("MMD5 ") + path,
        QStringLiteral("RANG 0 1"),
    };
    const QList<QJsonObject> replies =
        probe(server, test::kPeerUser, test::kPeerPassword,
              patterns + ranges +
                  QStringList{QStringLiteral("OPTS HASH MD5"), QStringLiteral("HASH ") + path,
                              QStringLiteral("CSID Name=probe; Version=1;")});
    QCOMPARE(replies.size(), patterns.size() + ranges.size() + 3);

    for (qsizetype i = 0; i < patterns.size(); ++i) {
        const QJsonObject& o = replies[i];
        const QString reply = o[u"reply"].toString();
        QVERIFY2(o[u"names"].toArray().isEmpty(), qPrintable(o[u"command"].toString()));
        QVERIFY2(!reply.contains(QStringLiteral("2014-04-08")), qPrintable(patterns[i] + u' ' + reply));
    }
    static const QRegularExpression digest(QStringLiteral("[0-9A-Fa-f]{8,}"));
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        const QJsonObject& o = replies[patterns.size() + i];
        const QString reply = o[u"reply"].toString();
        QVERIFY2(o[u"code"].toInt() >= 500, qPrintable(ranges[i] + u' ' + reply));
        QVERIFY2(!withoutName(reply, name).contains(digest), qPrintable(ranges[i] + u' ' + reply));
    }
    // HASH has no range form: it proves the whole file, as the program needs (vsftpd has
    // no digest at all).
    const QJsonObject hash = replies[patterns.size() + ranges.size() + 1];
    if (UploadServer::Kind(kind) == UploadServer::Kind::Proftpd) {
        QCOMPARE(hash[u"code"].toInt(), 213);
        QVERIFY2(hash[u"reply"].toString().contains(QStringLiteral("MD5 0-300000 ") + md5Of(data).toLower()),
                 qPrintable(hash[u"reply"].toString()));
    } else {
        QVERIFY(hash[u"code"].toInt() >= 500);
    }
    // Neither the banner nor CSID names the server program or its version.
    const QString banner = QString::fromUtf8(Connection("127.0.0.1", server.port).greeting());
    QVERIFY2(banner.startsWith(QStringLiteral("220 ")), qPrintable(banner));
    static const QRegularExpression product(QStringLiteral("ftpd|(?<![\\d.])\\d+\\.\\d+\\.\\d+(?![\\d.])"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (const QString& text : {banner, replies.last()[u"reply"].toString()})
        QVERIFY2(!text.contains(product), qPrintable(text));
}

void TestUploadAccounts::tls12Ciphers_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("cipher");
    QTest::addColumn<bool>("taken");
    // Taken: ECDHE with AEAD. Refused: ECDHE without AEAD, AEAD without ECDHE, neither.
    const QList<QPair<const char*, bool>> ciphers{
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
        {"ECDHE-RSA-AES128-SHA", false},
        {"DHE-RSA-AES128-GCM-SHA256", false},
        {"AES128-SHA", false},
        {"AES256-SHA", false},
        {"AES128-SHA256", false},
        {"AES256-GCM-SHA384", false},
    };
    for (const auto& [kind, server] :
         {QPair<int, const char*>{int(UploadServer::Kind::Vsftpd), "vsftpd"},
          QPair<int, const char*>{int(UploadServer::Kind::Proftpd), "ProFTPD"}}) {
        for (const auto& [cipher, taken] : ciphers)
            QTest::addRow("%s, %s", server, cipher) << kind << true << QString::fromLatin1(cipher) << taken;
    }
}

// TLS 1.2 only with forward secrecy (ECDHE) and an AEAD cipher: a client that offers one
// cipher alone logs in only with those.
void TestUploadAccounts::tls12Ciphers() {
    QFETCH(QString, cipher);
    QFETCH(bool, taken);
    UploadServer server;
    if (!start(server))
        return;
    int exitCode = -1;
    QString errors;
    const QList<QJsonObject> replies =
        probe(server, test::kPeerUser, test::kPeerPassword, {QStringLiteral("PWD")},
              {QStringLiteral("--tls12-ciphers"), cipher}, &exitCode, &errors);
    QVERIFY2(exitCode != 2, qPrintable(errors));
    if (taken) {
        QCOMPARE(exitCode, 0);
        QCOMPARE(replies.value(0)[u"code"].toInt(), 257);
    } else {
        QVERIFY2(exitCode != 0 && errors.contains(QStringLiteral("SSL")), qPrintable(errors));
        QVERIFY(replies.isEmpty());
    }
}

void TestUploadAccounts::customersKeptApart_data() {
    tlsServers();
}

// Two customers with logins of their own, made by the maker's command. While A's upload is
// cut, B tries every way at A's transfer, knowing its names; then A's transfer resumes and
// completes with the program, and nothing of A's has changed.
void TestUploadAccounts::customersKeptApart() {
    QFETCH(int, kind);
    UploadServer server;
    if (!start(server))
        return;
    const QString a = QStringLiteral("10042");
    const QString b = QStringLiteral("10043");
    FtpSettings settingsA;
    FtpSettings settingsB;
    addCustomer(server, a, &settingsA);
    addCustomer(server, b, &settingsB);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(settingsA.password != settingsB.password);

    QTemporaryDir dir;
    const QByteArray data = randomBytes(32 * 1024 * 1024);
    const QString local = localFile(dir, data);
    QVERIFY(!local.isEmpty());
    const QString base = serverName(data);
    const QByteArray report = "Kundennummer: 10042\n\r";
    // A's names as B would write them, from B's folder, from the top, and as A's own.
    QStringList tries{QStringLiteral("TYPE I"), QStringLiteral("CWD ../") + a, QStringLiteral("CWD /../") + a,
                      QStringLiteral("CWD ~") + a, QStringLiteral("CWD ") + kFolder};
    for (const QString& up :
         {QStringLiteral("../") + a + u'/', QStringLiteral("/../") + a + u'/', QString()}) {
        const QString folder = up + kFolder;
        const QString file = folder + u'/' + base;
        const QString uploading = folder + u'/' + uploadingReportName(base);
        tries << QStringLiteral("SIZE ") + file << QStringLiteral("MLST ") + folder
              << QStringLiteral("HASH ") + file << QStringLiteral("NLST ") + folder
              << QStringLiteral("RNFR ") + folder << QStringLiteral("RNFR ") + uploading
              << QStringLiteral("APPE ") + file << QStringLiteral("STOR ") + file
              << QStringLiteral("STOR ") + folder + u'/' + finishedReportName(base)
              << QStringLiteral("STOR ") + folder + QStringLiteral("/setup.exe")
              << QStringLiteral("MKD ") + folder + QStringLiteral("/x");
    }
    QList<QJsonObject> replies;
    FtpClient ftp;
    View view(server);
    view.whileCut = [&] { replies = probe(server, b, settingsB.password, tries); };
    TransferSession session(ftp, view);
    session.setRetryPause(std::chrono::milliseconds(50));
    try {
        session.run(settingsA, {local, kFolder, base, md5Of(data), [&] { return report; }});
    } catch (const Error& e) {
        QFAIL(qPrintable(e.message() + QStringLiteral(" | ") + view.statuses.join(u'|')));
    }
    QVERIFY(view.cut);
    QVERIFY(session.complete());

    QCOMPARE(replies.size(), tries.size());
    QCOMPARE(replies[0][u"code"].toInt(), 200);
    for (qsizetype i = 1; i < replies.size(); ++i)
        QVERIFY2(replies[i][u"code"].toInt() >= 400,
                 qPrintable(tries[i] + u' ' + replies[i][u"reply"].toString()));
    const QString folder = server.rootOf(a) + u'/' + kFolder;
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
             (QStringList{base, finishedReportName(base)}));
    QVERIFY(readAll(folder + u'/' + base) == data);
    QCOMPARE(readAll(folder + u'/' + finishedReportName(base)), report);
    QCOMPARE(QDir(server.rootOf(a)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{kFolder});
    QCOMPARE(QDir(server.rootOf(b)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    if (UploadServer::Kind(kind) == UploadServer::Kind::Proftpd) {
        // The resumed copy is still proven by the server's MD5.
        const QStringList commands = server.commands();
        QVERIFY2(commands.lastIndexOf(QStringLiteral("HASH ") + base) >
                     commands.lastIndexOf(QStringLiteral("APPE ") + base),
                 qPrintable(commands.join(u'|')));
    }
}

void TestUploadAccounts::customerRenewedAndRemoved_data() {
    tlsServers();
}

// The maker's command gives a customer a new password, after which the old one no longer
// gets in, and takes a customer away: its login no longer gets in, the others' do, and
// its uploads stay unless they are purged; a login or folder that exists is not given out
// again.
void TestUploadAccounts::customerRenewedAndRemoved() {
    UploadServer server;
    if (!start(server))
        return;
    const QString a = QStringLiteral("10042");
    const QString b = QStringLiteral("10043");
    FtpSettings settingsA;
    FtpSettings settingsB;
    addCustomer(server, a, &settingsA);
    addCustomer(server, b, &settingsB);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFile(server.rootOf(b) + QStringLiteral("/kept.zip")).open(QIODevice::WriteOnly));

    // The reply to PWD as `login`, or the probe's failure (its last error line).
    const auto pwd = [&](const QString& login, const QString& password) {
        int exitCode = -1;
        QString errors;
        const QList<QJsonObject> replies =
            probe(server, login, password, {QStringLiteral("PWD")}, {}, &exitCode, &errors);
        return exitCode == 0 ? replies.value(0)[u"reply"].toString() : errors.trimmed().section(u'\n', -1);
    };
    QString output;
    const QString renewed = server.renewPassword(a, &output);
    QVERIFY2(!renewed.isEmpty(), qPrintable(output));
    const Settings read = parseSettings(readAll(renewed));
    QCOMPARE(read.ftp.user, a);
    QVERIFY(read.ftp.password.size() >= 20 && read.ftp.password != settingsA.password);
    QVERIFY(pwd(a, settingsA.password).contains(QStringLiteral("530 ")));
    settingsA.password = read.ftp.password;

    QVERIFY2(server.removeCustomer(b, false, &output), qPrintable(output));
    const QString removed = pwd(b, settingsB.password);
    QVERIFY2(removed.contains(QStringLiteral("530 ")), qPrintable(removed));
    QVERIFY(pwd(a, settingsA.password).startsWith(QStringLiteral("257 ")));
    QVERIFY(QFileInfo::exists(server.rootOf(b) + QStringLiteral("/kept.zip")));
    // B's folder still holds its uploads: no new customer gets it.
    QVERIFY(server.addCustomer(b, &output).isEmpty());
    QVERIFY2(output.contains(server.rootOf(b)), qPrintable(output));
    QVERIFY(server.addCustomer(a, &output).isEmpty());
    QVERIFY(server.addCustomer(QStringLiteral("../") + a, &output).isEmpty());
    QVERIFY(!server.removeCustomer(b, false, &output));

    QVERIFY2(server.removeCustomer(a, true, &output), qPrintable(output));
    QVERIFY(!QFileInfo::exists(server.rootOf(a)));
    QVERIFY(pwd(a, settingsA.password).contains(QStringLiteral("530 ")));
    QVERIFY(pwd(test::kPeerUser, test::kPeerPassword).startsWith(QStringLiteral("257 ")));
}

void TestUploadAccounts::connectionsPerAddress_data() {
    tlsServers();
}

// Five connections from one address that never log in: the sixth from there is refused,
// while a customer from another address uploads; when they end, the address gets in again.
void TestUploadAccounts::connectionsPerAddress() {
    UploadServer server;
    if (!start(server))
        return;
    const char* const crowd = "127.0.0.2";
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<Connection>(crowd, server.port));
        QCOMPARE(held.back()->greeting().left(4), QByteArray("220 "));
    }
    Connection sixth(crowd, server.port);
    const QByteArray refused = sixth.greeting();
    QVERIFY2(refused.startsWith("421 ") || refused.startsWith("530 "), refused.constData());
    QVERIFY(sixth.closedByServer());

    QTemporaryDir dir;
    const QByteArray data = randomBytes(100000);
    const QString local = localFile(dir, data);
    QVERIFY(!local.isEmpty());
    const QString base = serverName(data);
    FtpClient ftp;
    View view(server);
    TransferSession session(ftp, view);
    try {
        session.run(settings(server),
                    {local, kFolder, base, md5Of(data), [] { return QByteArray("Bericht"); }});
    } catch (const Error& e) {
        QFAIL(qPrintable(e.message()));
    }
    QVERIFY(session.complete());
    QVERIFY(readAll(server.root + u'/' + kFolder + u'/' + base) == data);

    held.clear();
    QByteArray again;
    for (int i = 0; i < 50 && !again.startsWith("220 "); ++i) {
        QTest::qWait(100);
        again = Connection(crowd, server.port).greeting();
    }
    QCOMPARE(again.left(4), QByteArray("220 "));
}

void TestUploadAccounts::servers() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::newRow("vsftpd, TLS") << int(UploadServer::Kind::Vsftpd) << true;
    QTest::newRow("vsftpd, plain") << int(UploadServer::Kind::Vsftpd) << false;
    QTest::newRow("ProFTPD, TLS") << int(UploadServer::Kind::Proftpd) << true;
    QTest::newRow("ProFTPD, plain") << int(UploadServer::Kind::Proftpd) << false;
}

void TestUploadAccounts::tlsServers() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::newRow("vsftpd") << int(UploadServer::Kind::Vsftpd) << true;
    QTest::newRow("ProFTPD") << int(UploadServer::Kind::Proftpd) << true;
}

QList<QJsonObject> TestUploadAccounts::probe(const UploadServer& server, const QString& user,
                                             const QString& password, const QStringList& commands,
                                             const QStringList& options, int* exitCode,
                                             QString* errors) const {
    QFETCH(bool, tls);
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QM_PROBE_PASSWORD"), password);
    probe.setProcessEnvironment(env);
    QStringList args{QStringLiteral(QM_TEST_SOURCE_DIR "/peers/ftp_probe.py"), QStringLiteral("localhost"),
                     QString::number(server.port), user};
    if (tls)
        args << QStringLiteral("--tls") << m_ca.caFile;
    probe.start(QStringLiteral(QM_PYTHON3), args + options + commands);
    const bool finished = probe.waitForFinished(60000);
    if (exitCode)
        *exitCode = finished ? probe.exitCode() : -1;
    if (errors)
        *errors = QString::fromUtf8(probe.readAllStandardError());
    QList<QJsonObject> replies;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            replies << QJsonDocument::fromJson(line).object();
    }
    return replies;
}

void TestUploadAccounts::addCustomer(UploadServer& server, const QString& login, FtpSettings* settings) {
    QString output;
    const QString file = server.addCustomer(login, &output);
    QVERIFY2(!file.isEmpty(), qPrintable(QStringLiteral("upload-customer.sh add: ") + output));
    // The settings file to hand over: the owner's alone, the shared settings with this
    // customer's login; the customer's folder: the account's alone.
    QCOMPARE(modeOf(file), QFile::ReadOwner | QFile::WriteOwner);
    const Settings read = parseSettings(readAll(file));
    QCOMPARE(read.ftp.user, login);
    QVERIFY(read.ftp.password.size() >= 20);
    QCOMPARE(read.ftp.host, QStringLiteral("localhost"));
    QCOMPARE(read.ftp.port, int(server.port));
    QVERIFY(read.ftp.tls == FtpTls::Required);
    QCOMPARE(QFileInfo(server.rootOf(login)).owner(), QStringLiteral("ftp"));
    QCOMPARE(modeOf(server.rootOf(login)), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    *settings = read.ftp;
    settings->caFile = m_ca.caFile;
    settings->stallTimeoutSeconds = 20;
}

bool TestUploadAccounts::start(UploadServer& server) {
    QFETCH(int, kind);
    QFETCH(bool, tls);
    return start(server, UploadServer::Kind(kind), tls);
}

bool TestUploadAccounts::start(UploadServer& server, UploadServer::Kind kind, bool tls) {
    bool skip = false;
    const QString problem = server.start(kind, tls, m_ca.localhostCert, m_ca.localhostKey, &skip);
    if (skip)
        QTest::qSkip(qPrintable(problem), __FILE__, __LINE__);
    else if (!problem.isEmpty())
        QTest::qFail(qPrintable(problem), __FILE__, __LINE__);
    return problem.isEmpty();
}

FtpSettings TestUploadAccounts::settings(const UploadServer& server) const {
    QFETCH(bool, tls);
    return settings(server, tls);
}

FtpSettings TestUploadAccounts::settings(const UploadServer& server, bool tls) const {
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

bool TestUploadAccounts::startLong(std::array<LongUpload, 2>& uploads, qint64 size) {
    const UploadServer::Kind kinds[] = {UploadServer::Kind::Vsftpd, UploadServer::Kind::Proftpd};
    for (int i = 0; i < 2; ++i) {
        LongUpload& u = uploads[i];
        if (!start(u.server, kinds[i], true))
            return false;
        u.settings = settings(u.server, true);
        u.settings.maxRateKiB = kCapKiB;
        u.data = randomBytes(size + i);
        u.local = localFile(u.dir, u.data);
        u.base = serverName(u.data);
        if (u.local.isEmpty()) {
            QTest::qFail("cannot write the local file", __FILE__, __LINE__);
            return false;
        }
    }
    return true;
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

    const QStringList tries{QStringLiteral("LIST"),         QStringLiteral("NLST"),
                            QStringLiteral("MLSD"),         QStringLiteral("CWD ") + kFolder,
                            QStringLiteral("LIST"),         QStringLiteral("NLST"),
                            QStringLiteral("MLSD"),         QStringLiteral("RETR ") + name,
                            QStringLiteral("DELE ") + name, QStringLiteral("STOR ") + name};
    int exitCode = -1;
    QMap<QString, QList<QJsonObject>> replies;
    for (const QJsonObject& o : probe(server, test::kPeerUser, test::kPeerPassword, tries, {}, &exitCode))
        replies[o[u"command"].toString().section(u' ', 0, 0)] << o;
    QCOMPARE(exitCode, 0);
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

bool TestUploadAccounts::transfer(UploadServer& server, const QByteArray& data, const QString& base,
                                  View& view) {
    QTemporaryDir dir;
    const QString local = dir.filePath(base.section(u' ', 2));
    QFile f(local);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    FtpClient ftp;
    const QString error =
        runSession(ftp, view, settings(server),
                   {local, kFolder, base, md5Of(data), [] { return QByteArray("Bericht"); }});
    if (!error.isEmpty())
        QTest::qFail(qPrintable(error), __FILE__, __LINE__);
    return error.isEmpty();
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
    UploadServer server;
    if (!only.isEmpty())
        server.policy.insert(QStringLiteral("TLSProtocol"), only);
    if (!start(server))
        return;
    QCOMPARE(negotiatedTls(server.port), QStringLiteral("TLSv1.3"));
    const QList<qsizetype> sizes{1000, 600 * 1024 + 7, 5 * 1024 * 1024};
    for (qsizetype size : sizes) {
        const QByteArray data = randomBytes(size);
        const QString base = QStringLiteral("14-03-2%1 ").arg(sizes.indexOf(size)) + md5Of(data) +
                             QStringLiteral(" daten %1.bin").arg(size);
        View view(server, false);
        QVERIFY(transfer(server, data, base, view));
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

// ProFTPD with HASH refused (while its FEAT still offers it) and XMD5 allowed again (the
// shipped recipe refuses it, for its ranges): the program falls back to XMD5, with the name
// quoted, since ProFTPD splits the argument at its blanks.
void TestUploadAccounts::xmd5OnProftpd_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::newRow("ProFTPD, TLS") << int(UploadServer::Kind::Proftpd) << true;
}

void TestUploadAccounts::xmd5OnProftpd() {
    UploadServer server;
    server.refused << QStringLiteral("HASH");
    server.allowed << QStringLiteral("XMD5");
    if (!start(server))
        return;
    const QByteArray data = randomBytes(300001);
    const QString base = QStringLiteral("14-03-22 ") + md5Of(data) + QStringLiteral(" daten.bin");
    View view(server, false);
    QVERIFY(transfer(server, data, base, view));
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

void TestUploadAccounts::dataConnectionsTaken_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QStringList>("intruder"); // ftp_intruder.py's options
    const QString ca = m_ca.caFile;
    for (const auto& [kind, server] :
         {QPair<int, const char*>{int(UploadServer::Kind::Vsftpd), "vsftpd"},
          QPair<int, const char*>{int(UploadServer::Kind::Proftpd), "ProFTPD"}}) {
        QTest::addRow("%s, a stranger on the customer's address", server)
            << kind << true << QStringList{QStringLiteral("--tls"), ca};
        QTest::addRow("%s, a stranger with TLS 1.2", server)
            << kind << true
            << QStringList{QStringLiteral("--tls"), ca, QStringLiteral("--tls-max"), QStringLiteral("1.2")};
        QTest::addRow("%s, another customer on the customer's address", server)
            << kind << true
            << QStringList{QStringLiteral("--tls"), ca, QStringLiteral("--login"), QStringLiteral("10043")};
        QTest::addRow("%s, a poller on another address", server)
            << kind << true << QStringList{QStringLiteral("--from"), QStringLiteral("127.0.0.3")};
    }
}

// Someone connects to the server's passive ports again and again, to be the first on a
// customer's data connection: a stranger from the customer's own address with a TLS session
// of its own (no login), another customer from there with its login's session, a poller from
// another address. The server takes none of their bytes, and the customer's uploads still
// complete, each refused data connection tried again on another passive port.
void TestUploadAccounts::dataConnectionsTaken() {
    QFETCH(int, kind);
    QFETCH(QStringList, intruder);
    UploadServer server;
    // Three passive ports, so that the intruder often reaches the customer's port first.
    const quint16 passive = test::freePorts(3);
    QVERIFY(passive != 0);
    const QString range = QStringLiteral("%1-%2").arg(passive).arg(passive + 2);
    if (UploadServer::Kind(kind) == UploadServer::Kind::Vsftpd) {
        server.policy.insert(QStringLiteral("pasv_min_port"), QString::number(passive));
        server.policy.insert(QStringLiteral("pasv_max_port"), QString::number(passive + 2));
    } else {
        server.policy.insert(QStringLiteral("PassivePorts"),
                             QStringLiteral("%1 %2").arg(passive).arg(passive + 2));
    }
    if (!start(server))
        return;
    FtpSettings other;
    addCustomer(server, QStringLiteral("10043"), &other);
    if (QTest::currentTestFailed())
        return;

    // Rounds of one upload while the intruder takes one data connection, until one of its
    // connections came first and a store went again (each upload stores the report and the
    // data file once when nothing comes between).
    qsizetype sent = 0;
    qsizetype stores = 0;
    while (sent < 12 && stores <= 2 * sent) {
        QProcess attack;
        startPeer(attack, QStringLiteral("ftp_intruder.py"), server.port,
                  QStringList{range, QStringLiteral("--hits"), QStringLiteral("1"),
                              QStringLiteral("--payload"), QString::fromLatin1(kIntruderBytes)} +
                      intruder,
                  other.password);
        QVERIFY2(attack.waitForReadyRead(20000), attack.readAllStandardError().constData());
        QCOMPARE(attack.readLine().trimmed(), QByteArray("ready"));
        const QByteArray data = randomBytes(256 * 1024 + sent);
        const QString base =
            QStringLiteral("14-03-%1 ").arg(10 + sent) + md5Of(data) + QStringLiteral(" daten.bin");
        View view(server, false);
        QVERIFY2(transfer(server, data, base, view), qPrintable(server.commands().join(u'|')));
        QVERIFY(readAll(server.root + u'/' + kFolder + u'/' + base) == data);
        ++sent;
        attack.kill();
        attack.waitForFinished(5000);
        stores = 0;
        for (const QString& command : server.commands())
            stores +=
                command.startsWith(QStringLiteral("STOR ")) || command.startsWith(QStringLiteral("APPE "));
    }
    QVERIFY2(stores > 2 * sent, qPrintable(server.commands().join(u'|')));
    // None of the intruder's bytes lie on the server.
    QCOMPARE(intrudedFiles(server.rootOf(test::kPeerUser)) +
                 intrudedFiles(server.rootOf(QStringLiteral("10043"))),
             QStringList());
}

void TestUploadAccounts::loginTime_data() {
    tlsServers();
}

// A connection that keeps sending commands without logging in is ended after the time to
// log in (vsftpd would count its idle time afresh with each one, and keep it for good),
// while a session that logged in and waits keeps its place.
void TestUploadAccounts::loginTime() {
    QFETCH(int, kind);
    UploadServer server;
    // The shipped time is 30 s on both; a short one here, set where the recipe sets it.
    if (UploadServer::Kind(kind) == UploadServer::Kind::Vsftpd)
        server.loginSeconds = 3;
    else
        server.policy.insert(QStringLiteral("TimeoutLogin"), QStringLiteral("3"));
    if (!start(server))
        return;
    QProcess waiting;
    startPeer(waiting, QStringLiteral("ftp_probe.py"), server.port,
              {test::kPeerUser, QStringLiteral("--tls"), m_ca.caFile, QStringLiteral("SLEEP 8"),
               QStringLiteral("PWD")},
              test::kPeerPassword);

    Connection idle("127.0.0.2", server.port);
    QCOMPARE(idle.greeting().left(4), QByteArray("220 "));
    QElapsedTimer held;
    held.start();
    bool ended = false;
    while (!ended && held.elapsed() < 20000) {
        idle.send("FEAT");
        ended = idle.closedByServer(1000);
    }
    QVERIFY2(ended, qPrintable(QString::number(held.elapsed())));
    QVERIFY(waiting.waitForFinished(30000));
    const QByteArray reply = waiting.readAllStandardOutput();
    QVERIFY2(reply.contains("\"code\": 257"), reply.constData());
}

void TestUploadAccounts::pollerAgainstRuleSet_data() {
    tlsServers();
}

// The shipped rule set for the passive ports, in a network namespace of this test's own
// (tests/support/in-netns.sh): a poller on another address connects to every passive port
// in turn, as fast as it can, while a customer uploads. The rule set holds the poller to a
// few connections a second, and the customer's uploads all complete.
void TestUploadAccounts::pollerAgainstRuleSet() {
    QFETCH(int, kind);
    if (qEnvironmentVariableIsEmpty("QM_TEST_NETNS"))
        QSKIP("needs a network namespace of its own (ctest runs it through tests/support/in-netns.sh)");
    const QString rules = QStringLiteral(QM_TEST_SOURCE_DIR "/../deploy/nftables/quelmark-upload.nft");
    // The rule set guards exactly the passive ports both recipes ship.
    const QRegularExpressionMatch range =
        QRegularExpression(QStringLiteral("define quelmark_upload_passive = (\\d+)-(\\d+)"))
            .match(QString::fromUtf8(readAll(rules)));
    QVERIFY(range.hasMatch());
    const QString low = range.captured(1);
    const QString high = range.captured(2);
    QVERIFY(readAll(QStringLiteral(QM_TEST_SOURCE_DIR "/../deploy/vsftpd/vsftpd.conf"))
                .contains("pasv_min_port=" + low.toUtf8() + "\npasv_max_port=" + high.toUtf8() + '\n'));
    QVERIFY(QString::fromUtf8(readAll(QStringLiteral(QM_TEST_SOURCE_DIR "/../deploy/proftpd/proftpd.conf")))
                .contains(QRegularExpression(QStringLiteral("\\nPassivePorts\\s+") + low +
                                             QStringLiteral("\\s+") + high + u'\n')));
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("-f"), rules});
    QVERIFY(nft.waitForFinished(20000));
    QVERIFY2(nft.exitCode() == 0, nft.readAllStandardError().constData());

    UploadServer server;
    if (UploadServer::Kind(kind) == UploadServer::Kind::Vsftpd) {
        server.policy.insert(QStringLiteral("pasv_min_port"), low);
        server.policy.insert(QStringLiteral("pasv_max_port"), high);
    } else {
        server.policy.insert(QStringLiteral("PassivePorts"), low + u' ' + high);
    }
    if (!start(server))
        return;
    QProcess poller;
    startPeer(poller, QStringLiteral("ftp_intruder.py"), server.port,
              {low + u'-' + high, QStringLiteral("--from"), QStringLiteral("127.0.0.3"),
               QStringLiteral("--parallel"), QStringLiteral("64"), QStringLiteral("--seconds"),
               QStringLiteral("60"), QStringLiteral("--payload"), QString::fromLatin1(kIntruderBytes)});
    QVERIFY(poller.waitForReadyRead(20000));
    QCOMPARE(poller.readLine().trimmed(), QByteArray("ready"));
    QElapsedTimer polling;
    polling.start();
    for (int i = 0; i < 10; ++i) {
        const QByteArray data = randomBytes(256 * 1024 + i);
        const QString base =
            QStringLiteral("14-03-%1 ").arg(10 + i) + md5Of(data) + QStringLiteral(" daten.bin");
        View view(server, false);
        QVERIFY(transfer(server, data, base, view));
        QVERIFY(readAll(server.root + u'/' + kFolder + u'/' + base) == data);
    }
    ::kill(pid_t(poller.processId()), SIGINT);
    QVERIFY(poller.waitForFinished(10000));
    const double seconds = double(polling.elapsed()) / 1000;
    const QJsonObject outcome = QJsonDocument::fromJson(poller.readAllStandardOutput().trimmed()).object();
    nft.start(QStringLiteral("nft"), {QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("table"),
                                      QStringLiteral("ip"), QStringLiteral("quelmark_upload")});
    QVERIFY(nft.waitForFinished(20000));
    qint64 dropped = -1;
    for (const QJsonValue& item :
         QJsonDocument::fromJson(nft.readAllStandardOutput())[u"nftables"].toArray()) {
        for (const QJsonValue& expr : item[u"rule"][u"expr"].toArray()) {
            if (expr[u"counter"].isObject())
                dropped = expr[u"counter"][u"packets"].toInteger();
        }
    }
    qInfo("poller: %d connections of %d attempts in %.1f s, %lld dropped", outcome[u"hits"].toInt(),
          outcome[u"attempts"].toInt(), seconds, dropped);
    // Far more attempts than the rule lets through were made and dropped; what got through
    // is the burst and five a second (the customer's own data connections came from
    // 127.0.0.1 and were never held back).
    QVERIFY2(dropped > 0, qPrintable(QString::number(dropped)));
    QVERIFY(outcome[u"attempts"].toInt() > 10 * outcome[u"hits"].toInt());
    QCOMPARE(intrudedFiles(server.rootOf(test::kPeerUser)), QStringList());
}

void TestUploadAccounts::removedWhileLoggedIn_data() {
    tlsServers();
}

// A customer removed while its session is logged in stores nothing more; another
// customer's session goes on.
void TestUploadAccounts::removedWhileLoggedIn() {
    UploadServer server;
    if (!start(server))
        return;
    const QString removed = QStringLiteral("10043");
    FtpSettings settings;
    addCustomer(server, removed, &settings);
    if (QTest::currentTestFailed())
        return;
    const auto session = [&](QProcess& p, const QString& login, const QString& password,
                             const QString& command) {
        startPeer(p, QStringLiteral("ftp_probe.py"), server.port,
                  {login, QStringLiteral("--tls"), m_ca.caFile, QStringLiteral("PWD"),
                   QStringLiteral("SLEEP 3"), command},
                  password);
    };
    QProcess gone;
    QProcess other;
    session(gone, removed, settings.password, QStringLiteral("STOR nachher.bin"));
    session(other, test::kPeerUser, test::kPeerPassword, QStringLiteral("STOR weiter.bin"));
    // Both have logged in (their PWD answered) before the removal.
    for (QProcess* p : {&gone, &other}) {
        QVERIFY(p->waitForReadyRead(20000));
        QVERIFY(p->readLine().contains("\"code\": 257"));
    }
    QString output;
    QVERIFY2(server.removeCustomer(removed, false, &output), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("Sitzungen wurden beendet")), qPrintable(output));
    QVERIFY(gone.waitForFinished(20000));
    QVERIFY(other.waitForFinished(20000));
    QVERIFY(!QFileInfo::exists(server.rootOf(removed) + QStringLiteral("/nachher.bin")));
    QCOMPARE(readAll(server.root + QStringLiteral("/weiter.bin")), QByteArray("probe"));
}

void TestUploadAccounts::loginsNotToldByTilde_data() {
    tlsServers();
}

// ProFTPD reads a name "~LOGIN" as that login's folder. Whatever the command, a session
// gets the same answers for a login that exists and for one that does not, and never a
// path of the server's.
void TestUploadAccounts::loginsNotToldByTilde() {
    UploadServer server;
    if (!start(server))
        return;
    FtpSettings other;
    addCustomer(server, QStringLiteral("10042"), &other);
    if (QTest::currentTestFailed())
        return;
    const QStringList verbs{
        QStringLiteral("LIST"), QStringLiteral("LIST -a"), QStringLiteral("NLST"), QStringLiteral("MLSD"),
        QStringLiteral("STAT"), QStringLiteral("STAT -a"), QStringLiteral("CWD"),  QStringLiteral("XCWD"),
        QStringLiteral("SIZE"), QStringLiteral("MLST"),    QStringLiteral("MDTM"), QStringLiteral("HASH"),
        QStringLiteral("MKD"),  QStringLiteral("XMKD"),    QStringLiteral("RMD"),  QStringLiteral("DELE"),
        QStringLiteral("RETR"), QStringLiteral("STOR"),    QStringLiteral("APPE"), QStringLiteral("RNFR"),
    };
    const QStringList forms{QStringLiteral("~L"), QStringLiteral("~L/"), QStringLiteral("~L/x"),
                            QStringLiteral("~L/.."), QStringLiteral("~L/../L")};
    const auto commandsFor = [&](const QString& login) {
        QStringList commands;
        for (const QString& verb : verbs) {
            for (const QString& form : forms)
                commands << verb + u' ' + QString(form).replace(u'L', login);
        }
        // A folder of the session's own moved to the other login's.
        return commands << QStringLiteral("MKD r") + login << QStringLiteral("RNFR r") + login
                        << QStringLiteral("RNTO ~") + login + QStringLiteral("/r");
    };
    // Each reply as code, text and names, the login in it written "L".
    const auto answers = [&](const QString& login) {
        QStringList out;
        for (const QJsonObject& o : probe(server, test::kPeerUser, test::kPeerPassword, commandsFor(login))) {
            const QByteArray names = QJsonDocument(o[u"names"].toArray()).toJson(QJsonDocument::Compact);
            QString answer = QString::number(o[u"code"].toInt()) + u' ' + o[u"reply"].toString() + u' ' +
                             QString::fromUtf8(names);
            out << answer.replace(login, QStringLiteral("L"));
        }
        return out;
    };
    const QStringList existing = answers(QStringLiteral("10042"));
    const QStringList missing = answers(QStringLiteral("10099"));
    const QStringList commands = commandsFor(QStringLiteral("L"));
    QCOMPARE(existing.size(), commands.size());
    QCOMPARE(missing.size(), commands.size());
    for (qsizetype i = 0; i < commands.size(); ++i) {
        QVERIFY2(existing[i] == missing[i], qPrintable(commands[i] + QStringLiteral(": ") + existing[i] +
                                                       QStringLiteral(" | ") + missing[i]));
        QVERIFY2(!existing[i].contains(QStringLiteral("/dropbox")),
                 qPrintable(commands[i] + u' ' + existing[i]));
    }
    QCOMPARE(QDir(server.rootOf(QStringLiteral("10042"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

void TestUploadAccounts::onlyTheProgramsCommands_data() {
    tlsServers();
}

// After the login a session can do nothing the program does not: no data connection but by
// PASV (PORT to the client's own address included), no SITE, no status, no help, none of
// the other spellings of the program's commands.
void TestUploadAccounts::onlyTheProgramsCommands() {
    UploadServer server;
    if (!start(server))
        return;
    // (XPWD and XMKD are the same commands as PWD and MKD to ProFTPD, which allows them
    // together; MKD x is the program's, made so that RMD has a folder to refuse.)
    const QStringList refused{
        QStringLiteral("PORT 127,0,0,1,4,1"),
        QStringLiteral("EPRT |1|127.0.0.1|1025|"),
        QStringLiteral("EPSV"),
        QStringLiteral("EPSV ALL"),
        QStringLiteral("SITE HELP"),
        QStringLiteral("SITE CHMOD 644 ."),
        QStringLiteral("STAT"),
        QStringLiteral("HELP"),
        QStringLiteral("NOOP"),
        QStringLiteral("CDUP"),
        QStringLiteral("XCUP"),
        QStringLiteral("XCWD /"),
        QStringLiteral("MDTM x"),
        QStringLiteral("MKD x"),
        QStringLiteral("RMD x"),
        QStringLiteral("XRMD x"),
    };
    int exitCode = -1;
    const QList<QJsonObject> replies = probe(server, test::kPeerUser, test::kPeerPassword,
                                             refused + QStringList{QStringLiteral("PASV")}, {}, &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(replies.size(), refused.size() + 1);
    for (qsizetype i = 0; i < refused.size(); ++i) {
        const int code = replies[i][u"code"].toInt();
        if (refused[i] == QStringLiteral("MKD x"))
            QCOMPARE(code, 257);
        else
            QVERIFY2(code >= 500, qPrintable(refused[i] + u' ' + replies[i][u"reply"].toString()));
    }
    QCOMPARE(replies.last()[u"code"].toInt(), 227);
    QVERIFY(QFileInfo(server.root + QStringLiteral("/x")).isDir());
}

void TestUploadAccounts::guessingLockedOut_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::newRow("vsftpd, plain") << int(UploadServer::Kind::Vsftpd) << false;
    QTest::newRow("ProFTPD, plain") << int(UploadServer::Kind::Proftpd) << false;
}

// A stranger guesses the customer's password from 127.0.0.2. Every wrong guess holds its
// connection for seconds; 4 do not lock the address, the 5th does (as README and the recipes
// say): from there even the right password is then refused, while the customer uploads from
// 127.0.0.1. When the lock (shortened here) has passed, the address gets in again.
void TestUploadAccounts::guessingLockedOut() {
    UploadServer server;
    server.lockSeconds = 6;
    if (!start(server))
        return;
    const char* const stranger = "127.0.0.2";
    const QByteArray user = "USER " + test::kPeerUser.toUtf8();
    const QByteArray right = "PASS " + test::kPeerPassword.toUtf8();
    // A login from `address`: the reply that decided it (PASS's, or a refusal in place of
    // the greeting). A refused one returns once the server has ended it, and so has counted
    // it.
    const auto login = [&](const char* address, const QByteArray& pass) {
        Connection c(address, server.port);
        QByteArray reply = c.greeting();
        if (reply.startsWith("220 ")) {
            reply = c.ask(user);
            if (reply.startsWith("331 "))
                reply = c.ask(pass);
        }
        if (!reply.startsWith("230 "))
            c.closedByServer();
        return reply;
    };

    std::vector<std::unique_ptr<Connection>> guesses;
    for (int i = 0; i < 4; ++i) {
        guesses.push_back(std::make_unique<Connection>(stranger, server.port));
        QCOMPARE(guesses.back()->greeting().left(4), QByteArray("220 "));
        QCOMPARE(guesses.back()->ask(user).left(4), QByteArray("331 "));
    }
    for (int i = 0; i < 4; ++i)
        QVERIFY(guesses[i]->send("PASS falsch" + QByteArray::number(i)));
    QTest::qWait(2000);
    for (const auto& guess : guesses)
        QVERIFY(!guess->closedYet());
    for (const auto& guess : guesses) {
        QCOMPARE(guess->reply().left(4), QByteArray("530 "));
        QVERIFY(guess->closedByServer());
    }
    QCOMPARE(login(stranger, right).left(4), QByteArray("230 "));

    QElapsedTimer locked;
    locked.start();
    QCOMPARE(login(stranger, "PASS falsch4").left(4), QByteArray("530 "));
    const QByteArray refused = login(stranger, right);
    QVERIFY2(refused.startsWith("530 "), refused.constData());

    QTemporaryDir dir;
    const QByteArray data = randomBytes(100000);
    const QString local = localFile(dir, data);
    QVERIFY(!local.isEmpty());
    const QString base = serverName(data);
    FtpClient ftp;
    View view(server, false);
    TransferSession session(ftp, view);
    try {
        session.run(settings(server),
                    {local, kFolder, base, md5Of(data), [] { return QByteArray("Bericht"); }});
    } catch (const Error& e) {
        QFAIL(qPrintable(e.message()));
    }
    QVERIFY(session.complete());
    QVERIFY(readAll(server.root + u'/' + kFolder + u'/' + base) == data);

    QTest::qWait(int(std::max<qint64>(0, server.lockSeconds * 1000 + 1500 - locked.elapsed())));
    QCOMPARE(login(stranger, right).left(4), QByteArray("230 "));
}

void TestUploadAccounts::fiveAtOnce_data() {
    tlsServers();
}

// Five PCs behind one address upload at once, over TLS, as many as the recipes let one
// address connect: each takes a new login for its data file right after the report's
// session, which the server still counts for a moment. Every upload completes, its data
// file stored once.
void TestUploadAccounts::fiveAtOnce() {
    UploadServer server;
    if (!start(server))
        return;
    struct Upload {
        QByteArray data;
        QString base;
        QString error;
        QStringList statuses;
    };
    std::vector<Upload> uploads(5);
    for (int i = 0; i < 5; ++i) {
        uploads[i].data = randomBytes(2 * 1024 * 1024 + i);
        uploads[i].base =
            QStringLiteral("14-03-2%1 ").arg(i) + md5Of(uploads[i].data) + QStringLiteral(" daten.bin");
    }
    QTemporaryDir dir;
    const FtpSettings s = settings(server);
    atOnce(uploads, [&dir, &server, s](Upload& upload) {
        const QString local = dir.filePath(upload.base);
        QFile f(local);
        if (!f.open(QIODevice::WriteOnly) || f.write(upload.data) != upload.data.size()) {
            upload.error = QStringLiteral("cannot write ") + local;
            return;
        }
        f.close();
        FtpClient ftp;
        View view(server, false);
        const TransferJob job{local, kFolder, upload.base, md5Of(upload.data),
                              [] { return QByteArray("Bericht"); }};
        upload.error = runSession(ftp, view, s, job);
        upload.statuses = view.statuses;
    });
    const QStringList commands = server.commands();
    for (const Upload& upload : uploads) {
        QVERIFY2(upload.error.isEmpty(), qPrintable(upload.error));
        QVERIFY(readAll(server.root + u'/' + kFolder + u'/' + upload.base) == upload.data);
        QCOMPARE(commands.count(QStringLiteral("STOR ") + upload.base), 1);
        QVERIFY(!commands.contains(QStringLiteral("APPE ") + upload.base));
        QVERIFY2(upload.statuses.filter(QStringLiteral("Verbindung unterbrochen")).isEmpty(),
                 qPrintable(upload.statuses.join(u'|')));
    }
}

void TestUploadAccounts::fullForAWhile_data() {
    tlsServers();
}

// Every place of the customer's address is taken (five PCs of the office, or sessions the
// server still holds of one that crashed): the program says the server is busy and tries
// again every 5 s, and once places are free its upload completes, the data file sent once.
void TestUploadAccounts::fullForAWhile() {
    UploadServer server;
    if (!start(server))
        return;
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<Connection>("127.0.0.1", server.port));
        QCOMPARE(held.back()->greeting().left(4), QByteArray("220 "));
    }
    const QByteArray data = randomBytes(300000);
    const QString base = serverName(data);
    View view(server, false);
    int busy = 0;
    view.onStatus = [&](const QString& text) {
        // The places come free after the second pause.
        if (text == QStringLiteral("Der Server ist ausgelastet – neuer Versuch in 5 Sekunden") && ++busy == 2)
            held.clear();
    };
    QVERIFY(transfer(server, data, base, view));
    QCOMPARE(busy, 2);
    QVERIFY(readAll(server.root + u'/' + kFolder + u'/' + base) == data);
    QCOMPARE(server.commands().count(QStringLiteral("STOR ") + base), 1);
    QVERIFY2(view.statuses.filter(QStringLiteral("Verbindung unterbrochen")).isEmpty(),
             qPrintable(view.statuses.join(u'|')));
}

void TestUploadAccounts::secondCopyOnProftpd_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tls");
    QTest::newRow("ProFTPD") << int(UploadServer::Kind::Proftpd) << true;
}

// The stored copy is damaged on the server before its MD5 is asked (a disk's fault, or
// someone with the login appending to it). ProFTPD as shipped replaces no stored file: the
// second copy goes beside the first under a name of its own, with a report of its own that
// gets its final name; the first keeps its "uploading" report.
void TestUploadAccounts::secondCopyOnProftpd() {
    UploadServer server;
    if (!start(server))
        return;
    const QByteArray data = randomBytes(3 * 1024 * 1024);
    const QString base = serverName(data);
    const QString second = SecondCopyName(base);
    const QString folder = server.root + u'/' + kFolder;
    View view(server, false);
    bool damaged = false;
    view.onStatus = [&](const QString& text) {
        if (text != QStringLiteral("Der Server prüft die Datei …") || damaged)
            return;
        damaged = true;
        QFile stored(folder + u'/' + base);
        if (stored.open(QIODevice::ReadWrite) && stored.seek(1000))
            stored.write("X");
    };
    QVERIFY(transfer(server, data, base, view));
    QVERIFY(damaged);
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{second, finishedReportName(second), base, uploadingReportName(base)}));
    QVERIFY(readAll(folder + u'/' + second) == data);
    QVERIFY(readAll(folder + u'/' + base) != data);
    QMap<QString, QList<int>> codes;
    for (const auto& [command, code] : server.exchanges())
        codes[command] << code;
    QCOMPARE(codes.value(QStringLiteral("STOR ") + base), QList<int>{226});
    QCOMPARE(codes.value(QStringLiteral("STOR ") + second), QList<int>{226});
    QCOMPARE(codes.value(QStringLiteral("HASH ") + second), QList<int>{213});
}

// A capped upload (max_rate, as on a slow office line) that takes longer than every time-out the
// shipped recipes set: the time to log in (30 s), between commands (120 s: the control
// connection says nothing while the data flows) and for a data connection that moves nothing
// (300 s: vsftpd's data_connection_timeout, ProFTPD's TimeoutStalled; also the defaults the
// recipes leave, ProFTPD's TimeoutNoTransfer of 300 s and vsftpd's accept_timeout of 60 s). It
// completes the first time over TLS, on both servers at once: one login for the data after the
// report's, one STOR, each byte handed over once.
void TestUploadAccounts::cappedOutlastsTimeouts() {
    if (!longCasesWanted())
        QSKIP("long: CTest runs it as tst_upload_accounts_long_capped");
    const QMap<QString, int> timeouts = recipeTimeouts();
    QVERIFY(!timeouts.isEmpty());
    const int longest = *std::max_element(timeouts.begin(), timeouts.end());
    std::array<LongUpload, 2> uploads;
    if (!startLong(uploads, (longest + 15) * kCapKiB * 1024))
        return;
    atOnce(uploads, [](LongUpload& u) { u.run(false); });
    for (const LongUpload& u : uploads) {
        QVERIFY2(u.error.isEmpty(), qPrintable(u.serverName() + QStringLiteral(": ") + u.error));
        QCOMPARE(QDir(u.folder()).entryList(QDir::Files, QDir::Name),
                 (QStringList{u.base, finishedReportName(u.base)}));
        QVERIFY(readAll(u.folder() + u'/' + u.base) == u.data);
        QCOMPARE(readAll(u.folder() + u'/' + finishedReportName(u.base)), kReport);
        int logins = 0;
        QList<int> stores;
        QStringList others;
        for (const auto& [command, code] : u.server.exchanges()) {
            logins += command.startsWith(QStringLiteral("PASS"));
            if (command == QStringLiteral("STOR ") + u.base)
                stores << code;
            else if (command == QStringLiteral("APPE ") + u.base)
                others << command;
        }
        QCOMPARE(logins, 2);
        QCOMPARE(stores, QList<int>{226});
        QVERIFY2(others.isEmpty(), qPrintable(others.join(u'|')));
        QCOMPARE(u.handedOver, qint64(u.data.size()));
        QVERIFY2(u.statuses.filter(QStringLiteral("Verbindung unterbrochen")).isEmpty(),
                 qPrintable(u.statuses.join(u'|')));
        // The premise, not a speed goal: the upload lasted longer than the longest time-out.
        QVERIFY2(u.milliseconds > longest * 1000, qPrintable(QString::number(u.milliseconds)));
        qInfo("%s: %lld bytes at max_rate=%d in %.1f s (%.1f KiB/s); the recipes' longest time-out %d s",
              qPrintable(u.serverName()), static_cast<long long>(u.data.size()), kCapKiB,
              u.milliseconds / 1000.0, u.data.size() / 1024.0 / (u.milliseconds / 1000.0), longest);
    }
}

// The program is killed (SIGKILL: no QUIT, no orderly close) while its capped upload stands at
// about half the data file; the next run continues the transfer from its record
// (TransferJob::continuing: the same folder, names, MD5 and report), here in this process. It
// finds the report whole and leaves it, continues the data file behind the server's copy with
// APPE and gives the report its final name: on the server the exact local bytes and one
// report, and the second run handed over the rest and no more.
//
// The continuing login waits for nothing, on either server: the killed program's kernel closes
// its connections (after what was queued), so vsftpd and ProFTPD end its session at once, and
// the next run finds every place of the address free (none of the killed program's sessions
// is left when it logs in). A PC that crashed or lost its line closes nothing; its session then
// holds one of the five places until the recipes' time-outs end it (300 s for a stalled data
// connection), and the next run, which holds one login at a time, still finds four.
void TestUploadAccounts::continuedAfterKill() {
    if (!longCasesWanted())
        QSKIP("long: CTest runs it as tst_upload_accounts_long_continued");
    std::array<LongUpload, 2> uploads;
    if (!startLong(uploads, 30 * kCapKiB * 1024))
        return;
    std::array<QProcess, 2> programs;
    for (int i = 0; i < 2; ++i) {
        LongUpload& u = uploads[i];
        const FtpSettings& s = u.settings;
        const QString ini = u.dir.filePath(QStringLiteral("QuelmarkUpload.ini"));
        {
            QFile f(ini);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("[ftp]\nhost=%1\nport=%2\nuser=%3\npassword=%4\nstall_timeout=%5\n"
                                   "max_rate=%6\ntls=required\nca_file=%7\n")
                        .arg(s.host)
                        .arg(s.port)
                        .arg(s.user, s.password)
                        .arg(s.stallTimeoutSeconds)
                        .arg(s.maxRateKiB)
                        .arg(s.caFile)
                        .toUtf8());
        }
        // Both runs read the same settings, as the program reads them.
        u.settings = parseSettings(readAll(ini)).ftp;
        QCOMPARE(u.settings.maxRateKiB, kCapKiB);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kKilledProgram), QStringLiteral("1"));
        env.insert(QStringLiteral("QUELMARK_UPLOAD_CONFIG"), ini);
        programs[i].setProcessEnvironment(env);
        programs[i].setStandardOutputFile(u.dir.filePath(QStringLiteral("handed")));
        programs[i].setStandardErrorFile(u.dir.filePath(QStringLiteral("errors")));
        programs[i].start(QCoreApplication::applicationFilePath(), {u.local, u.base});
        QVERIFY(programs[i].waitForStarted());
    }
    // Each program is killed once the server holds half its data file.
    std::array<qint64, 2> heldAtKill{-1, -1};
    QElapsedTimer waited;
    waited.start();
    while ((heldAtKill[0] < 0 || heldAtKill[1] < 0) && waited.elapsed() < 120000) {
        for (int i = 0; i < 2; ++i) {
            const LongUpload& u = uploads[i];
            if (heldAtKill[i] >= 0)
                continue;
            QVERIFY2(!programs[i].waitForFinished(0),
                     qPrintable(u.serverName() + QStringLiteral(": ") +
                                QString::fromUtf8(readAll(u.dir.filePath(QStringLiteral("errors"))))));
            const qint64 held = QFileInfo(u.folder() + u'/' + u.base).size();
            if (held >= u.data.size() / 2) {
                programs[i].kill();
                heldAtKill[i] = held;
            }
        }
        QThread::msleep(5);
    }
    std::array<qint64, 2> handedFirst{};
    std::array<int, 2> sessionsLeft{};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(heldAtKill[i] >= 0);
        QVERIFY(programs[i].waitForFinished(10000));
        QCOMPARE(programs[i].exitStatus(), QProcess::CrashExit);
        // (What the killed program told last.)
        const QList<QByteArray> lines =
            readAll(uploads[i].dir.filePath(QStringLiteral("handed"))).trimmed().split('\n');
        handedFirst[i] = lines.last().toLongLong();
        sessionsLeft[i] = uploads[i].server.openSessions();
    }
    atOnce(uploads, [](LongUpload& u) { u.run(true); });
    for (int i = 0; i < 2; ++i) {
        const LongUpload& u = uploads[i];
        QVERIFY2(u.error.isEmpty(), qPrintable(u.serverName() + QStringLiteral(": ") + u.error));
        QCOMPARE(QDir(u.folder()).entryList(QDir::Files, QDir::Name),
                 (QStringList{u.base, finishedReportName(u.base)}));
        QVERIFY(readAll(u.folder() + u'/' + u.base) == u.data);
        QCOMPARE(readAll(u.folder() + u'/' + finishedReportName(u.base)), kReport);
        QMap<QString, QList<int>> codes;
        for (const auto& [command, code] : u.server.exchanges())
            codes[command] << code;
        QCOMPARE(codes.value(QStringLiteral("APPE ") + u.base), QList<int>{226});
        QVERIFY(codes.value(QStringLiteral("STOR ") + u.base).size() <= 1);
        // The report went once, with the killed program.
        QCOMPARE(codes.value(QStringLiteral("STOR ") + uploadingReportName(u.base)), QList<int>{226});
        QVERIFY(!codes.contains(QStringLiteral("APPE ") + uploadingReportName(u.base)));
        QVERIFY2(u.resumedAt >= heldAtKill[i] && u.resumedAt < u.data.size(),
                 qPrintable(QString::number(u.resumedAt)));
        QCOMPARE(u.handedOver, qint64(u.data.size()) - u.resumedAt);
        QVERIFY2(u.statuses.filter(QStringLiteral("ausgelastet")).isEmpty(),
                 qPrintable(u.statuses.join(u'|')));
        const qint64 all = handedFirst[i] + u.handedOver;
        qInfo("%s: killed with %lld of %lld bytes on the server (%.1f %%), having handed over %lld; "
              "%d of its sessions left; continued from %lld with %lld bytes in %.1f s; in all %lld bytes, "
              "%.4f times the file",
              qPrintable(u.serverName()), static_cast<long long>(heldAtKill[i]),
              static_cast<long long>(u.data.size()), 100.0 * heldAtKill[i] / u.data.size(),
              static_cast<long long>(handedFirst[i]), sessionsLeft[i], static_cast<long long>(u.resumedAt),
              static_cast<long long>(u.handedOver), u.milliseconds / 1000.0, static_cast<long long>(all),
              double(all) / u.data.size());
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kKilledProgram))
        return uploadUntilKilled(app.arguments());
    TestUploadAccounts tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_upload_accounts.moc"
