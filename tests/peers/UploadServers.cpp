#include "UploadServers.h"

#include "Peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {

namespace {

const QString kDeployDir = QStringLiteral(QM_TEST_SOURCE_DIR "/../deploy");
const QString kProftpdProgram = QStringLiteral("/usr/sbin/proftpd");
// The unprivileged account the uploads belong to in the tests (ProFTPD's package makes it).
const char* const kAccount = "ftp";

bool accepts(quint16 port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return f.setPermissions(permissions);
}

// The password's crypt(3) hash, as "openssl passwd -6" makes it for the login files.
QByteArray passwordHash(const QString& password) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")});
    openssl.write(password.toUtf8() + '\n');
    openssl.closeWriteChannel();
    openssl.waitForFinished(10000);
    return openssl.readAllStandardOutput().trimmed();
}

// `text` with the value of each directive in `values` replaced; a directive that is not
// in the text is an error, so that the test notices when the shipped file changes.
QString withSiteValues(QString text, const QMap<QString, QString>& values, const QString& separator,
                       QString* missing) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QRegularExpression line(QStringLiteral("^(\\s*") + QRegularExpression::escape(it.key()) +
                                          QStringLiteral(")") + QRegularExpression::escape(separator) +
                                          QStringLiteral(".*$"),
                                      QRegularExpression::MultilineOption);
        if (!line.match(text).hasMatch()) {
            *missing = it.key();
            return {};
        }
        text.replace(line, QStringLiteral("\\1") + separator + it.value());
    }
    return text;
}

// Every process below `pid`, children first.
QList<pid_t> descendants(pid_t pid) {
    QList<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t child = pid_t(entry.toInt(&ok));
        if (!ok)
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, so read after its ")".
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(child));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == pid) {
            found += descendants(child);
            found.append(child);
        }
    }
    return found;
}

// ProFTPD's list of allowed commands (the <Limit> that says AllowAll) with `refused` taken
// out and `allowed` added.
QString withAllowedCommands(const QString& text, const QStringList& refused, const QStringList& allowed) {
    QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.startsWith(QStringLiteral("<Limit ")) ||
            lines[i + 1].trimmed() != QStringLiteral("AllowAll"))
            continue;
        QStringList commands = line.mid(7).chopped(1).split(u' ', Qt::SkipEmptyParts);
        for (const QString& c : refused)
            commands.removeAll(c);
        for (const QString& c : allowed) {
            if (!commands.contains(c))
                commands << c;
        }
        lines[i] =
            lines[i].left(lines[i].indexOf(u'<')) + QStringLiteral("<Limit ") + commands.join(u' ') + u'>';
    }
    return lines.join(u'\n');
}

} // namespace

quint16 freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    quint16 port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

QString vsftpdProgram() {
    for (const QString& p : {QStringLiteral("/usr/local/lib/quelmark-test/vsftpd/usr/sbin/vsftpd"),
                             QStringLiteral("/usr/sbin/vsftpd")}) {
        if (QFileInfo(p).isExecutable())
            return p;
    }
    return {};
}

QString UploadServer::start(Kind serverKind, const QString& dir, bool tls, const QString& certFile,
                            const QString& keyFile, bool* skip) {
    kind = serverKind;
    *skip = true;
    QString program = kind == Kind::Vsftpd ? vsftpdProgram() : kProftpdProgram;
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        return QStringLiteral("%1 is not installed (QM_TEST_DEPS=1 bash scripts/install-deps.sh)")
            .arg(kind == Kind::Vsftpd ? QStringLiteral("vsftpd") : QStringLiteral("ProFTPD"));
    if (::geteuid() != 0)
        return QStringLiteral("the server needs root to lock logins into the dropbox and switch accounts");
    const passwd* account = ::getpwnam(kAccount);
    if (!account)
        return QStringLiteral("the system account \"ftp\" is missing (made by Debian's proftpd-core)");
    *skip = false;

    // The dropbox belongs to the account; the folders above it must let the account pass.
    root = dir + QStringLiteral("/dropbox");
    const QString logs = dir + QStringLiteral("/logs");
    QDir().mkpath(root);
    QDir().mkpath(logs);
    QDir().mkpath(dir + QStringLiteral("/empty"));
    const auto passable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    for (QString up = dir; up != QStringLiteral("/") && !up.isEmpty(); up = QFileInfo(up).path()) {
        if (QFileInfo(up).ownerId() == 0 && (QFileInfo(up).permissions() & QFile::ExeOther) == 0)
            QFile::setPermissions(up, QFileInfo(up).permissions() | QFile::ExeOther);
    }
    QFile::setPermissions(dir + QStringLiteral("/empty"), passable & ~QFile::WriteOwner);
    if (::chown(QFile::encodeName(root).constData(), account->pw_uid, account->pw_gid) != 0)
        return QStringLiteral("cannot give the dropbox to the account");
    port = freePort();
    const QByteArray hash = passwordHash(kPeerPassword);
    if (!hash.startsWith("$6$"))
        return QStringLiteral("openssl passwd -6 made no password hash");

    QStringList args;
    QString missing;
    if (kind == Kind::Proftpd) {
        m_log = logs + QStringLiteral("/commands.log");
        const QString users = dir + QStringLiteral("/users.passwd");
        if (!writeFile(users,
                       QByteArray(kPeerUser.toUtf8() + ':' + hash + ':' +
                                  QByteArray::number(account->pw_uid) + ':' +
                                  QByteArray::number(account->pw_gid) + "::" + QFile::encodeName(root) +
                                  ":/usr/sbin/nologin\n"),
                       QFile::ReadOwner | QFile::WriteOwner))
            return QStringLiteral("cannot write the login file");
        QMap<QString, QString> site{
            {QStringLiteral("DefaultAddress"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("Port"), QString::number(port)},
            {QStringLiteral("PassivePorts"), QStringLiteral("1024 65535")},
            {QStringLiteral("PidFile"), dir + QStringLiteral("/proftpd.pid")},
            {QStringLiteral("ScoreboardFile"), dir + QStringLiteral("/proftpd.scoreboard")},
            {QStringLiteral("DelayTable"), dir + QStringLiteral("/proftpd.delay")},
            {QStringLiteral("AuthUserFile"), users},
            {QStringLiteral("SystemLog"), logs + QStringLiteral("/system.log")},
            {QStringLiteral("TransferLog"), logs + QStringLiteral("/xfer.log")},
            {QStringLiteral("ExtendedLog"), m_log + QStringLiteral(" ALL default")},
            {QStringLiteral("TLSRSACertificateFile"), certFile},
            {QStringLiteral("TLSRSACertificateKeyFile"), keyFile},
            {QStringLiteral("TLSLog"), logs + QStringLiteral("/tls.log")},
        };
        if (!tls)
            site.insert(QStringLiteral("TLSEngine"), QStringLiteral("off"));
        site.insert(policy);
        QString conf =
            withSiteValues(QString::fromUtf8(readFile(kDeployDir + QStringLiteral("/proftpd/proftpd.conf"))),
                           site, QStringLiteral(" "), &missing);
        if (conf.isEmpty())
            return QStringLiteral("deploy/proftpd/proftpd.conf has no %1").arg(missing);
        conf = withAllowedCommands(conf, refused, allowed);
        const QString confFile = dir + QStringLiteral("/proftpd.conf");
        if (!writeFile(confFile, conf.toUtf8(), QFile::ReadOwner | QFile::WriteOwner))
            return QStringLiteral("cannot write the configuration");
        args << QStringLiteral("-n") << QStringLiteral("-q") << QStringLiteral("-c") << confFile;
    } else {
        m_log = logs + QStringLiteral("/vsftpd.log");
        const QString users = dir + QStringLiteral("/users.passwd");
        if (!writeFile(users, kPeerUser.toUtf8() + ':' + hash + '\n', QFile::ReadOwner | QFile::WriteOwner))
            return QStringLiteral("cannot write the login file");
        // PAM reads its services from /etc/pam.d only: the shipped service, with the test's
        // password file, under a name of this run.
        const QString service = QStringLiteral("quelmark-upload-test-%1-%2").arg(::getpid()).arg(port);
        const QString pam =
            QString::fromUtf8(readFile(kDeployDir + QStringLiteral("/vsftpd/pam.d/quelmark-upload")))
                .replace(QRegularExpression(QStringLiteral("pwdfile=\\S+")),
                         QStringLiteral("pwdfile=") + users);
        m_pamFile = QStringLiteral("/etc/pam.d/") + service;
        if (!pam.contains(users) ||
            !writeFile(m_pamFile, pam.toUtf8(),
                       QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
            return QStringLiteral("cannot write the PAM service");
        // vsftpd takes settings after its file as -oNAME=VALUE; these override the file's.
        QMap<QString, QString> site{
            {QStringLiteral("listen_address"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("listen_port"), QString::number(port)},
            {QStringLiteral("pasv_min_port"), QStringLiteral("0")},
            {QStringLiteral("pasv_max_port"), QStringLiteral("0")},
            {QStringLiteral("guest_username"), QString::fromLocal8Bit(kAccount)},
            {QStringLiteral("pam_service_name"), service},
            {QStringLiteral("local_root"), root},
            {QStringLiteral("secure_chroot_dir"), dir + QStringLiteral("/empty")},
            {QStringLiteral("rsa_cert_file"), certFile},
            {QStringLiteral("rsa_private_key_file"), keyFile},
            {QStringLiteral("vsftpd_log_file"), m_log},
        };
        if (!tls)
            site.insert(QStringLiteral("ssl_enable"), QStringLiteral("NO"));
        site.insert(policy);
        const QString shipped = kDeployDir + QStringLiteral("/vsftpd/vsftpd.conf");
        if (withSiteValues(QString::fromUtf8(readFile(shipped)), site, QStringLiteral("="), &missing)
                .isEmpty())
            return QStringLiteral("deploy/vsftpd/vsftpd.conf has no %1").arg(missing);
        args << shipped;
        for (auto it = site.begin(); it != site.end(); ++it)
            args << QStringLiteral("-o") + it.key() + u'=' + it.value();
    }
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return QStringLiteral("%1 did not start").arg(program);
    for (int i = 0; i < 200 && process.state() == QProcess::Running; ++i) {
        if (accepts(port))
            return {};
        QThread::msleep(25);
    }
    return QStringLiteral("%1 does not answer on port %2").arg(program).arg(port);
}

void UploadServer::cutSessions() {
    for (pid_t pid : descendants(pid_t(process.processId())))
        ::kill(pid, SIGKILL);
}

void UploadServer::stop() {
    cutSessions();
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    if (!m_pamFile.isEmpty())
        QFile::remove(m_pamFile);
    m_pamFile.clear();
}

UploadServer::~UploadServer() {
    stop();
}

QStringList UploadServer::commands() const {
    QStringList out;
    for (const auto& exchange : exchanges())
        out << exchange.first;
    return out;
}

QList<QPair<QString, int>> UploadServer::exchanges() const {
    // ProFTPD: host ident user [time] "COMMAND" code bytes
    // vsftpd:  date [pid n] [user] FTP command: Client "127.0.0.1", "COMMAND"
    //          date [pid n] [user] FTP response: Client "127.0.0.1", "226 Transfer complete."
    static const QRegularExpression proftpd(QStringLiteral("\\] \"(.*)\" (\\S+) \\S+$"));
    static const QRegularExpression vsftpd(
        QStringLiteral("FTP (command|response): Client \"[^\"]*\", \"(.*)\"$"));
    static const QRegularExpression finalReply(QStringLiteral("^(\\d{3}) "));
    QList<QPair<QString, int>> out;
    for (const QString& line : QString::fromUtf8(readFile(m_log)).split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = (kind == Kind::Proftpd ? proftpd : vsftpd).match(line);
        if (!m.hasMatch())
            continue;
        if (kind == Kind::Proftpd) {
            out.append({m.captured(1), m.captured(2).toInt()});
        } else if (m.captured(1) == QStringLiteral("command")) {
            out.append({m.captured(2), 0});
        } else if (!out.isEmpty()) {
            // A reply's last line ("226 ...", after "150 ...") is the one that counts.
            const QRegularExpressionMatch code = finalReply.match(m.captured(2));
            if (code.hasMatch())
                out.last().second = code.captured(1).toInt();
        }
    }
    return out;
}

} // namespace qm::test
