#include "UploadServers.h"

#include "Peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTime>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The fields of /proc/PID/stat from the third (the state) on; empty when there is no such
// process. The name before them may hold blanks, so they are read after its ")".
QList<QByteArray> statFields(pid_t pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return {};
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ');
}

// When the process `pid` started (in clock ticks since boot): with the pid, it names one
// process for good, since a pid is used again.
QByteArray startTime(pid_t pid) {
    return statFields(pid).value(19);
}

// The processes whose parent is `pid`.
QList<pid_t> children(pid_t pid) {
    QList<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t child = pid_t(entry.toInt(&ok));
        if (!ok)
            continue;
        const QList<QByteArray> fields = statFields(child);
        if (fields.size() > 1 && fields[1].toInt() == pid)
            found.append(child);
    }
    return found;
}

// Every process below `pid`, children first.
QList<pid_t> descendants(pid_t pid) {
    QList<pid_t> found;
    for (pid_t child : children(pid)) {
        found += descendants(child);
        found.append(child);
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

// `text` with the lock's length after failed logins, what follows the first group where
// `pattern` matches, set to `value`; false when it matches nowhere.
bool withLockSeconds(QString* text, const QString& pattern, const QString& value) {
    const QRegularExpression lock(pattern, QRegularExpression::MultilineOption);
    if (!lock.match(*text).hasMatch())
        return false;
    text->replace(lock, QStringLiteral("\\1") + value);
    return true;
}

// True when `account` may pass every folder from the root down to `path`. Modes are only
// read: the tests change no folder that is not their own.
bool accountCanPass(const QString& path, const passwd* account) {
    for (QString up = QDir(path).absolutePath();; up = QFileInfo(up).path()) {
        struct stat st {};
        if (::stat(QFile::encodeName(up).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        const mode_t search = st.st_uid == account->pw_uid   ? S_IXUSR
                              : st.st_gid == account->pw_gid ? S_IXGRP
                                                             : S_IXOTH;
        if ((st.st_mode & search) == 0)
            return false;
        if (up == QStringLiteral("/"))
            return true;
    }
}

// A new folder of the server's own (mode 0711) below the first temporary folder that the
// account can pass; empty when there is none.
QString makeServerHome(const passwd* account) {
    for (const QString& base : {QDir::tempPath(), QStringLiteral("/tmp")}) {
        if (!accountCanPass(base, account))
            continue;
        QByteArray path = QFile::encodeName(base + QStringLiteral("/quelmark-upload-test-XXXXXX"));
        if (::mkdtemp(path.data()) && ::chmod(path.constData(), 0711) == 0)
            return QFile::decodeName(path);
    }
    return {};
}

// PAM reads its services from /etc/pam.d only, so each vsftpd of the tests has one there,
// named after the test process (pid and start time) and the port. A run that ended without
// removing its service (a crash, a kill) leaves it behind; this removes those whose process
// is gone and never one of a run that is still alive. (Older runs named only pid and port.)
const QString kPamDir = QStringLiteral("/etc/pam.d");
const QString kPamPrefix = QStringLiteral("quelmark-upload-test-");

QString pamServiceName(quint16 port) {
    const pid_t self = ::getpid();
    return kPamPrefix +
           QStringLiteral("%1-%2-%3").arg(self).arg(QString::fromLatin1(startTime(self))).arg(port);
}

void removeLeftPamServices() {
    static const QRegularExpression name(QStringLiteral("^") + kPamPrefix +
                                         QStringLiteral("(\\d+)-(?:(\\d+)-)?\\d+$"));
    for (const QString& entry : QDir(kPamDir).entryList({kPamPrefix + u'*'}, QDir::Files)) {
        const QRegularExpressionMatch m = name.match(entry);
        if (!m.hasMatch())
            continue;
        const QByteArray started = startTime(pid_t(m.captured(1).toInt()));
        const bool alive = m.hasCaptured(2) ? started == m.captured(2).toLatin1() : !started.isEmpty();
        if (!alive)
            QFile::remove(kPamDir + u'/' + entry);
    }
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

quint16 freePorts(int count) {
    // Random bases in the range no system hands out on its own (below Linux's ephemeral
    // ports), each port checked by binding it.
    for (int tries = 0; tries < 200; ++tries) {
        const quint16 base = quint16(20000 + QRandomGenerator::global()->bounded(10000));
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(quint16(base + i));
            free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
        }
        if (free)
            return base;
    }
    return 0;
}

RecipeFiles RecipeFiles::sources() {
    RecipeFiles r;
    r.customerCommand = kDeployDir + QStringLiteral("/upload-customer.sh");
    r.proftpdConf = kDeployDir + QStringLiteral("/proftpd/proftpd.conf");
    r.vsftpdConf = kDeployDir + QStringLiteral("/vsftpd/vsftpd.conf");
    r.vsftpdStarter = kDeployDir + QStringLiteral("/vsftpd/quelmark-upload-vsftpd");
    r.vsftpdTlsConf = kDeployDir + QStringLiteral("/vsftpd/openssl.cnf");
    r.vsftpdPam = kDeployDir + QStringLiteral("/vsftpd/pam.d/quelmark-upload");
    r.loginGuard = kDeployDir + QStringLiteral("/vsftpd/login_guard.py");
    return r;
}

QString vsftpdProgram() {
    for (const QString& p : {QStringLiteral("/usr/local/lib/quelmark-test/vsftpd/usr/sbin/vsftpd"),
                             QStringLiteral("/usr/sbin/vsftpd")}) {
        if (QFileInfo(p).isExecutable())
            return p;
    }
    return {};
}

QString UploadServer::start(Kind serverKind, bool tls, const QString& certFile, const QString& keyFile,
                            bool* skip) {
    kind = serverKind;
    *skip = true;
    QString program = kind == Kind::Vsftpd ? vsftpdProgram() : kProftpdProgram;
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        return QStringLiteral("%1 is not installed (QM_TEST_DEPS=1 bash scripts/install-deps.sh)")
            .arg(kind == Kind::Vsftpd ? QStringLiteral("vsftpd") : QStringLiteral("ProFTPD"));
    // vsftpd's PAM service locks out addresses in pam_python (package libpam-python).
    if (kind == Kind::Vsftpd && !QFileInfo::exists(QStringLiteral("/lib/security/pam_python.so")))
        return QStringLiteral("pam_python is not installed (QM_TEST_DEPS=1 bash scripts/install-deps.sh)");
    if (::geteuid() != 0)
        return QStringLiteral("the server needs root to lock logins into their folders and switch accounts");
    const passwd* account = ::getpwnam(kAccount);
    if (!account)
        return QStringLiteral("the system account \"ftp\" is missing (made by Debian's proftpd-core)");
    *skip = false;

    // The customers' folders belong to the account, which passes the folders above them.
    m_home = makeServerHome(account);
    if (m_home.isEmpty())
        return QStringLiteral("no temporary folder that the account \"ftp\" can pass");
    const QString dropbox = m_home + QStringLiteral("/dropbox");
    const QString logs = m_home + QStringLiteral("/logs");
    const QString users = m_home + QStringLiteral("/logins.passwd");
    QDir().mkpath(dropbox);
    QDir().mkpath(logs);
    QDir().mkpath(m_home + QStringLiteral("/empty"));
    const auto passOnly =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    const auto readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                          QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(dropbox, passOnly);
    QFile::setPermissions(m_home + QStringLiteral("/empty"), readOnly);
    port = freePort();

    // The maker's command makes the logins, from its own settings and the settings file
    // every customer gets.
    const QByteArray customers = "server=" + QByteArray(kind == Kind::Vsftpd ? "vsftpd" : "proftpd") +
                                 "\nlogins=" + QFile::encodeName(users) +
                                 "\ndropbox=" + QFile::encodeName(dropbox) + "\naccount=" + kAccount +
                                 "\nsettings=" + QFile::encodeName(m_home) + "/QuelmarkUpload.ini\n";
    const QByteArray shared = "[ftp]\nhost=localhost\nport=" + QByteArray::number(port) +
                              "\ntls=" + (tls ? "required" : "off") + "\n";
    if (!writeFile(m_home + QStringLiteral("/customers.conf"), customers,
                   QFile::ReadOwner | QFile::WriteOwner) ||
        !writeFile(m_home + QStringLiteral("/QuelmarkUpload.ini"), shared,
                   QFile::ReadOwner | QFile::WriteOwner))
        return QStringLiteral("cannot write the settings of upload-customer.sh");
    QString output;
    if (addCustomer(kPeerUser, &output, kPeerPassword).isEmpty())
        return QStringLiteral("upload-customer.sh add failed: ") + output;
    root = rootOf(kPeerUser);

    QStringList args;
    QString missing;
    if (kind == Kind::Proftpd) {
        m_log = logs + QStringLiteral("/commands.log");
        QMap<QString, QString> site{
            {QStringLiteral("DefaultAddress"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("Port"), QString::number(port)},
            {QStringLiteral("PassivePorts"), QStringLiteral("1024 65535")},
            {QStringLiteral("PidFile"), m_home + QStringLiteral("/proftpd.pid")},
            {QStringLiteral("ScoreboardFile"), m_home + QStringLiteral("/proftpd.scoreboard")},
            {QStringLiteral("DelayTable"), m_home + QStringLiteral("/proftpd.delay")},
            {QStringLiteral("AuthUserFile"), users},
            {QStringLiteral("SystemLog"), logs + QStringLiteral("/system.log")},
            {QStringLiteral("TransferLog"), logs + QStringLiteral("/xfer.log")},
            {QStringLiteral("ExtendedLog"), m_log + QStringLiteral(" ALL default")},
            {QStringLiteral("TLSRSACertificateFile"), certFile},
            {QStringLiteral("TLSRSACertificateKeyFile"), keyFile},
            {QStringLiteral("TLSLog"), logs + QStringLiteral("/tls.log")},
            {QStringLiteral("BanTable"), m_home + QStringLiteral("/proftpd.ban")},
            {QStringLiteral("BanLog"), logs + QStringLiteral("/ban.log")},
        };
        if (!tls)
            site.insert(QStringLiteral("TLSEngine"), QStringLiteral("off"));
        site.insert(policy);
        QString conf = withSiteValues(QString::fromUtf8(readFile(recipe.proftpdConf)), site,
                                      QStringLiteral(" "), &missing);
        if (conf.isEmpty())
            return QStringLiteral("deploy/proftpd/proftpd.conf has no %1").arg(missing);
        conf = withAllowedCommands(conf, refused, allowed);
        if (lockSeconds > 0 &&
            !withLockSeconds(&conf, QStringLiteral("(BanOnEvent\\s+MaxLoginAttempts\\s+\\S+\\s+)\\S+"),
                             QTime(0, 0).addSecs(lockSeconds).toString(QStringLiteral("HH:mm:ss"))))
            return QStringLiteral("deploy/proftpd/proftpd.conf has no BanOnEvent MaxLoginAttempts");
        const QString confFile = m_home + QStringLiteral("/proftpd.conf");
        if (!writeFile(confFile, conf.toUtf8(), QFile::ReadOwner | QFile::WriteOwner))
            return QStringLiteral("cannot write the configuration");
        args << QStringLiteral("-n") << QStringLiteral("-q") << QStringLiteral("-c") << confFile;
    } else {
        m_log = logs + QStringLiteral("/vsftpd.log");
        // The shipped PAM service, with the test's login file, under a name of this run.
        removeLeftPamServices();
        const QString service = pamServiceName(port);
        QString pam = QString::fromUtf8(readFile(recipe.vsftpdPam))
                          .replace(QRegularExpression(QStringLiteral("pwdfile=\\S+")),
                                   QStringLiteral("pwdfile=") + users);
        // The lock after failed logins: the shipped guard, with its folder in the server's.
        const QString& guard = recipe.loginGuard;
        const QString guardState = m_home + QStringLiteral("/guard");
        pam.replace(QRegularExpression(QStringLiteral("\\S+/login_guard\\.py ")), guard + u' ')
            .replace(QRegularExpression(QStringLiteral("state=\\S+")), QStringLiteral("state=") + guardState);
        if (!pam.contains(guard) || !pam.contains(guardState) ||
            (lockSeconds > 0 &&
             !withLockSeconds(&pam, QStringLiteral("(\\block=)\\d+"), QString::number(lockSeconds))))
            return QStringLiteral("deploy/vsftpd/pam.d/quelmark-upload has no guard with state= and lock=");
        m_pamFile = kPamDir + u'/' + service;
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
            {QStringLiteral("local_root"), dropbox + QStringLiteral("/$USER")},
            {QStringLiteral("secure_chroot_dir"), m_home + QStringLiteral("/empty")},
            {QStringLiteral("rsa_cert_file"), certFile},
            {QStringLiteral("rsa_private_key_file"), keyFile},
            {QStringLiteral("vsftpd_log_file"), m_log},
        };
        if (!tls)
            site.insert(QStringLiteral("ssl_enable"), QStringLiteral("NO"));
        site.insert(policy);
        const QString& shipped = recipe.vsftpdConf;
        if (withSiteValues(QString::fromUtf8(readFile(shipped)), site, QStringLiteral("="), &missing)
                .isEmpty())
            return QStringLiteral("deploy/vsftpd/vsftpd.conf has no %1").arg(missing);
        // Started as in service, by the recipe's own starter: it gives vsftpd its OpenSSL
        // settings and watches the logins.
        m_pidFile = m_home + QStringLiteral("/vsftpd.pid");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUELMARK_UPLOAD_VSFTPD"), program);
        env.insert(QStringLiteral("QUELMARK_UPLOAD_OPENSSL_CONF"),
                   tlsConf.isEmpty() ? recipe.vsftpdTlsConf : tlsConf);
        env.insert(QStringLiteral("QUELMARK_UPLOAD_PIDFILE"), m_pidFile);
        if (loginSeconds > 0)
            env.insert(QStringLiteral("QUELMARK_UPLOAD_LOGIN_SECONDS"), QString::number(loginSeconds));
        process.setProcessEnvironment(env);
        program = QStringLiteral("/bin/bash");
        args << recipe.vsftpdStarter << shipped;
        for (auto it = site.begin(); it != site.end(); ++it)
            args << QStringLiteral("-o") + it.key() + u'=' + it.value();
    }
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return QStringLiteral("%1 did not start").arg(program);
    for (int i = 0; i < 200 && process.state() == QProcess::Running; ++i) {
        if (accepts(port) && serverPid() > 0)
            return {};
        QThread::msleep(25);
    }
    return QStringLiteral("%1 does not answer on port %2").arg(program).arg(port);
}

pid_t UploadServer::serverPid() const {
    if (m_pidFile.isEmpty())
        return pid_t(process.processId());
    return pid_t(readFile(m_pidFile).trimmed().toInt());
}

int UploadServer::openSessions() const {
    const pid_t server = serverPid();
    return server > 0 ? int(children(server).size()) : 0;
}

void UploadServer::cutSessions() {
    const pid_t server = serverPid();
    if (server <= 0)
        return;
    for (pid_t pid : descendants(server))
        ::kill(pid, SIGKILL);
}

void UploadServer::stop() {
    cutSessions();
    m_pidFile.clear();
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
    if (!m_home.isEmpty())
        QDir(m_home).removeRecursively();
}

bool UploadServer::customerCommand(const QStringList& args, const QByteArray& input, QString* output) {
    QProcess command;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUELMARK_UPLOAD_CUSTOMERS"), m_home + QStringLiteral("/customers.conf"));
    command.setProcessEnvironment(env);
    command.setWorkingDirectory(m_home);
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(QStringLiteral("/bin/bash"), QStringList{recipe.customerCommand} + args);
    command.write(input);
    command.closeWriteChannel();
    const bool finished = command.waitForFinished(30000);
    *output = QString::fromUtf8(command.readAll());
    return finished && command.exitStatus() == QProcess::NormalExit && command.exitCode() == 0;
}

QString UploadServer::addCustomer(const QString& login, QString* output, const QString& password) {
    return settingsCommand(QStringLiteral("add"), login, output, password);
}

QString UploadServer::renewPassword(const QString& login, QString* output) {
    return settingsCommand(QStringLiteral("password"), login, output, {});
}

QString UploadServer::settingsCommand(const QString& command, const QString& login, QString* output,
                                      const QString& password) {
    // Each settings file the command writes goes to a folder of its own.
    const QString handover = m_home + QStringLiteral("/handover/%1").arg(++m_handovers);
    QStringList args{command, login, handover};
    if (!password.isEmpty())
        args << QStringLiteral("--password-stdin");
    if (!customerCommand(args, password.toUtf8() + '\n', output))
        return {};
    return handover + QStringLiteral("/QuelmarkUpload.ini");
}

bool UploadServer::removeCustomer(const QString& login, bool purge, QString* output) {
    QStringList args{QStringLiteral("remove"), login};
    if (purge)
        args << QStringLiteral("--purge");
    return customerCommand(args, {}, output);
}

QString UploadServer::rootOf(const QString& login) const {
    return m_home + QStringLiteral("/dropbox/") + login;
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
