// The maker's inbox, deploy/quelmark-upload-inbox, over a server folder tree that the program's
// own transfers made through the FTP peer, beside transfers made by hand from the program's
// report code and then damaged, cut, left half-way, or never the program's at all; and a hostile
// tree (a report of 1 GB, control characters in names, links out of the root, a folder it may
// not read). The command is judged by its JSON, its table and its exit status.
#include "common/FileFacts.h"
#include "common/Text.h"
#include "net/FtpClient.h"
#include "peers/Peers.h"
#include "support/Command.h"
#include "support/QuietView.h"
#include "support/ServerTransfers.h"
#include "transfer/Naming.h"
#include "transfer/Report.h"
#include "transfer/TransferSession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using namespace qm::test;

namespace {

const QString kScript = QStringLiteral(QM_TEST_SOURCE_DIR "/../deploy/quelmark-upload-inbox");
const QString kSetpriv = QStringLiteral("/usr/bin/setpriv");

using Run = test::CommandRun;

QJsonArray itemsOf(const Run& r) {
    return QJsonDocument::fromJson(r.out).array();
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sends `t` through the FTP peer in `mode`, serving `served`, with the program's session;
// returns whether the program counted it complete.
bool sendThroughPeer(const QString& served, const QString& mode, const Transfer& t, const QString& localDir,
                     QString* why) {
    const QString local = localDir + u'/' + fileNameOf(t.values.localPath);
    if (!QDir().mkpath(served) || !writeAll(local, t.data)) {
        *why = QStringLiteral("cannot write ") + local;
        return false;
    }
    test::FtpPeer peer;
    if (!peer.start(served, mode)) {
        *why = QStringLiteral("the FTP peer did not start");
        return false;
    }
    FtpSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = peer.port;
    s.user = test::kPeerUser;
    s.password = test::kPeerPassword;
    s.tls = FtpTls::Off;
    s.stallTimeoutSeconds = 20;
    FtpClient ftp;
    QuietView view;
    TransferSession session(ftp, view);
    session.setRetryPause(std::chrono::milliseconds(10));
    try {
        session.run(s, {local, t.folder, t.base, t.values.md5, [&] { return t.reportBytes(); }});
    } catch (const Error& e) {
        *why = e.message();
    }
    return session.complete();
}

// What lies below `path` as lstat sees it, by relative path: type, mode, size, mtime and a
// file's content digest or a link's target.
void describeTree(const QString& path, const QString& rel, QMap<QString, QByteArray>* out) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    QByteArray d = QByteArray::number(st.st_mode, 8) + ' ' + QByteArray::number(qint64(st.st_size)) + ' ' +
                   QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
                   QByteArray::number(qint64(st.st_mtim.tv_nsec));
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 24))
        d += ' ' + md5Of(readAll(path)).toLatin1();
    out->insert(rel, d);
    if (S_ISDIR(st.st_mode)) {
        for (const QString& e :
             QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            describeTree(path + u'/' + e, rel + u'/' + e, out);
    }
}

QMap<QString, QByteArray> snapshot(const QString& root) {
    QMap<QString, QByteArray> out;
    describeTree(root, QString(), &out);
    return out;
}

// The item for `file` in `folder`, or for the folder itself when `file` is empty.
QJsonObject itemOf(const QJsonArray& items, const QString& folder, const QString& file) {
    for (const QJsonValue& v : items) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("folder")).toString() == folder &&
            o.value(QStringLiteral("data_file")).toString() == file)
            return o;
    }
    return {};
}

QString listed(const QJsonArray& items) {
    QStringList out;
    for (const QJsonValue& v : items) {
        const QJsonObject o = v.toObject();
        out << o.value(QStringLiteral("state")).toString() + u' ' +
                   o.value(QStringLiteral("folder")).toString() + u'|' +
                   o.value(QStringLiteral("data_file")).toString();
    }
    return out.join(QStringLiteral("\n"));
}

// One server's upload root in a temporary folder, with the inbox's cache beside it.
struct Site {
    QTemporaryDir dir;
    QString root() const { return dir.path() + QStringLiteral("/root"); }
    QString cache() const { return dir.path() + QStringLiteral("/cache/inbox-md5.json"); }
    QString local() const { return dir.path() + QStringLiteral("/local"); }
    // The daily check's settings: none unless a test writes them, whatever this machine has.
    QString checkConf() const { return dir.path() + QStringLiteral("/inbox.conf"); }
    Run inbox(const QStringList& args, const QByteArray& input = {}, const QStringList& before = {}) const {
        const QStringList command =
            QStringList{kScript, QStringLiteral("--root"), root(), QStringLiteral("--cache"), cache()} + args;
        const QStringList env{QStringLiteral("QUELMARK_UPLOAD_INBOX=") + checkConf()};
        if (before.isEmpty())
            return test::runCommand(QStringLiteral(QM_PYTHON3), command, input, env);
        return test::runCommand(before[0], before.mid(1) + QStringList{QStringLiteral(QM_PYTHON3)} + command,
                                input, env);
    }
    bool make() const { return dir.isValid() && QDir().mkpath(root()) && QDir().mkpath(local()); }
};

// The counters that --verbose reports: MD5s computed and taken from the cache.
QPair<int, int> md5Counters(const Run& r) {
    static const QRegularExpression counters(
        QStringLiteral("MD5 berechnet: (\\d+) .*aus dem Zwischenspeicher: (\\d+)"));
    const QRegularExpressionMatch m = counters.match(QString::fromUtf8(r.err));
    return m.hasMatch() ? qMakePair(m.captured(1).toInt(), m.captured(2).toInt()) : qMakePair(-1, -1);
}

} // namespace

class TestInbox : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void states_data();
    void states();
    void nothingElseListed();
    void listingChangesNothing();
    void narrowed_data();
    void narrowed();
    void table();
    void settingsFile_data();
    void settingsFile();
    void checkJournal();
    void checkSettings_data();
    void checkSettings();
    void hostileTree();
    void md5Cache();
    void removeGivenUp_data();
    void removeGivenUp();
    void thousandTransfers();

private:
    // Builds the server tree of states_data in `site`; the rows name what lies there.
    bool buildTree(Site& site, QString* why);

    Site m_site;
    Run m_listing; // --json of m_site
    QMap<QString, QByteArray> m_before;
    // Row name -> folder and data file of the thing that row expects.
    QMap<QString, QPair<QString, QString>> m_where;
};

bool TestInbox::buildTree(Site& site, QString* why) {
    const QString root = site.root();
    const QString a = root + QStringLiteral("/10001");
    const QString b = root + QStringLiteral("/10002");
    const auto where = [&](const char* row, const Transfer& t, const QString& login,
                           const QString& file = {}) {
        m_where.insert(QString::fromUtf8(row), {(login.isEmpty() ? QString() : login + u'/') + t.folder,
                                                file.isEmpty() ? t.base : file});
    };
    // Real transfers through the FTP peer, one peer per login, as the server locks each into
    // its folder; and one into the root itself, as with one login for all.
    const Transfer ok =
        transferOf(QStringLiteral("10001"), QStringLiteral("Müller & Söhne"), QStringLiteral("09-00-01"),
                   QStringLiteral("C:\\Daten\\daten.zip"), someBytes(150000, 1));
    if (!sendThroughPeer(a, QStringLiteral("hash"), ok, site.local(), why))
        return false;
    where("sent and checked", ok, QStringLiteral("10001"));
    // The server names another MD5 for the first copy: the program sends a second beside it.
    const Transfer twice =
        transferOf(QStringLiteral("10001"), QStringLiteral("Müller & Söhne"), QStringLiteral("09-10-00"),
                   QStringLiteral("C:\\Daten\\bilder.zip"), someBytes(90000, 2));
    if (!sendThroughPeer(a, QStringLiteral("hash,wrong-digests=1"), twice, site.local(), why))
        return false;
    where("second copy, checked", twice, QStringLiteral("10001"), SecondCopyName(twice.base));
    where("first copy beside a second", twice, QStringLiteral("10001"));
    // The server keeps a part only: the program fails the transfer, the report stays "uploading".
    const char* cuts[] = {"cut, growing", "cut, resting an hour", "cut, resting two days"};
    for (int i = 0; i < 3; ++i) {
        const Transfer cut = transferOf(QStringLiteral("10002"), QStringLiteral("Groß.Handel"),
                                        QStringLiteral("10-00-0%1").arg(i),
                                        QStringLiteral("C:\\p%1.zip").arg(i), someBytes(200000, 10 + i));
        QString failure;
        if (sendThroughPeer(b, QStringLiteral("store-only=60000"), cut, site.local(), &failure)) {
            *why = QStringLiteral("a cut transfer counted complete");
            return false;
        }
        where(cuts[i], cut, QStringLiteral("10002"));
        const qint64 back = i == 0 ? 0 : i == 1 ? 3600 : 2 * 86400;
        const QString folder = b + u'/' + cut.folder + u'/';
        if (back &&
            (!setBack(folder + cut.base, back) || !setBack(folder + uploadingReportName(cut.base), back))) {
            *why = QStringLiteral("cannot set a time back");
            return false;
        }
    }
    const Transfer shared = transferOf(QString(), QStringLiteral("Ohne Login"), QStringLiteral("11-00-00"),
                                       QStringLiteral("/home/k/bericht.pdf"), someBytes(5000, 3));
    if (!sendThroughPeer(root, QStringLiteral("normal"), shared, site.local(), why))
        return false;
    where("sent without a login folder", shared, QString());

    // By hand, with the program's report, then changed.
    const QDate day = QDate::currentDate().addDays(-3);
    const auto hand = [&](const char* row, const char* timestamp, int seed, bool complete = true,
                          const QString& localPath = QStringLiteral("C:\\x.zip")) {
        const Transfer t = transferOf(QStringLiteral("10001"), QStringLiteral("Müller & Söhne"),
                                      QString::fromLatin1(timestamp), localPath, someBytes(4000, seed), day);
        where(row, t, QStringLiteral("10001"));
        return writeTransfer(a, t, complete) ? t : Transfer();
    };
    const QString old =
        a + u'/' + RemoteFolder(day, QStringLiteral("10001"), QStringLiteral("Müller & Söhne"));
    const Transfer changed = hand("a byte changed", "08-00-01", 20);
    QByteArray bytes = changed.data;
    bytes[100] = char(bytes[100] ^ 1);
    const Transfer cutShort = hand("cut short", "08-00-02", 21);
    const Transfer longer = hand("longer", "08-00-03", 22);
    const Transfer moved = hand("moved into another folder", "08-00-04", 23);
    const Transfer stale = hand("uploading, data complete, resting two days", "08-00-05", 24, false);
    const Transfer noData = hand("uploading, no data yet", "08-00-06", 25, false);
    const Transfer reportOnly = hand("report without data", "08-00-07", 26);
    const Transfer dataOnly = hand("data without report", "08-00-08", 27);
    // A data file whose own name ends as a report's does.
    if (hand("a data file named like a report", "08-00-10", 28, true, QStringLiteral("C:\\NOTIZ.TXT"))
            .base.isEmpty())
        return false;
    if (changed.base.isEmpty() || cutShort.base.isEmpty() || longer.base.isEmpty() || moved.base.isEmpty() ||
        stale.base.isEmpty() || noData.base.isEmpty() || reportOnly.base.isEmpty() ||
        dataOnly.base.isEmpty()) {
        *why = QStringLiteral("cannot write the transfers made by hand");
        return false;
    }
    const QString movedTo =
        a + QStringLiteral("/") + RemoteFolder(day, QStringLiteral("10001"), QStringLiteral("Anderer"));
    m_where[QStringLiteral("moved into another folder")].first =
        QStringLiteral("10001/") + QFileInfo(movedTo).fileName();
    m_where[QStringLiteral("report without data")].second = finishedReportName(reportOnly.base);
    const bool done =
        writeAll(old + u'/' + changed.base, bytes) &&
        writeAll(old + u'/' + cutShort.base, cutShort.data.left(1000)) &&
        writeAll(old + u'/' + longer.base, longer.data + "x") && QDir().mkpath(movedTo) &&
        QFile::rename(old + u'/' + moved.base, movedTo + u'/' + moved.base) &&
        QFile::rename(old + u'/' + finishedReportName(moved.base),
                      movedTo + u'/' + finishedReportName(moved.base)) &&
        setBack(old + u'/' + stale.base, 2 * 86400) &&
        setBack(old + u'/' + uploadingReportName(stale.base), 2 * 86400) &&
        QFile::remove(old + u'/' + noData.base) && QFile::remove(old + u'/' + reportOnly.base) &&
        QFile::remove(old + u'/' + finishedReportName(dataOnly.base)) &&
        // Foreign: a program planted, a folder in the transfer's, a file and a folder whose
        // names the program never makes, a report that is none.
        writeAll(old + QStringLiteral("/setup.exe"), "MZ") && QDir().mkpath(old + QStringLiteral("/unter")) &&
        QDir().mkpath(a + QStringLiteral("/Neuer Ordner")) &&
        writeAll(root + QStringLiteral("/liesmich.txt"), "x") &&
        writeAll(old + u'/' +
                     finishedReportName(QStringLiteral("08-00-09 ") + md5Of("y") + QStringLiteral(" y.zip")),
                 "kein Bericht") &&
        writeAll(old + QStringLiteral("/08-00-09 ") + md5Of("y") + QStringLiteral(" y.zip"), "y");
    m_where.insert(QStringLiteral("a program planted"),
                   {QStringLiteral("10001/") + QFileInfo(old).fileName(), QStringLiteral("setup.exe")});
    m_where.insert(
        QStringLiteral("a folder in a transfer's folder"),
        {QStringLiteral("10001/") + QFileInfo(old).fileName() + QStringLiteral("/unter"), QString()});
    m_where.insert(QStringLiteral("a folder name the program never makes"),
                   {QStringLiteral("10001/Neuer Ordner"), QString()});
    m_where.insert(QStringLiteral("a file in the root"),
                   {QStringLiteral("."), QStringLiteral("liesmich.txt")});
    m_where.insert(QStringLiteral("a report that is none"),
                   {QStringLiteral("10001/") + QFileInfo(old).fileName(),
                    QStringLiteral("08-00-09 ") + md5Of("y") + QStringLiteral(" y.zip")});
    if (!done)
        *why = QStringLiteral("cannot change the transfers made by hand");
    return done;
}

void TestInbox::initTestCase() {
    if (!QFileInfo(QStringLiteral(QM_PYTHON3)).isExecutable())
        QSKIP("python3 is missing");
    QVERIFY(m_site.make());
    QString why;
    QVERIFY2(buildTree(m_site, &why), qPrintable(why));
    m_before = snapshot(m_site.root());
    m_listing = m_site.inbox({QStringLiteral("--json")});
    QVERIFY2(!itemsOf(m_listing).isEmpty(), m_listing.out + m_listing.err);
}

void TestInbox::states_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("problem"); // a part of the German sentence; empty for checked
    QTest::addColumn<bool>("customer");   // customer number and name read from the report
    const struct {
        const char* row;
        const char* state;
        const char* problem;
        bool customer;
    } rows[] = {
        {"sent and checked", "checked", "", true},
        {"second copy, checked", "checked", "", true},
        {"first copy beside a second", "given_up", "Erste Kopie", true},
        {"sent without a login folder", "checked", "", true},
        {"a data file named like a report", "checked", "", true},
        {"cut, growing", "in_progress", "Wird übertragen: 60.000 Bytes von 200.000 Bytes", true},
        {"cut, resting an hour", "in_progress", "Unterbrochen: seit 60 Minuten unverändert", true},
        {"cut, resting two days", "given_up", "Seit 2 Tagen unverändert, 60.000 Bytes von 200.000 Bytes",
         true},
        {"a byte changed", "damaged", "MD5-Prüfsumme der Datendatei", true},
        {"cut short", "damaged", "1.000 Bytes, der Bericht nennt 4.000 Bytes (abgeschnitten)", true},
        {"longer", "damaged", "(zu lang)", true},
        {"moved into another folder", "damaged", "der Bericht nennt den Ordner", true},
        {"uploading, data complete, resting two days", "given_up", "nur der Bericht wurde nicht umbenannt",
         true},
        {"uploading, no data yet", "in_progress", "0 Bytes von 4.000 Bytes", true},
        {"report without data", "foreign", "Bericht ohne Datendatei", false},
        {"data without report", "foreign", "Datendatei ohne Bericht", false},
        {"a program planted", "foreign", "Namen das Programm nicht vergibt", false},
        {"a folder in a transfer's folder", "foreign", "Ordner, den das Programm nicht anlegt", false},
        {"a folder name the program never makes", "foreign", "Ordner, den das Programm nicht anlegt", false},
        {"a file in the root", "foreign", "weder Login noch Übertragung", false},
        {"a report that is none", "foreign", "ist keiner des Programms", false},
    };
    for (const auto& r : rows)
        QTest::newRow(r.row) << QString::fromUtf8(r.state) << QString::fromUtf8(r.problem) << r.customer;
}

// Each transfer of the tree in the state its row names, with the report's facts.
void TestInbox::states() {
    QFETCH(QString, state);
    QFETCH(QString, problem);
    QFETCH(bool, customer);
    const auto [folder, file] = m_where.value(QString::fromUtf8(QTest::currentDataTag()));
    const QJsonObject o = itemOf(itemsOf(m_listing), folder, file);
    QVERIFY2(!o.isEmpty(), qPrintable(folder + u'|' + file + u'\n' + listed(itemsOf(m_listing))));
    QCOMPARE(o.value(QStringLiteral("state")).toString(), state);
    const QString sentence = o.value(QStringLiteral("problem")).toString();
    if (problem.isEmpty())
        QVERIFY(o.value(QStringLiteral("problem")).isNull());
    else
        QVERIFY2(sentence.contains(problem), qPrintable(sentence));
    const QString login = folder.section(u'/', 0, 0);
    if (login.startsWith(QStringLiteral("100")))
        QCOMPARE(o.value(QStringLiteral("login")).toString(), login);
    else
        QVERIFY(o.value(QStringLiteral("login")).isNull());
    if (customer) {
        QVERIFY(!o.value(QStringLiteral("customer_name")).toString().isEmpty());
        QVERIFY(o.value(QStringLiteral("started")).toString().contains(file.left(8).replace(u'-', u':')));
        QVERIFY(o.value(QStringLiteral("expected_size")).toDouble() > 0);
    }
    if (state == QStringLiteral("checked")) {
        QCOMPARE(o.value(QStringLiteral("size")), o.value(QStringLiteral("expected_size")));
        QCOMPARE(o.value(QStringLiteral("md5")), o.value(QStringLiteral("expected_md5")));
    }
}

// The rows above and nothing else; a damaged transfer among them makes the exit status 1.
void TestInbox::nothingElseListed() {
    QSet<QString> expected;
    for (const auto& [folder, file] : m_where)
        expected << folder + u'|' + file;
    QSet<QString> found;
    for (const QJsonValue& v : itemsOf(m_listing))
        found << v[QStringLiteral("folder")].toString() + u'|' + v[QStringLiteral("data_file")].toString();
    QCOMPARE(found, expected);
    QCOMPARE(itemsOf(m_listing).size(), expected.size());
    QCOMPARE(m_listing.exitCode, 1);
    QVERIFY2(m_listing.err.isEmpty(), m_listing.err);
    // Newest first: the real transfers of today before those of three days ago.
    QStringList started;
    for (const QJsonValue& v : itemsOf(m_listing)) {
        if (!v[QStringLiteral("started")].isNull())
            started << v[QStringLiteral("started")].toString();
    }
    QStringList sorted = started;
    std::sort(sorted.begin(), sorted.end(), std::greater<QString>());
    QCOMPARE(started, sorted);
}

// Not a byte, a time or a name of the tree changed by the listings (the cache lies outside).
void TestInbox::listingChangesNothing() {
    QCOMPARE(m_site.inbox({}).exitCode, 1);
    const auto after = snapshot(m_site.root());
    QCOMPARE(after.keys(), m_before.keys());
    for (auto it = m_before.begin(); it != m_before.end(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
}

void TestInbox::narrowed_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("rows"); // the rows of states_data listed
    QTest::addColumn<int>("exitCode");
    QTest::newRow("in progress") << QStringList{QStringLiteral("--state"), QStringLiteral("in_progress")}
                                 << QStringList{QStringLiteral("cut, growing"),
                                                QStringLiteral("cut, resting an hour"),
                                                QStringLiteral("uploading, no data yet")}
                                 << 0;
    QTest::newRow("damaged or given up, two options")
        << QStringList{QStringLiteral("--state"), QStringLiteral("damaged"), QStringLiteral("--state"),
                       QStringLiteral("given_up")}
        << QStringList{QStringLiteral("a byte changed"),
                       QStringLiteral("cut short"),
                       QStringLiteral("longer"),
                       QStringLiteral("moved into another folder"),
                       QStringLiteral("first copy beside a second"),
                       QStringLiteral("cut, resting two days"),
                       QStringLiteral("uploading, data complete, resting two days")}
        << 1;
    QTest::newRow("a customer's login, checked")
        << QStringList{QStringLiteral("--customer"), QStringLiteral("10001"),
                       QStringLiteral("--state=checked")}
        << QStringList{QStringLiteral("sent and checked"), QStringLiteral("second copy, checked"),
                       QStringLiteral("a data file named like a report")}
        << 0;
    QTest::newRow("a part of a customer's name")
        << QStringList{QStringLiteral("--customer"), QStringLiteral("GROSS.handel")}
        << QStringList{QStringLiteral("cut, growing"), QStringLiteral("cut, resting an hour"),
                       QStringLiteral("cut, resting two days")}
        << 0;
    QTest::newRow("since today, without a login")
        << QStringList{QStringLiteral("--since"), QDate::currentDate().toString(Qt::ISODate),
                       QStringLiteral("--customer"), QStringLiteral("ohne login")}
        << QStringList{QStringLiteral("sent without a login folder")} << 0;
    QTest::newRow("an unknown state")
        << QStringList{QStringLiteral("--state"), QStringLiteral("fertig")} << QStringList() << 2;
}

void TestInbox::narrowed() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, rows);
    QFETCH(int, exitCode);
    const Run r = m_site.inbox(QStringList{QStringLiteral("--json")} + args);
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode == 2) {
        QVERIFY2(r.err.contains("unbekannter Zustand"), r.err);
        return;
    }
    QSet<QString> expected;
    for (const QString& row : rows)
        expected << m_where.value(row).first + u'|' + m_where.value(row).second;
    QSet<QString> found;
    for (const QJsonValue& v : itemsOf(r))
        found << v[QStringLiteral("folder")].toString() + u'|' + v[QStringLiteral("data_file")].toString();
    QCOMPARE(found, expected);
}

// The German table names every state and the problems, in lines of their own.
void TestInbox::table() {
    const Run r = m_site.inbox({});
    const QString text = QString::fromUtf8(r.out);
    for (const char* word : {"Zustand", "geprüft", "beschädigt", "läuft", "aufgegeben", "fremd",
                             "Müller & Söhne", "Groß.Handel", "Datendatei ohne Bericht"})
        QVERIFY2(text.contains(QString::fromUtf8(word)), word);
    QVERIFY(text.contains(QStringLiteral("4 geprüft, 4 beschädigt, 3 läuft, 3 aufgegeben, 7 fremd")));
}

void TestInbox::settingsFile_data() {
    QTest::addColumn<QByteArray>("conf"); // "@root": the tree's root; empty: no file
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("the dropbox of customers.conf")
        << QByteArray("# the customer command's file\nserver=proftpd\ndropbox=@root\naccount=ftp\n") << 1
        << QByteArray();
    QTest::newRow("no dropbox") << QByteArray("server=proftpd\n") << 2
                                << QByteArray("dropbox fehlt oder ist kein absoluter Pfad");
    QTest::newRow("a relative dropbox")
        << QByteArray("dropbox=srv\n") << 2 << QByteArray("dropbox fehlt oder ist kein absoluter Pfad");
    QTest::newRow("no file") << QByteArray() << 2 << QByteArray("kann nicht gelesen werden");
}

// Without --root the root is the dropbox that the customer command's file names (the file
// from QUELMARK_UPLOAD_CUSTOMERS, as there).
void TestInbox::settingsFile() {
    QFETCH(QByteArray, conf);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("customers.conf"));
    if (!conf.isEmpty())
        QVERIFY(writeAll(file, conf.replace("@root", QFile::encodeName(m_site.root()))));
    const Run r = test::runCommand(QStringLiteral(QM_PYTHON3),
                                   {kScript, QStringLiteral("--json"), QStringLiteral("--cache"),
                                    dir.filePath(QStringLiteral("md5.json"))},
                                   {},
                                   {QStringLiteral("QUELMARK_UPLOAD_CUSTOMERS=") + file,
                                    QStringLiteral("QUELMARK_UPLOAD_INBOX=") + m_site.checkConf()});
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode == 1)
        QCOMPARE(itemsOf(r).size(), itemsOf(m_listing).size());
    else
        QVERIFY2(r.err.startsWith("quelmark-upload-inbox: ") && r.err.contains(message), r.err);
}

// The daily check names each damaged and given-up transfer on a line of its own; where its
// output is the journal's stream (as systemd names it in JOURNAL_STREAM), damaged ones carry
// an error's priority and given-up ones a warning's, and nowhere else.
void TestInbox::checkJournal() {
    // Standard output named as the journal's stream, as systemd names it for a service.
    const QStringList asJournal{
        QStringLiteral(QM_PYTHON3), QStringLiteral("-c"),
        QStringLiteral("import os, sys; st = os.fstat(1); "
                       "os.environ['JOURNAL_STREAM'] = '%d:%d' % (st.st_dev, st.st_ino); "
                       "os.execv(sys.argv[1], sys.argv[1:])")};
    int damaged = 0, givenUp = 0;
    for (const QJsonValue& v : itemsOf(m_listing)) {
        damaged += v.toObject().value(QStringLiteral("state")).toString() == QStringLiteral("damaged");
        givenUp += v.toObject().value(QStringLiteral("state")).toString() == QStringLiteral("given_up");
    }
    QVERIFY(damaged > 0 && givenUp > 0);
    for (const bool journal : {false, true}) {
        const Run r = m_site.inbox({QStringLiteral("--check")}, {}, journal ? asJournal : QStringList());
        QCOMPARE(r.exitCode, 1);
        const QStringList lines = QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts);
        const QString error = journal ? QStringLiteral("<3>") : QString();
        const QString warning = journal ? QStringLiteral("<4>") : QString();
        QCOMPARE(lines
                     .filter(QRegularExpression(u'^' + QRegularExpression::escape(error) +
                                                QStringLiteral("beschädigt: ")))
                     .size(),
                 damaged);
        QCOMPARE(lines
                     .filter(QRegularExpression(u'^' + QRegularExpression::escape(warning) +
                                                QStringLiteral("aufgegeben: ")))
                     .size(),
                 givenUp);
        QCOMPARE(lines.size(), damaged + givenUp + 1);
        QCOMPARE(lines.last(),
                 QStringLiteral("Tägliche Prüfung: %1 Übertragungen, %2 beschädigt, %3 aufgegeben.")
                     .arg(itemsOf(m_listing).size())
                     .arg(damaged)
                     .arg(givenUp));
    }
}

void TestInbox::checkSettings_data() {
    QTest::addColumn<QByteArray>("conf"); // "@mailer": a mail program that refuses the mail
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("a misspelt key")
        << QByteArray("suport=support@quelmark.example\n") << 2
        << QByteArray("Zeile 1: unbekannter Schl\xc3\xbcssel \xe2\x80\x9esuport\xe2\x80\x9c");
    QTest::newRow("two addresses") << QByteArray("support=a@quelmark.example, b@quelmark.example\n") << 2
                                   << QByteArray("support ist keine Mail-Adresse");
    QTest::newRow("a relative mail program")
        << QByteArray("sendmail=sendmail\n") << 2 << QByteArray("sendmail muss ein absoluter Pfad sein");
    QTest::newRow("hours that are no number")
        << QByteArray("given_up_hours=einen Tag\n") << 2 << QByteArray("given_up_hours ist keine Zahl ab 0");
    QTest::newRow("a mail program that refuses")
        << QByteArray("support=support@quelmark.example\nsendmail=@mailer\n") << 4
        << QByteArray("die Mail an support@quelmark.example lie\xc3\x9f sich nicht senden: @mailer meldet 75 "
                      "Warteschlange voll");
}

// The daily check's settings (inbox.conf): a key it does not know, or a value it cannot use,
// ends it with the reason before anything is read; a mail the mail program refuses is exit 4.
void TestInbox::checkSettings() {
    QFETCH(QByteArray, conf);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    QTemporaryDir dir;
    const QByteArray mailer = QFile::encodeName(dir.filePath(QStringLiteral("sendmail")));
    QVERIFY(writeAll(QString::fromLocal8Bit(mailer),
                     "#!/bin/sh\ncat >/dev/null\necho Warteschlange voll >&2\nexit 75\n"));
    QVERIFY(QFile::setPermissions(QString::fromLocal8Bit(mailer), QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(writeAll(m_site.checkConf(), conf.replace("@mailer", mailer)));
    const auto removed = qScopeGuard([&] { QFile::remove(m_site.checkConf()); });
    const Run r = m_site.inbox({QStringLiteral("--check")});
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.startsWith("quelmark-upload-inbox: ") &&
                 r.err.contains(message.replace("@mailer", mailer)),
             r.err);
}

// A 1 GB report (read at its head only), control characters and bytes that are no UTF-8 in
// names (escaped, never raw), links out of the root (listed as links, never followed, their
// targets never read), a folder it may not read (a German message, the rest listed).
void TestInbox::hostileTree() {
    Site site;
    QVERIFY(site.make());
    const QString root = site.root();
    const QString a = root + QStringLiteral("/10001");
    const QString outside = site.dir.path() + QStringLiteral("/draussen");
    // Outside the root: a complete transfer of the program's, which a followed link would list.
    const Transfer away =
        transferOf(QStringLiteral("9"), QStringLiteral("Draußen"), QStringLiteral("07-00-00"),
                   QStringLiteral("C:\\weg.zip"), someBytes(3000, 40));
    QVERIFY(writeTransfer(outside, away));
    const QString awayFolder = outside + u'/' + away.folder;
    // A report of 1 GB whose head is the program's, and one that is nothing but zeros.
    const Transfer big =
        transferOf(QStringLiteral("10001"), QStringLiteral("Groß"), QStringLiteral("12-00-00"),
                   QStringLiteral("C:\\gross.zip"), someBytes(2000, 41));
    const Transfer zeros =
        transferOf(QStringLiteral("10001"), QStringLiteral("Groß"), QStringLiteral("12-00-01"),
                   QStringLiteral("C:\\null.zip"), someBytes(2000, 42));
    // A name with an escape sequence, which the program would send as it is.
    const Transfer escape =
        transferOf(QStringLiteral("10001"), QStringLiteral("Groß"), QStringLiteral("12-00-02"),
                   QStringLiteral("C:\\a\x1b[2Jb\x07.zip"), someBytes(2000, 43));
    const Transfer locked =
        transferOf(QStringLiteral("10001"), QStringLiteral("Zu"), QStringLiteral("12-00-03"),
                   QStringLiteral("C:\\zu.zip"), someBytes(2000, 44));
    // And one whose data file it may not read.
    const Transfer shut =
        transferOf(QStringLiteral("10001"), QStringLiteral("Groß"), QStringLiteral("12-00-06"),
                   QStringLiteral("C:\\zu.zip"), someBytes(2000, 45));
    QVERIFY(writeTransfer(a, big) && writeTransfer(a, zeros) && writeTransfer(a, escape) &&
            writeTransfer(a, locked) && writeTransfer(a, shut));
    const QString folder = a + u'/' + big.folder;
    const qint64 gigabyte = qint64(1) << 30;
    QVERIFY(QFile::resize(folder + u'/' + finishedReportName(big.base), gigabyte));
    QVERIFY(writeAll(folder + u'/' + finishedReportName(zeros.base), QByteArray()) &&
            QFile::resize(folder + u'/' + finishedReportName(zeros.base), gigabyte));
    // Links: a login folder and a transfer folder to the transfer outside, a data file and a
    // report to its files.
    QVERIFY(QFile::link(outside, root + QStringLiteral("/10003")));
    QVERIFY(QFile::link(awayFolder, a + u'/' + away.folder));
    const Transfer linked = transferOf(QStringLiteral("10001"), QStringLiteral("Groß"),
                                       QStringLiteral("12-00-04"), QStringLiteral("C:\\weg.zip"), away.data);
    QVERIFY(QFile::link(awayFolder + u'/' + away.base, folder + u'/' + linked.base));
    QVERIFY(writeAll(folder + u'/' + finishedReportName(linked.base), linked.reportBytes()));
    const Transfer linkedReport =
        transferOf(QStringLiteral("10001"), QStringLiteral("Groß"), QStringLiteral("12-00-05"),
                   QStringLiteral("C:\\w.zip"), away.data);
    QVERIFY(writeAll(folder + u'/' + linkedReport.base, linkedReport.data));
    QVERIFY(QFile::link(awayFolder + u'/' + finishedReportName(away.base),
                        folder + u'/' + finishedReportName(linkedReport.base)));
    // A folder whose name holds control characters and a byte that is no UTF-8, and the folder
    // it may not read; both undone by hand, which QTemporaryDir cannot.
    const QByteArray oddName = QFile::encodeName(a) + QByteArray("/2026-01-01 \x1b]0;x\x07\xff");
    const QByteArray lockedFolder = QFile::encodeName(a + u'/' + locked.folder);
    const auto undo = qScopeGuard([&] {
        ::rmdir(oddName.constData());
        ::chmod(lockedFolder.constData(), 0755);
    });
    QVERIFY(::mkdir(oddName.constData(), 0755) == 0);
    QVERIFY(::chmod(lockedFolder.constData(), 0) == 0);
    QVERIFY(QFile::setPermissions(folder + u'/' + shut.base, QFile::Permissions()));
    // Root reads every folder; without the capabilities that let it, it is bound by modes as
    // anybody else, which a server's network file system can do to root too.
    QStringList before;
    if (::geteuid() == 0) {
        if (!QFileInfo(kSetpriv).isExecutable())
            QSKIP("setpriv (util-linux) is missing, which runs root without its reading rights");
        before = QStringList{kSetpriv, QStringLiteral("--bounding-set=-dac_override,-dac_read_search"),
                             QStringLiteral("--")};
    }
    const auto beforeTree = snapshot(root);
    const auto beforeOutside = snapshot(outside);

    const Run json = site.inbox({QStringLiteral("--json"), QStringLiteral("--verbose")}, {}, before);
    const Run table = site.inbox({}, {}, before);
    const auto afterTree = snapshot(root);

    QCOMPARE(json.exitCode, 3);
    QCOMPARE(table.exitCode, 3);
    QVERIFY2(json.err.contains((QStringLiteral("„10001/") + locked.folder +
                                QStringLiteral("“ kann nicht gelesen werden: keine Berechtigung"))
                                   .toUtf8()),
             json.err);
    QVERIFY2(json.err.contains((QStringLiteral("„10001/") + shut.folder + u'/' + shut.base +
                                QStringLiteral("“ kann nicht gelesen werden: keine Berechtigung"))
                                   .toUtf8()),
             json.err);
    const QJsonArray items = itemsOf(json);
    QVERIFY(itemOf(items, QStringLiteral("10001/") + shut.folder, shut.base).isEmpty());
    const auto stateOf = [&](const QString& f, const QString& file) {
        return itemOf(items, QStringLiteral("10001/") + f, file).value(QStringLiteral("state")).toString();
    };
    QCOMPARE(stateOf(big.folder, big.base), QStringLiteral("checked"));
    QCOMPARE(stateOf(zeros.folder, zeros.base), QStringLiteral("foreign"));
    QCOMPARE(stateOf(escape.folder, escape.base), QStringLiteral("checked"));
    QCOMPARE(stateOf(big.folder, linked.base), QStringLiteral("foreign"));
    QCOMPARE(stateOf(big.folder, finishedReportName(linked.base)), QStringLiteral("foreign"));
    QCOMPARE(stateOf(big.folder, linkedReport.base), QStringLiteral("foreign"));
    QCOMPARE(stateOf(big.folder, finishedReportName(linkedReport.base)), QStringLiteral("foreign"));
    QVERIFY(
        itemOf(items, QStringLiteral("10001"), away.folder)[QStringLiteral("problem")].toString().contains(
            QStringLiteral("ihm wird nicht gefolgt")));
    QVERIFY(itemOf(items, QStringLiteral("."), QStringLiteral("10003"))[QStringLiteral("problem")]
                .toString()
                .contains(QStringLiteral("Symbolischer Verweis auf „") + outside));
    // Nothing of what lies outside was listed, nor any MD5 computed but those of the two
    // checked transfers.
    for (const QJsonValue& v : items)
        QVERIFY2(v[QStringLiteral("state")].toString() != QStringLiteral("checked") ||
                     v[QStringLiteral("folder")].toString() == QStringLiteral("10001/") + big.folder,
                 qPrintable(listed(items)));
    QCOMPARE(md5Counters(json), qMakePair(2, 0));
    QVERIFY(!readAll(site.cache()).contains(QFile::encodeName(outside)));
    // The table holds no control character but its line ends, and shows them escaped.
    for (char c : table.out)
        QVERIFY2((uchar(c) >= 0x20 && uchar(c) != 0x7f) || c == '\n', qPrintable(QString::number(uchar(c))));
    QVERIFY2(table.out.contains("a\\x1b[2Jb\\x07.zip") && table.out.contains("\\x1b]0;x\\x07\\xff"),
             table.out);
    QVERIFY(!json.out.contains('\x1b') && !json.out.contains('\x07'));
    QVERIFY(afterTree == beforeTree);
    QVERIFY(snapshot(outside) == beforeOutside);
}

// An MD5 is computed once per file: again for a file whose content or time changed, never for
// one that stayed. The cache is root's alone and written whole.
void TestInbox::md5Cache() {
    Site site;
    QVERIFY(site.make());
    QList<Transfer> ts;
    for (int i = 0; i < 4; ++i) {
        ts << transferOf(QStringLiteral("10001"), QStringLiteral("Kunde"), QStringLiteral("13-00-0%1").arg(i),
                         QStringLiteral("C:\\d%1.zip").arg(i), someBytes(3000, 50 + i));
        QVERIFY(writeTransfer(site.root() + QStringLiteral("/10001"), ts.last()));
    }
    const QString folder = site.root() + QStringLiteral("/10001/") + ts[0].folder + u'/';
    const QStringList verbose{QStringLiteral("--json"), QStringLiteral("--verbose")};

    QCOMPARE(md5Counters(site.inbox(verbose)), qMakePair(4, 0));
    QCOMPARE(md5Counters(site.inbox(verbose)), qMakePair(0, 4));
    struct stat st {};
    QVERIFY(::lstat(QFile::encodeName(site.cache()).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(st.st_uid, ::geteuid());
    QVERIFY(::lstat(QFile::encodeName(QFileInfo(site.cache()).path()).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    QCOMPARE(QDir(QFileInfo(site.cache()).path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("inbox-md5.json")});

    // A byte changed, the time set back to what it was: the size and time stay, the inode
    // does not (a new file under the name).
    QVERIFY(::lstat(QFile::encodeName(folder + ts[0].base).constData(), &st) == 0);
    QByteArray changed = ts[0].data;
    changed[7] = char(changed[7] ^ 0x40);
    const QString next = folder + QStringLiteral("neu");
    QVERIFY(writeAll(next, changed));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(next).constData(), times, 0) == 0);
    QVERIFY(::rename(QFile::encodeName(next).constData(),
                     QFile::encodeName(folder + ts[0].base).constData()) == 0);
    // The same bytes with another time.
    QVERIFY(setBack(folder + ts[1].base, 60));
    const Run r = site.inbox(verbose);
    QCOMPARE(md5Counters(r), qMakePair(2, 2));
    QCOMPARE(itemOf(itemsOf(r), QStringLiteral("10001/") + ts[0].folder, ts[0].base)[QStringLiteral("state")]
                 .toString(),
             QStringLiteral("damaged"));
    QCOMPARE(itemOf(itemsOf(r), QStringLiteral("10001/") + ts[1].folder, ts[1].base)[QStringLiteral("state")]
                 .toString(),
             QStringLiteral("checked"));
    QCOMPARE(md5Counters(site.inbox(verbose)), qMakePair(0, 4));

    // A cache that is a link is not read or written through: the MD5s are computed anew.
    const QString planted = site.dir.path() + QStringLiteral("/fremd.json");
    QVERIFY(writeAll(planted, "{}"));
    QVERIFY(QFile::remove(site.cache()) && QFile::link(planted, site.cache()));
    const Run linked = site.inbox(verbose);
    QCOMPARE(md5Counters(linked), qMakePair(4, 0));
    QVERIFY2(linked.err.contains("Zwischenspeicher"), linked.err);
    QCOMPARE(readAll(planted), QByteArray("{}"));
}

void TestInbox::removeGivenUp_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("removed");
    QTest::newRow("asked, no") << QStringList() << QByteArray("n\n") << false;
    QTest::newRow("asked, no answer") << QStringList() << QByteArray() << false;
    QTest::newRow("asked, yes") << QStringList() << QByteArray("j\n") << true;
    QTest::newRow("--yes") << QStringList{QStringLiteral("--yes")} << QByteArray() << true;
}

// Only given-up transfers older than the days given go, data and report, then their folder
// when it is empty; an in-progress one, a checked one and a younger given-up one stay.
void TestInbox::removeGivenUp() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, answer);
    QFETCH(bool, removed);
    Site site;
    QVERIFY(site.make());
    const QString at = site.root() + QStringLiteral("/10001");
    const auto make = [&](const char* ts, const QDate& day, bool complete, qint64 back) {
        const Transfer t =
            transferOf(QStringLiteral("10001"), QStringLiteral("Kunde"), QString::fromLatin1(ts),
                       QStringLiteral("C:\\x.zip"), someBytes(2000, 60), day);
        Transfer part = t;
        part.data = t.data.left(complete ? t.data.size() : 500);
        const QString folder = at + u'/' + t.folder + u'/';
        const QString report = complete ? finishedReportName(t.base) : uploadingReportName(t.base);
        return writeTransfer(at, part, complete) &&
                       (back == 0 || (setBack(folder + t.base, back) && setBack(folder + report, back)))
                   ? folder + t.base
                   : QString();
    };
    const QDate today = QDate::currentDate();
    const QString oldAlone = make("01-00-00", today.addDays(-40), false, 40 * 86400);
    const QString oldBeside = make("01-00-01", today.addDays(-20), false, 35 * 86400);
    const QString checkedBeside = make("01-00-02", today.addDays(-20), true, 35 * 86400);
    const QString young = make("01-00-03", today.addDays(-5), false, 5 * 86400);
    const QString running = make("01-00-04", today, false, 0);
    QVERIFY(!oldAlone.isEmpty() && !oldBeside.isEmpty() && !checkedBeside.isEmpty() && !young.isEmpty() &&
            !running.isEmpty());
    const auto before = snapshot(site.root());

    const Run r =
        site.inbox(QStringList{QStringLiteral("--remove-given-up"), QStringLiteral("30")} + args, answer);

    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QCOMPARE(r.out.contains("[j/N]"), args.isEmpty());
    QVERIFY2(r.out.contains(QFileInfo(oldAlone).fileName().toUtf8()) &&
                 r.out.contains(QFileInfo(oldBeside).fileName().toUtf8()) &&
                 !r.out.contains(QFileInfo(young).fileName().toUtf8()),
             r.out);
    if (!removed) {
        QVERIFY(r.out.contains("Nichts gelöscht."));
        QVERIFY(snapshot(site.root()) == before);
        return;
    }
    QVERIFY(!QFileInfo::exists(QFileInfo(oldAlone).path()));
    QVERIFY(!QFileInfo::exists(oldBeside) && !QFileInfo::exists(uploadingReportName(oldBeside)));
    for (const QString& kept : {checkedBeside, young, running})
        QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
    QVERIFY(QFileInfo::exists(finishedReportName(checkedBeside)));
    QVERIFY(r.out.contains("(und der nun leere Ordner)"));
}

// 1 000 transfers of a few KB: the figure of a first listing (every MD5 computed) and a second
// (all from the cache).
void TestInbox::thousandTransfers() {
    Site site;
    QVERIFY(site.make());
    for (int i = 0; i < 1000; ++i) {
        QString login;
        const Transfer t = oneOfMany(i, someBytes(4096, i), &login);
        QVERIFY(writeTransfer(site.root() + u'/' + login, t));
    }
    const QStringList args{QStringLiteral("--json"), QStringLiteral("--verbose")};
    QElapsedTimer timer;
    timer.start();
    const Run first = site.inbox(args);
    const qint64 firstMs = timer.restart();
    const Run second = site.inbox(args);
    const qint64 secondMs = timer.elapsed();
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(itemsOf(first).size(), 1000);
    for (const QJsonValue& v : itemsOf(second))
        QCOMPARE(v[QStringLiteral("state")].toString(), QStringLiteral("checked"));
    QCOMPARE(md5Counters(first), qMakePair(1000, 0));
    QCOMPARE(md5Counters(second), qMakePair(0, 1000));
    qInfo("inbox, 1 000 transfers of 4 KiB: first run %lld ms, second run %lld ms", firstMs, secondMs);
}

QTEST_GUILESS_MAIN(TestInbox)
#include "tst_inbox.moc"
