// The maker's customer command, deploy/upload-customer.sh, run as root as on the server,
// with the local user "nobody" as someone else on that machine: the settings file, which
// holds the password in the clear, goes only into a folder that root alone controls and
// that lies outside the dropbox, and never through a link someone planted; logins the FTP
// servers refuse are refused in every locale; purging a customer whose folder is a link
// removes the link only; no password or hash stands on a command line.
#include "support/Command.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kScript = QStringLiteral(QM_TEST_SOURCE_DIR "/../deploy/upload-customer.sh");
const QString kSetpriv = QStringLiteral("/usr/bin/setpriv");
// The customer every case starts with, and its password.
const QString kCustomer = QStringLiteral("10001");
const QString kOldPassword = QStringLiteral("Altes-Passwort-0815");
// The password a case gives on standard input, looked for where it must not be.
const QString kPassword = QStringLiteral("Kunden-Geheimnis-4711");

struct Run {
    int exitCode = -1;
    QString output; // standard output and error
};

// `program` with `args`, the variables `env` ("NAME=VALUE") added, `input` on standard input.
Run run(const QString& program, const QStringList& args, const QStringList& env = {},
        const QByteArray& input = {}, const QString& folder = QStringLiteral("/")) {
    const qm::test::CommandRun c = qm::test::runCommand(program, args, input, env, folder, true, 30000);
    return {c.exitCode, QString::fromUtf8(c.out + c.err)};
}

Run asNobody(const QStringList& command) {
    return run(kSetpriv, QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                     QStringLiteral("--clear-groups"), QStringLiteral("--")} +
                             command);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool lstatOf(const QString& path, struct stat* st) {
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

// What lies at `path` and below as lstat sees it: type and mode, owner, and a file's content
// or a link's target, by path.
void describeTree(const QString& path, QMap<QString, QByteArray>* out) {
    struct stat st {};
    if (!lstatOf(path, &st))
        return;
    QByteArray d = QByteArray::number(st.st_mode, 8) + ' ' + QByteArray::number(st.st_uid) + ':' +
                   QByteArray::number(st.st_gid);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
        d += " -> " + QByteArray(target, n > 0 ? int(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        d += ' ' + readAll(path);
    }
    out->insert(path, d);
    if (S_ISDIR(st.st_mode)) {
        for (const QString& entry :
             QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            describeTree(path + u'/' + entry, out);
    }
}

QMap<QString, QByteArray> snapshot(const QStringList& roots) {
    QMap<QString, QByteArray> out;
    for (const QString& root : roots)
        describeTree(root, &out);
    return out;
}

// The paths that differ between two snapshots, for a failure's message.
QString changes(const QMap<QString, QByteArray>& before, const QMap<QString, QByteArray>& after) {
    QStringList changed;
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (after.value(it.key()) != it.value())
            changed << (after.contains(it.key()) ? QStringLiteral("changed ") : QStringLiteral("gone ")) +
                           it.key();
    }
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!before.contains(it.key()))
            changed << QStringLiteral("new ") + it.key();
    }
    return changed.join(QStringLiteral(", "));
}

bool hasLocale(const QString& name) {
    const auto normal = [](const QString& s) { return s.trimmed().toLower().remove(u'-'); };
    const Run r = run(QStringLiteral("locale"), {QStringLiteral("-a")});
    for (const QString& line : r.output.split(u'\n')) {
        if (normal(line) == normal(name))
            return true;
    }
    return false;
}

// A server's files for the command in a new folder of root's below the system's temporary
// folder (mode 0711: nobody passes it to the folders of its own there): customers.conf, the
// shared settings file, the login file (ProFTPD's) and the dropbox, with the customer
// kCustomer in it. Paths of cases are relative to that folder; "@tmp" stands for a name of
// this site right in /tmp. Everything goes with the site.
struct Site {
    bool make(QString* why);
    ~Site();
    QString path(const QString& relative) const;
    Run command(const QStringList& args, const QByteArray& input = {}, const QStringList& env = {}) const;
    // The layout `steps` in the site, each one of:
    //   dir PATH OWNER MODE          a folder
    //   file PATH OWNER MODE TEXT    a file
    //   link PATH TARGET             a link that nobody plants
    //   rootlink PATH TARGET         a link of root's
    // OWNER is a user (with its group) or USER:GROUP; MODE is octal.
    bool build(const QStringList& steps, QString* why) const;
    QStringList roots() const { return {home, tmpName}; }
    // The line of `login` in the login file, empty when there is none.
    QString loginLine(const QString& login) const;

    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/quelmark-customer-test-XXXXXX")};
    QString home, dropbox, logins, tmpName;
};

bool Site::make(QString* why) {
    if (!dir.isValid() || ::chmod(QFile::encodeName(dir.path()).constData(), 0711) != 0) {
        *why = QStringLiteral("cannot make a folder below ") + QDir::tempPath();
        return false;
    }
    home = dir.path();
    dropbox = home + QStringLiteral("/dropbox");
    logins = home + QStringLiteral("/logins.passwd");
    do {
        tmpName = QStringLiteral("/tmp/quelmark-customer-test-%1-%2")
                      .arg(::getpid())
                      .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    } while (QFileInfo::exists(tmpName) || QFileInfo(tmpName).isSymLink());
    const QByteArray conf = "server=proftpd\nlogins=" + QFile::encodeName(logins) +
                            "\ndropbox=" + QFile::encodeName(dropbox) +
                            "\naccount=ftp\nsettings=" + QFile::encodeName(home) + "/shared.ini\n";
    if (::mkdir(QFile::encodeName(dropbox).constData(), 0711) != 0 ||
        ::chmod(QFile::encodeName(dropbox).constData(), 0711) != 0 ||
        !writeAll(home + QStringLiteral("/customers.conf"), conf) ||
        !writeAll(home + QStringLiteral("/shared.ini"), "[ftp]\nhost=localhost\nport=21\ntls=required\n")) {
        *why = QStringLiteral("cannot write the settings in ") + home;
        return false;
    }
    const Run r = command({QStringLiteral("add"), kCustomer, path(QStringLiteral("handed")),
                           QStringLiteral("--password-stdin")},
                          kOldPassword.toUtf8() + '\n');
    if (r.exitCode != 0) {
        *why = QStringLiteral("the first customer could not be added: ") + r.output;
        return false;
    }
    return true;
}

Site::~Site() {
    // Only this site's own name in /tmp; a link there would be removed as a link.
    struct stat st {};
    if (!tmpName.isEmpty() && lstatOf(tmpName, &st)) {
        if (S_ISDIR(st.st_mode))
            QDir(tmpName).removeRecursively();
        else
            QFile::remove(tmpName);
    }
}

QString Site::path(const QString& relative) const {
    if (relative.startsWith(QStringLiteral("@tmp")))
        return tmpName + relative.mid(4);
    if (relative.startsWith(QStringLiteral("./")))
        return relative; // as given, from the site's folder
    return home + u'/' + relative;
}

Run Site::command(const QStringList& args, const QByteArray& input, const QStringList& env) const {
    return run(
        QStringLiteral("/bin/bash"), QStringList{kScript} + args,
        QStringList{QStringLiteral("QUELMARK_UPLOAD_CUSTOMERS=") + home + QStringLiteral("/customers.conf")} +
            env,
        input, home);
}

bool Site::build(const QStringList& steps, QString* why) const {
    for (const QString& step : steps) {
        const QStringList w = step.split(u' ');
        const QByteArray at = QFile::encodeName(path(w.value(1)));
        bool ok = false;
        if (w[0] == QStringLiteral("dir") || w[0] == QStringLiteral("file")) {
            const QString user = w.value(2).section(u':', 0, 0);
            const QString groupName = w.value(2).section(u':', 1);
            const passwd* pw = ::getpwnam(user.toUtf8().constData());
            const struct group* gr =
                groupName.isEmpty() ? nullptr : ::getgrnam(groupName.toUtf8().constData());
            const mode_t mode = mode_t(w.value(3).toUInt(nullptr, 8));
            ok = pw && (groupName.isEmpty() || gr) &&
                 (w[0] == QStringLiteral("dir")
                      ? ::mkdir(at.constData(), 0700) == 0
                      : writeAll(path(w.value(1)), step.section(u' ', 4).toUtf8())) &&
                 ::chown(at.constData(), pw->pw_uid, gr ? gr->gr_gid : pw->pw_gid) == 0 &&
                 ::chmod(at.constData(), mode) == 0;
        } else if (w[0] == QStringLiteral("link")) {
            // Planted by nobody itself, which shows that it can do so there.
            const Run r = asNobody({QStringLiteral("ln"), QStringLiteral("-s"), QStringLiteral("--"),
                                    w.value(2), path(w.value(1))});
            ok = r.exitCode == 0;
        } else if (w[0] == QStringLiteral("rootlink")) {
            ok = ::symlink(QFile::encodeName(w.value(2)).constData(), at.constData()) == 0;
        }
        if (!ok) {
            *why = QStringLiteral("cannot make: ") + step;
            return false;
        }
    }
    return true;
}

QString Site::loginLine(const QString& login) const {
    for (const QString& line : QString::fromUtf8(readAll(logins)).split(u'\n')) {
        if (line.startsWith(login + u':'))
            return line;
    }
    return {};
}

// True when the SHA-512 crypt hash `hash` is that of `password`.
bool hashOf(const QString& hash, const QString& password) {
    const Run r = run(QStringLiteral("openssl"),
                      {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-salt"),
                       hash.section(u'$', 2, 2), QStringLiteral("-stdin")},
                      {}, password.toUtf8() + '\n');
    return r.exitCode == 0 && r.output.trimmed() == hash;
}

// The files below `roots` that hold `text` and that root can read, or for `nobody` nobody
// (grep as that user).
QStringList filesHolding(const QString& text, const QStringList& roots, bool nobody) {
    QStringList args{QStringLiteral("grep"), QStringLiteral("-rlsF"), QStringLiteral("--"), text};
    for (const QString& root : roots) {
        if (QFileInfo::exists(root))
            args << root;
    }
    const Run r = nobody ? asNobody(args) : run(args[0], args.mid(1));
    return r.output.split(u'\n', Qt::SkipEmptyParts);
}

bool stickyTmp() {
    struct stat st {};
    return lstatOf(QStringLiteral("/tmp"), &st) && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & 07777) == 01777;
}

} // namespace

class TestCustomerCommand : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void settingsFolder_data();
    void settingsFolder();
    void refusedLogins_data();
    void refusedLogins();
    void reservedLoginOfOlderVersionRemoved();
    void serverNotSetUpYet();
    void purgedCustomerFolder_data();
    void purgedCustomerFolder();
    void noSecretOnCommandLine_data();
    void noSecretOnCommandLine();
};

void TestCustomerCommand::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("the command runs as root: it writes root's login file and gives folders to the account");
    if (!::getpwnam("ftp"))
        QSKIP("the system account \"ftp\" is missing (made by Debian's proftpd-core)");
    if (!::getpwnam("nobody") || !::getgrnam("nogroup"))
        QSKIP("the user \"nobody\" or the group \"nogroup\" is missing, who plays another local user");
    if (!QFileInfo(kSetpriv).isExecutable())
        QSKIP("setpriv (util-linux) is missing, which runs commands as nobody");
}

void TestCustomerCommand::settingsFolder_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("folder"); // empty: none given (./LOGIN)
    // Refused: a part of the command's message. Accepted: empty.
    QTest::addColumn<QString>("refusal");
    // Accepted: where the settings file lands, and whether the command makes that folder.
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("made");

    const char* const notRoots = "gehört nicht root";
    const char* const othersWrite = "dürfen auch andere als root ändern";
    const char* const dropbox = "liegt im Upload-Ordner";
    // steps: Site::build's steps, separated by " | ".
    struct Case {
        const char* name;
        const char* steps;
        const char* folder;
        const char* refusal;
        const char* written;
        bool made;
    };
    const Case cases[] = {
        {"nobody's folder", "dir h nobody 755", "h", notRoots, "", false},
        {"link planted in nobody's folder, to nobody's file",
         "dir h nobody 755 | file h/beute nobody 644 | link h/QuelmarkUpload.ini.new beute", "h", notRoots,
         "", false},
        {"link planted in nobody's folder, to a root-only file",
         "dir h nobody 755 | file geheim root 600 nur für root | link h/QuelmarkUpload.ini.new ../geheim",
         "h", notRoots, "", false},
        {"link planted in an open folder, to a root-only file",
         "dir h root 777 | file geheim root 600 nur für root | link h/QuelmarkUpload.ini.new ../geheim", "h",
         othersWrite, "", false},
        {"link planted in an open sticky folder, to nobody's file",
         "dir h root 1777 | dir n nobody 755 | file n/beute nobody 644 | link h/QuelmarkUpload.ini.new "
         "../n/beute",
         "h", othersWrite, "", false},
        {"root's folder below nobody's", "dir n nobody 755 | dir n/h root 700", "n/h", notRoots, "", false},
        {"new folder below nobody's", "dir n nobody 755", "n/h", notRoots, "", false},
        {"group nogroup may write", "dir h root:nogroup 770", "h", othersWrite, "", false},
        {"root's link to nobody's folder", "dir n nobody 700 | rootlink h n", "h", notRoots, "", false},
        {"nobody's folder in /tmp", "dir @tmp nobody 700", "@tmp", notRoots, "", false},
        {"root's folder below nobody's in /tmp", "dir @tmp nobody 755 | dir @tmp/h root 700", "@tmp/h",
         notRoots, "", false},
        {"the dropbox", "", "dropbox", dropbox, "", false},
        {"a customer's folder", "", "dropbox/10001", dropbox, "", false},
        {"new folders in the dropbox", "", "dropbox/neu/h", dropbox, "", false},
        {"../ into the dropbox", "dir h root 700", "h/../dropbox/x", dropbox, "", false},
        {"relative ../ into the dropbox", "dir h root 700", "./h/../dropbox", dropbox, "", false},
        {"a link into the dropbox", "rootlink h dropbox", "h/x", dropbox, "", false},
        {"root's folder", "dir h root 700", "h", "", "h", false},
        {"root's folder that others may read", "dir h root 755", "h", "", "h", false},
        {"new folders", "", "neu/h", "", "neu/h", true},
        {"none given", "", "", "", "@login", true},
        {"root's link to root's folder", "dir r root 700 | rootlink h r", "h", "", "r", false},
        {"root's folder in /tmp", "dir @tmp root 700", "@tmp", "", "@tmp", false},
        {"new folder in /tmp", "", "@tmp", "", "@tmp", true},
    };
    for (const QString& command : {QStringLiteral("add"), QStringLiteral("password")}) {
        for (const Case& c : cases) {
            QTest::addRow("%s: %s", qPrintable(command), c.name)
                << command << QString::fromUtf8(c.steps).split(QStringLiteral(" | "), Qt::SkipEmptyParts)
                << QString::fromUtf8(c.folder) << QString::fromUtf8(c.refusal) << QString::fromUtf8(c.written)
                << c.made;
        }
    }
}

// A new customer's settings file (add) or one with a new password (password) into the
// folder of the row: refused where someone else could reach or redirect it, and then
// nothing changed anywhere (no link's target, no file, no login); else written as root's
// alone, with no temporary file left, and nobody can read the password anywhere.
void TestCustomerCommand::settingsFolder() {
    QFETCH(QString, command);
    QFETCH(QStringList, steps);
    QFETCH(QString, folder);
    QFETCH(QString, refusal);
    QFETCH(QString, written);
    QFETCH(bool, made);
    if ((folder + written + steps.join(u' ')).contains(QStringLiteral("@tmp")) && !stickyTmp())
        QSKIP("/tmp is not root's with mode 1777, as this case needs");
    Site site;
    QString why;
    QVERIFY2(site.make(&why), qPrintable(why));
    QVERIFY2(site.build(steps, &why), qPrintable(why));
    const QString login = command == QStringLiteral("add") ? QStringLiteral("10002") : kCustomer;
    const QString oldLine = site.loginLine(kCustomer);
    QStringList args{command, login};
    if (!folder.isEmpty())
        args << site.path(folder);
    args << QStringLiteral("--password-stdin");
    const auto before = snapshot(site.roots());

    const Run r = site.command(args, kPassword.toUtf8() + '\n');

    if (!refusal.isEmpty()) {
        QVERIFY2(r.exitCode != 0, qPrintable(r.output));
        QVERIFY2(r.output.contains(refusal), qPrintable(r.output));
        const QString changed = changes(before, snapshot(site.roots()));
        QVERIFY2(changed.isEmpty(), qPrintable(changed));
        return;
    }
    QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    const QString at = written == QStringLiteral("@login") ? site.home + u'/' + login : site.path(written);
    const QString file = at + QStringLiteral("/QuelmarkUpload.ini");
    struct stat st {};
    QVERIFY(lstatOf(file, &st));
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_uid, uid_t(0));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    const QStringList lines = QString::fromUtf8(readAll(file)).split(u'\n');
    QVERIFY(lines.contains(QStringLiteral("user=") + login));
    QVERIFY(lines.contains(QStringLiteral("password=") + kPassword));
    QVERIFY(lines.contains(QStringLiteral("host=localhost")));
    // Nothing but the settings file in its folder (no temporary name left behind).
    QCOMPARE(QDir(at).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("QuelmarkUpload.ini")});
    QVERIFY(lstatOf(at, &st));
    QCOMPARE(st.st_uid, uid_t(0));
    if (made)
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    // Root finds the password in that one file; nobody in none.
    QCOMPARE(filesHolding(kPassword, site.roots(), false), QStringList{file});
    QCOMPARE(filesHolding(kPassword, site.roots(), true), QStringList());

    // The login file: the login with a hash of this password, in ProFTPD's form.
    const passwd* account = ::getpwnam("ftp");
    const QStringList fields = site.loginLine(login).split(u':');
    QCOMPARE(fields.size(), 7);
    QVERIFY2(hashOf(fields[1], kPassword), qPrintable(fields[1]));
    QCOMPARE(fields.mid(2),
             (QStringList{QString::number(account->pw_uid), QString::number(account->pw_gid), QString(),
                          site.dropbox + u'/' + login, QStringLiteral("/usr/sbin/nologin")}));
    if (command == QStringLiteral("add")) {
        QCOMPARE(site.loginLine(kCustomer), oldLine);
        QVERIFY(lstatOf(site.dropbox + u'/' + login, &st));
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_uid, account->pw_uid);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }
}

void TestCustomerCommand::refusedLogins_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("login");  // "@ftpusers": a name from /etc/ftpusers
    QTest::addColumn<QString>("locale"); // LC_ALL; empty: the test's own
    const struct {
        const char* command;
        const char* login;
        const char* locale;
    } rows[] = {
        {"add", "ftp", ""},
        {"add", "Anonymous", ""},
        {"add", "ROOT", ""},
        {"add", "root", ""},
        {"add", "@ftpusers", ""},
        {"add", "kundeä", "de_DE.UTF-8"},
        {"add", "kundeä", "C.UTF-8"},
        {"add", "kundeä", "C"},
        // Logins in the file, as an older version of the command made them.
        {"password", "ftp", ""},
        {"password", "Anonymous", ""},
        {"password", "kundeä", "de_DE.UTF-8"},
    };
    for (const auto& row : rows) {
        QTest::addRow("%s %s%s%s", row.command, row.login, *row.locale ? ", " : "", row.locale)
            << QString::fromUtf8(row.command) << QString::fromUtf8(row.login)
            << QString::fromUtf8(row.locale);
    }
}

// A login that the servers would refuse is refused with a message that names it, and
// nothing is written: no login line, no folder, no settings file.
void TestCustomerCommand::refusedLogins() {
    QFETCH(QString, command);
    QFETCH(QString, login);
    QFETCH(QString, locale);
    if (!locale.isEmpty() && !hasLocale(locale))
        QSKIP("the locale is not generated here (scripts/install-deps.sh generates de_DE.UTF-8)");
    if (login == QStringLiteral("@ftpusers")) {
        // Read only: a name there that is no other row's and that a login could spell.
        login.clear();
        static const QRegularExpression spelling(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$"));
        for (const QString& line : QString::fromUtf8(readAll(QStringLiteral("/etc/ftpusers"))).split(u'\n')) {
            const QString name = line.section(u' ', 0, 0, QString::SectionSkipEmpty).trimmed();
            if (spelling.match(name).hasMatch() &&
                !QStringList{QStringLiteral("root"), QStringLiteral("ftp"), QStringLiteral("anonymous")}
                     .contains(name.toLower())) {
                login = name;
                break;
            }
        }
        if (login.isEmpty())
            QSKIP("/etc/ftpusers is missing or names no login besides root");
    }
    Site site;
    QString why;
    QVERIFY2(site.make(&why), qPrintable(why));
    if (command == QStringLiteral("password")) {
        QFile file(site.logins);
        QVERIFY(file.open(QIODevice::Append));
        file.write(login.toUtf8() + ":$6$salz$hash:1:1::" + QFile::encodeName(site.dropbox) + '/' +
                   login.toUtf8() + ":/usr/sbin/nologin\n");
    }
    const auto before = snapshot(site.roots());
    QStringList env;
    if (!locale.isEmpty())
        env << QStringLiteral("LC_ALL=") + locale;

    const Run r =
        site.command({command, login, site.path(QStringLiteral("h")), QStringLiteral("--password-stdin")},
                     kPassword.toUtf8() + '\n', env);

    QVERIFY2(r.exitCode != 0, qPrintable(r.output));
    QVERIFY2(r.output.startsWith(QStringLiteral("upload-customer: ")) &&
                 r.output.contains(QStringLiteral("Login \"") + login + u'"'),
             qPrintable(r.output));
    const QString changed = changes(before, snapshot(site.roots()));
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
}

// Installed before the FTP server: the login file's folder is not there yet. The command says
// what to do first, and writes nothing.
void TestCustomerCommand::serverNotSetUpYet() {
    Site site;
    QString why;
    QVERIFY2(site.make(&why), qPrintable(why));
    const QString missing = site.home + QStringLiteral("/proftpd");
    QFile conf(site.home + QStringLiteral("/customers.conf"));
    QVERIFY(conf.open(QIODevice::ReadOnly));
    const QByteArray text = conf.readAll().replace(QFile::encodeName(site.logins),
                                                   QFile::encodeName(missing) + "/quelmark-upload.passwd");
    conf.close();
    QVERIFY(writeAll(conf.fileName(), text));
    const auto before = snapshot(site.roots());
    const Run r = site.command({QStringLiteral("add"), QStringLiteral("kunde2"),
                                site.path(QStringLiteral("k2")), QStringLiteral("--password-stdin")},
                               kPassword.toUtf8() + '\n');
    QVERIFY2(r.exitCode != 0, qPrintable(r.output));
    QVERIFY2(
        r.output.startsWith(QStringLiteral("upload-customer: der Ordner ") + missing +
                            QStringLiteral(" der Login-Datei fehlt: bitte zuerst den FTP-Server einrichten")),
        qPrintable(r.output));
    const QString changed = changes(before, snapshot(site.roots()));
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
}

// A login such as "ftp" that an older version made can still be removed.
void TestCustomerCommand::reservedLoginOfOlderVersionRemoved() {
    Site site;
    QString why;
    QVERIFY2(site.make(&why), qPrintable(why));
    QFile file(site.logins);
    QVERIFY(file.open(QIODevice::Append));
    file.write("ftp:$6$salz$hash:1:1::" + QFile::encodeName(site.dropbox) + "/ftp:/usr/sbin/nologin\n");
    file.close();
    const Run r = site.command({QStringLiteral("remove"), QStringLiteral("ftp")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    QCOMPARE(site.loginLine(QStringLiteral("ftp")), QString());
    QVERIFY(!site.loginLine(kCustomer).isEmpty());
}

void TestCustomerCommand::purgedCustomerFolder_data() {
    QTest::addColumn<bool>("link"); // the customer's folder is a link to "anderswo"
    QTest::newRow("a link to a folder elsewhere") << true;
    QTest::newRow("a folder holding a link to a folder elsewhere") << false;
}

// remove --purge takes the customer's folder away, never what a link in its place or in it
// points to, and says what it removed.
void TestCustomerCommand::purgedCustomerFolder() {
    QFETCH(bool, link);
    Site site;
    QString why;
    QVERIFY2(site.make(&why), qPrintable(why));
    const QString elsewhere = site.path(QStringLiteral("anderswo"));
    const QString customerFolder = site.dropbox + u'/' + kCustomer;
    QVERIFY2(site.build({QStringLiteral("dir anderswo root 755"),
                         QStringLiteral("file anderswo/fremd.zip root 644 Daten eines anderen"),
                         QStringLiteral("dir anderswo/sub root 755"),
                         QStringLiteral("file anderswo/sub/b.txt root 600 bleibt")},
                        &why),
             qPrintable(why));
    if (link) {
        QVERIFY(QDir().rmdir(customerFolder));
        QVERIFY(QFile::link(elsewhere, customerFolder));
    } else {
        QVERIFY(writeAll(customerFolder + QStringLiteral("/upload.zip"), "hochgeladen"));
        QVERIFY(QFile::link(elsewhere, customerFolder + QStringLiteral("/verweis")));
    }
    const auto before = snapshot({elsewhere});

    const Run r = site.command({QStringLiteral("remove"), kCustomer, QStringLiteral("--purge")});

    QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    struct stat st {};
    QVERIFY(!lstatOf(customerFolder, &st));
    const QString changed = changes(before, snapshot({elsewhere}));
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
    QCOMPARE(site.loginLine(kCustomer), QString());
    const QString folderGone = QStringLiteral("Ordner ") + customerFolder + QStringLiteral(" gelöscht.");
    if (link) {
        QVERIFY2(
            r.output.contains(QStringLiteral("Verweis ") + customerFolder + QStringLiteral(" entfernt")) &&
                r.output.contains(elsewhere) && !r.output.contains(folderGone),
            qPrintable(r.output));
    } else {
        QVERIFY2(r.output.contains(folderGone), qPrintable(r.output));
    }
}

void TestCustomerCommand::noSecretOnCommandLine_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("fromStdin"); // else a new random password
    QTest::newRow("add, password on standard input") << QStringLiteral("add") << true;
    QTest::newRow("add, random password") << QStringLiteral("add") << false;
    QTest::newRow("password, random password") << QStringLiteral("password") << false;
    QTest::newRow("password, on standard input") << QStringLiteral("password") << true;
}

// Every program the command starts is recorded with its arguments (what /proc/PID/cmdline
// shows every local user) and then run: neither the password nor its hash is among them.
void TestCustomerCommand::noSecretOnCommandLine() {
    QFETCH(QString, command);
    QFETCH(bool, fromStdin);
    Site site;
    QString why;
    QVERIFY2(site.make(&why), qPrintable(why));
    // A folder on PATH in which each program's name leads to the recorder; PATH holds
    // nothing else, so no program escapes it.
    const QString bin = site.path(QStringLiteral("bin"));
    const QString log = site.path(QStringLiteral("commands.log"));
    const QString recorder = bin + QStringLiteral("/.record");
    const QString realPath = QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(writeAll(recorder, "#!/bin/sh\n"
                               "printf '%s\\n' \"${0##*/} $*\" >>\"$QM_COMMAND_LOG\"\n"
                               "PATH=$QM_REAL_PATH\n"
                               "export PATH\n"
                               "exec \"${0##*/}\" \"$@\"\n"));
    QVERIFY(QFile::setPermissions(recorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (const QString& folder : realPath.split(u':')) {
        for (const QFileInfo& program : QDir(folder).entryInfoList(QDir::Files | QDir::Executable)) {
            if (!QFileInfo::exists(bin + u'/' + program.fileName()))
                QVERIFY(QFile::link(recorder, bin + u'/' + program.fileName()));
        }
    }
    const QString login = command == QStringLiteral("add") ? QStringLiteral("10002") : kCustomer;
    QStringList args{command, login, site.path(QStringLiteral("h"))};
    if (fromStdin)
        args << QStringLiteral("--password-stdin");

    const Run r = site.command(args, fromStdin ? kPassword.toUtf8() + '\n' : QByteArray(),
                               {QStringLiteral("PATH=") + bin, QStringLiteral("QM_REAL_PATH=") + realPath,
                                QStringLiteral("QM_COMMAND_LOG=") + log});

    QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    const QString recorded = QString::fromUtf8(readAll(log));
    // The recorder saw the command's work (else it would prove nothing).
    static const QRegularExpression awk(QStringLiteral("^awk "), QRegularExpression::MultilineOption);
    static const QRegularExpression passwd(QStringLiteral("^openssl passwd "),
                                           QRegularExpression::MultilineOption);
    QVERIFY2(recorded.contains(awk) && recorded.contains(passwd), qPrintable(recorded));
    QString password;
    for (const QString& line :
         QString::fromUtf8(readAll(site.path(QStringLiteral("h/QuelmarkUpload.ini")))).split(u'\n')) {
        if (line.startsWith(QStringLiteral("password=")))
            password = line.mid(9);
    }
    QVERIFY(password.size() >= 20);
    if (fromStdin)
        QCOMPARE(password, kPassword);
    const QString hash = site.loginLine(login).section(u':', 1, 1);
    QVERIFY2(hashOf(hash, password), qPrintable(hash));
    QVERIFY2(!recorded.contains(password), qPrintable(recorded));
    // Not the hash, nor its digest alone.
    QVERIFY2(!recorded.contains(hash.section(u'$', 3)), qPrintable(recorded));
}

QTEST_GUILESS_MAIN(TestCustomerCommand)
#include "tst_customer_command.moc"
