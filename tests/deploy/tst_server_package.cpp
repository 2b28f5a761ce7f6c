// The maker's server as its Debian package installs it: built by scripts/build-server-package.sh,
// judged by lintian, installed with apt on this machine (as root), a customer added with the
// installed command, a real upload through vsftpd served from the installed recipe, the
// installed inbox finding it checked, the daily check's service command writing the damaged and
// given-up transfers and mailing them, and the purge leaving nothing of the package behind.
// The machine is left as it was found: the package is purged at the end, also after a failure,
// and a machine that has the package, its account or its folders already is left alone.
#include "common/Settings.h"
#include "net/FtpClient.h"
#include "peers/Peers.h"
#include "peers/UploadServers.h"
#include "support/Command.h"
#include "support/QuietView.h"
#include "support/ServerTransfers.h"
#include "transfer/Naming.h"
#include "transfer/TransferSession.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using namespace qm::test;

namespace {

const QString kPackage = QStringLiteral("quelmark-upload-server");
const QString kSources = QStringLiteral(QM_TEST_SOURCE_DIR "/..");
const QString kConfDir = QStringLiteral("/etc/quelmark-upload");
const QString kDoc = QStringLiteral("/usr/share/doc/quelmark-upload-server");
const QString kCheckService = QStringLiteral("/lib/systemd/system/quelmark-upload-inbox-check.service");
// Only one run of this test at a time may install and purge the package.
const char* const kLock = "/run/lock/quelmark-upload-server-package-test.lock";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QString text(const CommandRun& r) {
    return QString::fromUtf8(r.out + r.err);
}

// apt-get as an administrator runs it, waiting for dpkg's lock where another one holds it.
CommandRun apt(const QStringList& args) {
    return runCommand(QStringLiteral("apt-get"),
                      QStringList{QStringLiteral("-y"), QStringLiteral("-q"), QStringLiteral("-o"),
                                  QStringLiteral("DPkg::Lock::Timeout=300")} +
                          args,
                      {}, {QStringLiteral("DEBIAN_FRONTEND=noninteractive")}, {}, false, 600000);
}

// "install ok installed", "deinstall ok config-files", ... or empty when dpkg knows nothing of it.
QString packageStatus() {
    const CommandRun r = runCommand(QStringLiteral("dpkg-query"),
                                    {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), kPackage});
    return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
}

// The installed recipe and commands, where the package puts them.
RecipeFiles installedRecipe() {
    RecipeFiles r;
    r.customerCommand = QStringLiteral("/usr/sbin/quelmark-upload-customer");
    r.proftpdConf = kDoc + QStringLiteral("/examples/proftpd/proftpd.conf");
    r.vsftpdConf = kDoc + QStringLiteral("/examples/vsftpd/vsftpd.conf");
    r.vsftpdStarter = QStringLiteral("/usr/sbin/quelmark-upload-vsftpd");
    r.vsftpdTlsConf = kDoc + QStringLiteral("/examples/vsftpd/openssl.cnf");
    r.vsftpdPam = kDoc + QStringLiteral("/examples/vsftpd/pam.d/quelmark-upload");
    r.loginGuard = QStringLiteral("/usr/lib/quelmark-upload/login_guard.py");
    return r;
}

// The units' names below /etc/systemd/system: the links that enable them.
QStringList enablingLinks() {
    QStringList found;
    QDirIterator it(QStringLiteral("/etc/systemd/system"),
                    QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QStringLiteral("quelmark-upload")))
            found << path;
    }
    return found;
}

} // namespace

class TestServerPackage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void lintianFindsNoError();
    void installsWhatItShips();
    void unitsParseAndStayOff();
    void uploadThroughInstalledRecipe();
    void purgeRemovesAll();

private:
    // Removes the package where this test installed it.
    void purge();
    // The lock file says whether a run of this test has the package installed.
    bool markedInstalled() const;
    void mark(bool installed);

    QTemporaryDir m_dir;
    QString m_deb;
    QStringList m_files; // what the package installed, by dpkg -L
    bool m_installed = false;
    int m_lock = -1;
    TestCa m_ca;
};

void TestServerPackage::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("installing a package needs root (scripts/test.sh runs as root on the CI machine)");
    for (const char* tool : {"apt-get", "dpkg-deb", "dpkg-query"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing: not a Debian machine").arg(QLatin1String(tool))));
    }
    m_lock = ::open(kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    QVERIFY2(m_lock >= 0 && ::flock(m_lock, LOCK_EX) == 0, kLock);
    // A run that died (a crash, a kill) before its purge left its mark in the lock file: its
    // package is removed first.
    if (markedInstalled() && !packageStatus().isEmpty()) {
        m_installed = true;
        purge();
    }
    // A machine that serves uploads already is not this test's to change.
    if (!packageStatus().isEmpty())
        QSKIP("quelmark-upload-server is installed on this machine already; the test leaves it alone");
    if (::getpwnam("quelmark-upload") || ::getgrnam("quelmark-upload"))
        QSKIP("the account quelmark-upload exists on this machine already; the test leaves it alone");
    for (const QString& path :
         {kConfDir, QStringLiteral("/srv/quelmark-upload"), QStringLiteral("/var/cache/quelmark-upload")}) {
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            QSKIP(qPrintable(path +
                             QStringLiteral(" exists on this machine already; the test leaves it alone")));
    }
    QVERIFY(m_dir.isValid());
    QVERIFY(m_ca.make(m_dir.filePath(QStringLiteral("ca"))));

    const CommandRun built = runCommand(QStringLiteral("/bin/bash"),
                                        {kSources + QStringLiteral("/scripts/build-server-package.sh"),
                                         m_dir.filePath(QStringLiteral("out"))});
    QVERIFY2(built.exitCode == 0, qPrintable(text(built)));
    m_deb = QString::fromUtf8(built.out).trimmed().section(u'\n', -1);
    // The version is the project's.
    const QRegularExpressionMatch version =
        QRegularExpression(QStringLiteral("project\\([^)]*VERSION ([0-9.]+)"))
            .match(QString::fromUtf8(readAll(kSources + QStringLiteral("/CMakeLists.txt"))));
    QVERIFY(version.hasMatch());
    QCOMPARE(QFileInfo(m_deb).fileName(),
             QStringLiteral("quelmark-upload-server_%1_all.deb").arg(version.captured(1)));

    m_installed = true; // from here on, whatever happens, the package is purged
    mark(true);
    const CommandRun installed = apt({QStringLiteral("install"), m_deb});
    QVERIFY2(installed.exitCode == 0, qPrintable(text(installed)));
    QCOMPARE(packageStatus(), QStringLiteral("install ok installed"));
    const CommandRun listed = runCommand(QStringLiteral("dpkg"), {QStringLiteral("-L"), kPackage});
    QVERIFY2(listed.exitCode == 0, qPrintable(text(listed)));
    for (const QString& path : QString::fromUtf8(listed.out).split(u'\n', Qt::SkipEmptyParts)) {
        if (QFileInfo(path).isFile())
            m_files << path;
    }
}

void TestServerPackage::cleanupTestCase() {
    purge();
    if (m_lock >= 0)
        ::close(m_lock);
}

void TestServerPackage::purge() {
    if (!m_installed)
        return;
    const CommandRun r = apt({QStringLiteral("purge"), kPackage});
    if (r.exitCode != 0)
        qWarning("apt-get purge failed: %s", qPrintable(text(r)));
    m_installed = false;
    if (packageStatus().isEmpty())
        mark(false);
}

bool TestServerPackage::markedInstalled() const {
    char c = 0;
    return ::pread(m_lock, &c, 1, 0) == 1 && c == '1';
}

void TestServerPackage::mark(bool installed) {
    if (::ftruncate(m_lock, 0) != 0 || (installed && ::pwrite(m_lock, "1", 1, 0) != 1) ||
        ::fsync(m_lock) != 0)
        qWarning("cannot mark %s", kLock);
}

// Errors of lintian are mended; what it still warns of is known (a folder and files root's alone).
void TestServerPackage::lintianFindsNoError() {
    if (QStandardPaths::findExecutable(QStringLiteral("lintian")).isEmpty())
        QSKIP("lintian is not installed (QM_TEST_DEPS=1 bash scripts/install-deps.sh)");
    const CommandRun r = runCommand(QStringLiteral("lintian"),
                                    {QStringLiteral("--tag-display-limit"), QStringLiteral("0"), m_deb});
    QStringList errors;
    for (const QString& line : QString::fromUtf8(r.out).split(u'\n')) {
        if (line.startsWith(QStringLiteral("E: ")))
            errors << line;
    }
    QVERIFY2(r.exitCode >= 0 && errors.isEmpty(), qPrintable(errors.join(u'\n') + text(r)));
}

// Every file where the guide says, as in the sources (the commands, units, configuration and
// recipes are installed unchanged), with its mode; the configuration as conffiles.
void TestServerPackage::installsWhatItShips() {
    const struct {
        const char* installed;
        const char* source; // below the sources; nullptr: made by the build
        int mode;
    } files[] = {
        {"/usr/sbin/quelmark-upload-customer", "deploy/upload-customer.sh", 0755},
        {"/usr/sbin/quelmark-upload-inbox", "deploy/quelmark-upload-inbox", 0755},
        {"/usr/sbin/quelmark-upload-vsftpd", "deploy/vsftpd/quelmark-upload-vsftpd", 0755},
        {"/usr/lib/quelmark-upload/login_guard.py", "deploy/vsftpd/login_guard.py", 0644},
        {"/lib/systemd/system/quelmark-upload-vsftpd.service", "deploy/vsftpd/quelmark-upload-vsftpd.service",
         0644},
        {"/lib/systemd/system/quelmark-upload-inbox-check.service",
         "deploy/quelmark-upload-inbox-check.service", 0644},
        {"/lib/systemd/system/quelmark-upload-inbox-check.timer", "deploy/quelmark-upload-inbox-check.timer",
         0644},
        {"/etc/quelmark-upload", nullptr, 0700},
        {"/etc/quelmark-upload/customers.conf", "deploy/customers.conf", 0600},
        {"/etc/quelmark-upload/QuelmarkUpload.ini", "deploy/QuelmarkUpload.ini", 0600},
        {"/etc/quelmark-upload/inbox.conf", "deploy/inbox.conf", 0600},
        {"/usr/share/doc/quelmark-upload-server/examples/vsftpd/vsftpd.conf", "deploy/vsftpd/vsftpd.conf",
         0644},
        {"/usr/share/doc/quelmark-upload-server/examples/vsftpd/openssl.cnf", "deploy/vsftpd/openssl.cnf",
         0644},
        {"/usr/share/doc/quelmark-upload-server/examples/vsftpd/pam.d/quelmark-upload",
         "deploy/vsftpd/pam.d/quelmark-upload", 0644},
        {"/usr/share/doc/quelmark-upload-server/examples/proftpd/proftpd.conf", "deploy/proftpd/proftpd.conf",
         0644},
        {"/usr/share/doc/quelmark-upload-server/examples/nftables/quelmark-upload.nft",
         "deploy/nftables/quelmark-upload.nft", 0644},
        {"/usr/share/doc/quelmark-upload-server/server.md", "docs/server.md", 0644},
        {"/usr/share/doc/quelmark-upload-server/copyright", "packaging/server/copyright", 0644},
        {"/usr/share/man/man8/quelmark-upload-customer.8.gz", nullptr, 0644},
        {"/usr/share/man/man8/quelmark-upload-inbox.8.gz", nullptr, 0644},
        {"/usr/share/man/man8/quelmark-upload-vsftpd.8.gz", nullptr, 0644},
    };
    for (const auto& f : files) {
        const QString path = QString::fromLatin1(f.installed);
        QVERIFY2(QFileInfo::exists(path), f.installed);
        QVERIFY2(modeOf(path) == f.mode, qPrintable(path + QStringLiteral(": %1").arg(modeOf(path), 0, 8)));
        QVERIFY2(QFileInfo(path).ownerId() == 0, f.installed);
        if (f.source)
            QVERIFY2(readAll(path) == readAll(kSources + u'/' + QLatin1String(f.source)), f.installed);
    }
    const CommandRun conffiles = runCommand(
        QStringLiteral("dpkg-query"), {QStringLiteral("-W"), QStringLiteral("-f=${Conffiles}"), kPackage});
    QStringList names;
    for (const QString& line : QString::fromUtf8(conffiles.out).split(u'\n', Qt::SkipEmptyParts))
        names << line.trimmed().section(u' ', 0, 0);
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("/etc/quelmark-upload/QuelmarkUpload.ini"),
                                 QStringLiteral("/etc/quelmark-upload/customers.conf"),
                                 QStringLiteral("/etc/quelmark-upload/inbox.conf")}));
    // The account the uploads belong to, and its dropbox.
    const passwd* account = ::getpwnam("quelmark-upload");
    QVERIFY(account);
    QCOMPARE(QString::fromLocal8Bit(account->pw_dir), QStringLiteral("/srv/quelmark-upload"));
    QCOMPARE(QString::fromLocal8Bit(account->pw_shell), QStringLiteral("/usr/sbin/nologin"));
    QCOMPARE(QFileInfo(QStringLiteral("/srv/quelmark-upload")).ownerId(), account->pw_uid);
    // The manual pages are the commands' own help.
    for (const QString& command :
         {QStringLiteral("quelmark-upload-inbox"), QStringLiteral("quelmark-upload-customer")}) {
        const CommandRun help = runCommand(QStringLiteral("/usr/sbin/") + command, {QStringLiteral("--help")},
                                           {}, {QStringLiteral("COLUMNS=80")});
        QVERIFY2(help.exitCode == 0 && help.out.contains("Exit-Status"), qPrintable(text(help)));
        const CommandRun page =
            runCommand(QStringLiteral("zcat"), {QStringLiteral("/usr/share/man/man8/%1.8.gz").arg(command)});
        QVERIFY(page.out.startsWith(".TH " + command.toUpper().toLatin1() + " 8"));
        for (const QByteArray& line : help.out.split('\n')) {
            if (!line.trimmed().isEmpty() && !line.contains('\\') && !line.startsWith('.'))
                QVERIFY2(page.out.contains(line), line.constData());
        }
    }
}

// The units parse, and none is enabled: the package starts no server and no check of its own.
void TestServerPackage::unitsParseAndStayOff() {
    QCOMPARE(enablingLinks(), QStringList());
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
        QSKIP("systemd-analyze is not installed");
    const CommandRun r = runCommand(QStringLiteral("systemd-analyze"),
                                    {QStringLiteral("verify"), kCheckService,
                                     QStringLiteral("/lib/systemd/system/quelmark-upload-inbox-check.timer"),
                                     QStringLiteral("/lib/systemd/system/quelmark-upload-vsftpd.service")},
                                    {}, {}, {}, false);
    QVERIFY2(r.exitCode == 0 && !text(r).contains(QStringLiteral("quelmark")), qPrintable(text(r)));
}

// A customer added with the installed command uploads through vsftpd served from the installed
// recipe with the settings file handed over; the installed inbox finds it checked. Then the
// daily check's service command, with the transfer damaged and another one given up, writes
// both and mails them where inbox.conf says so.
void TestServerPackage::uploadThroughInstalledRecipe() {
    UploadServer server;
    server.recipe = installedRecipe();
    bool skip = false;
    const QString problem =
        server.start(UploadServer::Kind::Vsftpd, true, m_ca.localhostCert, m_ca.localhostKey, &skip);
    if (skip)
        QSKIP(qPrintable(problem));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString login = QStringLiteral("10042");
    QString output;
    const QString handedOver = server.addCustomer(login, &output);
    QVERIFY2(!handedOver.isEmpty(), qPrintable(output));
    FtpSettings settings = parseSettings(readAll(handedOver)).ftp;
    QCOMPARE(settings.user, login);
    settings.caFile = m_ca.caFile;
    settings.stallTimeoutSeconds = 20;

    const Transfer t = transferOf(login, QStringLiteral("Muster GmbH"), QStringLiteral("09-15-00"),
                                  QStringLiteral("C:\\Daten\\kasse.zip"), someBytes(3 * 1024 * 1024 + 17, 1));
    const QString local = m_dir.filePath(QStringLiteral("kasse.zip"));
    QVERIFY(writeAll(local, t.data));
    FtpClient ftp;
    QuietView view;
    TransferSession session(ftp, view);
    try {
        session.run(settings, {local, t.folder, t.base, t.values.md5, [&] { return t.reportBytes(); }});
    } catch (const Error& e) {
        QFAIL(qPrintable(e.message() + QStringLiteral(" | ") + server.commands().join(u'|')));
    }
    QVERIFY(session.complete());
    const QString folder = server.rootOf(login) + u'/' + t.folder;
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{t.base, finishedReportName(t.base)}));
    QVERIFY(readAll(folder + u'/' + t.base) == t.data);

    const QString dropbox = QFileInfo(server.rootOf(login)).path();
    const CommandRun listed = runCommand(QStringLiteral("/usr/sbin/quelmark-upload-inbox"),
                                         {QStringLiteral("--root"), dropbox, QStringLiteral("--json")});
    QVERIFY2(listed.exitCode == 0, qPrintable(text(listed)));
    const QJsonArray items = QJsonDocument::fromJson(listed.out).array();
    QCOMPARE(items.size(), 1);
    const QJsonObject item = items[0].toObject();
    QCOMPARE(item[QStringLiteral("state")].toString(), QStringLiteral("checked"));
    QCOMPARE(item[QStringLiteral("login")].toString(), login);
    QCOMPARE(item[QStringLiteral("folder")].toString(), login + u'/' + t.folder);
    QCOMPARE(item[QStringLiteral("data_file")].toString(), t.base);
    QCOMPARE(item[QStringLiteral("customer_number")].toString(), login);
    QCOMPARE(qint64(item[QStringLiteral("size")].toDouble()), qint64(t.data.size()));

    // The daily check over the same dropbox: the upload cut by a byte, and another transfer of
    // the customer's left half-way two days ago.
    {
        QFile data(folder + u'/' + t.base);
        QVERIFY(data.open(QIODevice::Append) && data.write("X") == 1);
    }
    const Transfer left = transferOf(login, QStringLiteral("Muster GmbH"), QStringLiteral("08-00-00"),
                                     QStringLiteral("C:\\Daten\\lager.zip"), someBytes(200000, 2),
                                     QDate::currentDate().addDays(-2));
    const QString leftFolder = server.rootOf(login) + u'/' + left.folder;
    QVERIFY(writeTransfer(server.rootOf(login), left, false));
    QVERIFY(QFile::resize(leftFolder + u'/' + left.base, 60000));
    QVERIFY(setBack(leftFolder + u'/' + left.base, 2 * 86400) &&
            setBack(leftFolder + u'/' + uploadingReportName(left.base), 2 * 86400));
    QFile customers(kConfDir + QStringLiteral("/customers.conf"));
    QVERIFY(customers.open(QIODevice::WriteOnly | QIODevice::Truncate));
    customers.write(
        "server=vsftpd\nlogins=/etc/vsftpd/quelmark-upload.passwd\ndropbox=" + QFile::encodeName(dropbox) +
        "\naccount=ftp\nsettings=/etc/quelmark-upload/QuelmarkUpload.ini\n");
    customers.close();

    // A stand-in for the machine's mail program: it keeps its arguments and the message.
    const QString mailDir = m_dir.filePath(QStringLiteral("mail"));
    QVERIFY(QDir().mkpath(mailDir));
    const QString sendmail = mailDir + QStringLiteral("/sendmail");
    QVERIFY(writeAll(sendmail, "#!/bin/sh\nprintf '%s\\n' \"$*\" >\"" + QFile::encodeName(mailDir) +
                                   "/args\"\ncat >\"" + QFile::encodeName(mailDir) + "/message\"\n"));
    QVERIFY(QFile::setPermissions(sendmail, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The service's own command line.
    const QRegularExpressionMatch exec =
        QRegularExpression(QStringLiteral("^ExecStart=(.+)$"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(readAll(kCheckService)));
    QVERIFY(exec.hasMatch());
    const QStringList command = exec.captured(1).split(u' ', Qt::SkipEmptyParts);

    const QString damagedLine = QStringLiteral("beschädigt: %1: %1/%2/%3: ").arg(login, t.folder, t.base);
    const QString givenUpLine =
        QStringLiteral("aufgegeben: %1: %1/%2/%3: ").arg(login, left.folder, left.base);
    const struct {
        const char* name;
        QByteArray conf;
        bool mailed;
        const char* said; // what the check says of the mail, if anything
    } cases[] = {
        {"no support address", "support=\n", false, nullptr},
        {"address, no mail program",
         "support=support@quelmark.example\nsendmail=" + QFile::encodeName(mailDir) + "/none\n", false,
         "Keine Mail an support@quelmark.example"},
        {"address and mail program",
         "support=support@quelmark.example\nfrom=upload@quelmark.example\nsendmail=" +
             QFile::encodeName(sendmail) + "\n",
         true, "Mail an support@quelmark.example gesendet."},
    };
    for (const auto& c : cases) {
        QFile::remove(mailDir + QStringLiteral("/message"));
        QFile conf(kConfDir + QStringLiteral("/inbox.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate) && conf.write(c.conf) == c.conf.size());
        conf.close();
        const CommandRun r = runCommand(command[0], command.mid(1));
        const QString out = QString::fromUtf8(r.out);
        // Damaged: the exit status fails the service.
        QVERIFY2(r.exitCode == 1, qPrintable(QLatin1String(c.name) + QStringLiteral(": ") + text(r)));
        const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 3 && lines[0].startsWith(damagedLine) && lines[1].startsWith(givenUpLine) &&
                     lines[2] ==
                         QStringLiteral("Tägliche Prüfung: 2 Übertragungen, 1 beschädigt, 1 aufgegeben."),
                 qPrintable(QLatin1String(c.name) + QStringLiteral(": ") + out));
        QCOMPARE(lines.size(), c.said ? 4 : 3);
        if (c.said)
            QVERIFY2(lines[3].startsWith(QString::fromUtf8(c.said)), qPrintable(out));
        QCOMPARE(QFileInfo::exists(mailDir + QStringLiteral("/message")), c.mailed);
    }
    // The one mail: to the support address, from the sender set, with both lines.
    QCOMPARE(readAll(mailDir + QStringLiteral("/args")), QByteArray("-oi -t\n"));
    const QString mail = QString::fromUtf8(readAll(mailDir + QStringLiteral("/message")));
    QVERIFY2(mail.contains(QStringLiteral("\nTo: support@quelmark.example\n")) &&
                 mail.startsWith(QStringLiteral("From: upload@quelmark.example\n")) &&
                 mail.contains(QStringLiteral("1 beschädigt, 1 aufgegeben")) && mail.contains(damagedLine) &&
                 mail.contains(givenUpLine),
             qPrintable(mail));
}

// The purge takes everything the package installed, its configuration and its account with it,
// and the daily check the maker switched on.
void TestServerPackage::purgeRemovesAll() {
    QVERIFY(!m_files.isEmpty());
    if (!QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty()) {
        const CommandRun enabled =
            runCommand(QStringLiteral("systemctl"),
                       {QStringLiteral("enable"), QStringLiteral("quelmark-upload-inbox-check.timer")});
        QVERIFY2(enabled.exitCode == 0 && !enablingLinks().isEmpty(), qPrintable(text(enabled)));
    }
    purge();
    QCOMPARE(enablingLinks(), QStringList());
    QCOMPARE(packageStatus(), QString());
    for (const QString& path : m_files)
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
    for (const QString& path :
         {kConfDir, kDoc, QStringLiteral("/usr/lib/quelmark-upload"),
          QStringLiteral("/var/cache/quelmark-upload"), QStringLiteral("/srv/quelmark-upload")})
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
    QVERIFY(!::getpwnam("quelmark-upload"));
    QVERIFY(!::getgrnam("quelmark-upload"));
}

QTEST_GUILESS_MAIN(TestServerPackage)
#include "tst_server_package.moc"
