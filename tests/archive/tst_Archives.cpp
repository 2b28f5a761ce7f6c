// The folder archive and the settings-and-reports archive, judged by Python's
// zipfile and Info-ZIP, with the customer's answers given in advance.
#include "archive/ArchiveCheck.h"
#include "archive/Archives.h"
#include "archive/FolderScan.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/FileFacts.h"
#include "peers/Peers.h"
#include "support/WinePrefix.h"

#include "archive/ZipWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qm;

namespace {

// What the main window would show of the archive.
struct Target : ArchiveTarget {
    // Path last passed to setFileToSend; the tests read an empty value as "nothing offered to
    // send", which every failed or stopped run expects.
    QString file;
    // Message lines as last set. In the folder cases checked here: the "ZIP-Datei" line, the
    // "Quelle" line, one line per kind of note, then an empty string.
    QStringList lines;
    // Every progress report in call order. The folder archive uses a maximum of 1000, and the
    // settings archive counts bytes.
    QList<QPair<qint64, qint64>> progress;
    int fileInfos = 0;
    std::function<void()> onBarReset; // the bar is set to 0 once the archive is created
    void setFileToSend(const QString& path) override { file = path; }
    void setMessageLines(const QStringList& l) override { lines = l; }
    // Records the pair before running the hook, so a hook that throws or stops still leaves the
    // report in `progress`.
    void setArchiveProgress(qint64 position, qint64 maximum) override {
        progress.append({position, maximum});
        // Fires on every report at position 0, not just the first. The tests use this moment,
        // after the scan and before packing, to delete a file or arm a stop; a hook that runs more
        // than once must tolerate that.
        if (position == 0 && onBarReset)
            onBarReset();
    }
    // One call per finished archive: emptyProductFolder expects 1 and the full-disk case expects
    // 0.
    void showFileInfo() override { ++fileInfos; }
};

// Creates the missing parent folders first, so callers can name files deep in a tree that does not
// exist yet. A failed open ends only this helper, with the test marked failed.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Lowercase hex SHA-256, the same form as the "sha256" field that zipCheck reports for each entry.
QString sha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Returns the first entry with exactly this name. When there is none it returns an empty object,
// whose fields then read as 0 or empty, so a missing entry fails the comparison that follows.
QJsonObject entry(const QJsonObject& zip, const QString& name) {
    for (const QJsonValue& v : zip.value(QStringLiteral("entries")).toArray()) {
        if (v[QStringLiteral("name")].toString() == name)
            return v.toObject();
    }
    return {};
}

// Hooks of a window that the customer closes at the `stopAt`-th pump.
struct ClosingHooks : RecordingHooks {
    // Zero means the window is never closed. Otherwise every pump from the `stopAt`-th on reports
    // a stop, so a code path that skips one check still sees the next.
    int stopAt = 0;
    bool stopRequested() const override { return stopAt > 0 && pumps >= stopAt; }
};

// Makes the folder `dir` a file system that is full after `bytes`: a tmpfs where
// this process may mount one, else a limit on the size of every file it writes
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that writes fail with EFBIG).
class FullDisk {
public:
    // The mount needs privileges. On success it returns before touching any limit, and `m_mounted`
    // then tells the destructor which of the two measures to undo.
    FullDisk(const QString& dir, qint64 bytes) : m_dir(dir) {
        const QByteArray options = "size=" + QByteArray::number(bytes);
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.constData()) == 0) {
            m_mounted = true;
            return;
        }
        // Saves the current limit and the SIGXFSZ handler so the destructor can put both back.
        // Only the soft limit is lowered; the hard limit stays as it was.
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // For example, bytes = 1 << 20 caps each file at 1048576 bytes. A write past that offset
        // fails with EFBIG instead of killing the process, because SIGXFSZ is ignored.
        limit.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes exactly the one measure the constructor took: unmounts the tmpfs, or restores the
    // limit and the signal handler.
    ~FullDisk() {
        if (m_mounted) {
            ::umount(QFile::encodeName(m_dir).constData());
            return;
        }
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldSignal);
    }
    // Not copyable, so no two objects undo the same mount or limit.
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    // Only for the log line, so a failing run shows which way the disk was filled.
    const char* kind() const { return m_mounted ? "tmpfs" : "RLIMIT_FSIZE"; }

private:
    QString m_dir;
    bool m_mounted = false;
    rlimit m_old{};
    void (*m_oldSignal)(int) = SIG_DFL;
};

// Seeded with 7, so every run gets the same bytes. Random data barely compresses, so the archive
// grows about as large as the input, which is what the full-disk and large-file cases rely on.
QByteArray noise(qint64 size) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    return data;
}

} // namespace

class TestArchives : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init before and cleanup after every test function and every data row, so each
    // row gets fresh folders and a fresh TEMP.
    void init();
    void cleanup();
    void emptyProductFolder();
    void chosenFolderTree();
    void emptyChosenFolder();
    void rootOrEndSeparator_data();
    void rootOrEndSeparator();
    void onlySubfoldersAnsweredNo();
    void missingFolderOrDeclined_data();
    void missingFolderOrDeclined();
    void unreadableFileKeepsWhatWasPacked();
    void fullDiskLeavesNothingToSend();
    void closingTheWindowStops_data();
    void closingTheWindowStops();
    void closingWhileTheDriveHangs_data();
    void closingWhileTheDriveHangs();
    void readErrorBeforeAHangingFile();
    void noThreadToStart_data();
    void noThreadToStart();
    void nothingLeftOutUnseen_data();
    void nothingLeftOutUnseen();
    void namesAlikeOnceReadAreToldApart();
    void fileChangedWhilePackedIsNamed();
    void onlineOnlyFiles_data();
    void onlineOnlyFiles();
    void onlineOnlyFileNotDownloaded_data();
    void onlineOnlyFileNotDownloaded();
    void settingsArchive_data();
    void settingsArchive();
    void settingsArchiveRefused_data();
    void settingsArchiveLeavesOutOnlineOnly();
    void settingsArchiveRefused();

private:
    // The archives land here because init points TEMP at `m_temp`.
    QString tempFile(const QString& name) const { return QDir(m_temp->path()).filePath(name); }

    // A fresh drive layout for each test. Tests create the product folders under C: through it.
    std::unique_ptr<test::WinePrefix> m_prefix;
    // Serves as TEMP. Several tests require it to be empty after a failed or stopped run, meaning
    // no half-written archive was left behind.
    std::unique_ptr<QTemporaryDir> m_temp;
    // Holds the source folders the tests pack. It is kept apart from TEMP so that the emptiness
    // checks on TEMP see only archives.
    std::unique_ptr<QTemporaryDir> m_work;
    // The caller's TEMP, put back in cleanup.
    QByteArray m_oldTemp;
};

// Creates everything anew for each test. Old temporary folders are deleted when the unique
// pointers replace them.
void TestArchives::init() {
    m_prefix = std::make_unique<test::WinePrefix>();
    m_temp = std::make_unique<QTemporaryDir>();
    m_work = std::make_unique<QTemporaryDir>();
    m_oldTemp = qgetenv("TEMP");
    qputenv("TEMP", QFile::encodeName(m_temp->path()));
    // A fixed clock of 09:41:07. This makes every archive name end in "-094107" and gives newly
    // added entries the hour 9.
    setClock([] { return QDateTime(QDate(2014, 4, 8), QTime(9, 41, 7)); });
}

// Also clears any folder-listing override, since the online-only tests install one that captures
// their locals by reference.
void TestArchives::cleanup() {
    setClock({});
    setFolderListing({});
    qputenv("TEMP", m_oldTemp);
    m_prefix.reset();
}

// An existing but empty product folder, named in DOS form, yields a single folder entry with a
// trailing backslash.
void TestArchives::emptyProductFolder() {
    m_prefix->makeFolder(QStringLiteral("orvan2000"));
    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    int choice = 1;
    // The call returns true once an archive is made and offered.
    QVERIFY(MakeDir2Zip(QStringLiteral("C:\\ORVAN2000"), choice, target, hooks));

    QCOMPARE(hooks.messages.size(), 1);
    QCOMPARE(hooks.messages[0].caption, QStringLiteral("Komprimieren starten?"));
    QCOMPARE(hooks.messages[0].text,
             QStringLiteral(
                 "Der vollständige Inhalt des Ordners \"C:\\ORVAN2000\" wird jetzt in eine ZIP-Datei "
                 "kopiert und kann anschließend übertragen werden. Das komprimieren der Daten kann einige "
                 "Zeit in Anspruch nehmen.\n\r\n\rSoll der Vorgang jetzt gestartet werden?"));
    QCOMPARE(hooks.messages[0].icon, MsgIcon::Question);
    QCOMPARE(hooks.messages[0].buttons, MsgButtons::YesNo);

    // Folder name plus "_AUTO-" plus the clock's time as HHMMSS, written to TEMP.
    const QString archive = tempFile(QStringLiteral("ORVAN2000_AUTO-094107.zip"));
    QCOMPARE(target.file, archive);
    QCOMPARE(target.lines, (QStringList{QStringLiteral("ZIP-Datei \"") + archive + u'"',
                                        QStringLiteral("Quelle: \"C:\\ORVAN2000\""), QString()}));
    QCOMPARE(target.fileInfos, 1);
    QCOMPARE(hooks.statuses.first(), QStringLiteral("Bereite Archiv-Erstellung vor ..."));
    QVERIFY(hooks.statuses[1].startsWith(QStringLiteral("Analysiere Verzeichnis: ")));
    QCOMPARE(hooks.statuses.last(), QStringLiteral("Archiv vollständig erstellt ..."));

    const QJsonObject zip = zipCheck(archive);
    QCOMPARE(entryNames(zip), QStringList{QStringLiteral("ORVAN2000\\")});
    const QJsonObject e = entry(zip, QStringLiteral("ORVAN2000\\"));
    // Method 0 means stored, which fits an entry without data. Versions 20 are the version fields
    // zipfile reports, and flag 0x800 is the ZIP bit marking UTF-8 names.
    QCOMPARE(e[u"method"].toInt(), 0);
    QCOMPARE(e[u"version_needed"].toInt(), 20);
    QCOMPARE(e[u"version_made"].toInt(), 20);
    QVERIFY(e[u"flags"].toInt() & 0x800);
    QCOMPARE(e[u"file_size"].toInt(), 0);
    // Index 3 of zipfile's date_time tuple is the hour.
    QCOMPARE(e[u"date_time"].toArray().at(3).toInt(), 9); // added now: 09:41
    QVERIFY(unzipTestPasses(archive));
}

// Thumbs.db is left out while the dot-file is kept. The empty subfolder "Leer" still gets its own
// entry.
void TestArchives::chosenFolderTree() {
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Belege"));
    // 7 bytes times 50000 = 350000 bytes. That is 341.8 units of 1024, which the status line shows
    // as "341 KB", so sizes are cut down, not rounded.
    const QByteArray jan = QByteArray("Januar ").repeated(50000);
    writeFile(dir + QStringLiteral("/2013/Jan.pdf"), jan);
    writeFile(dir + QStringLiteral("/Übersicht.txt"), "Grüße");
    writeFile(dir + QStringLiteral("/Thumbs.db"), "x");
    writeFile(dir + QStringLiteral("/.versteckt"), "hidden");
    QDir().mkpath(dir + QStringLiteral("/Leer"));

    RecordingHooks hooks;
    hooks.answers << MsgAnswer::Yes << MsgAnswer::Yes; // start, then include subfolders
    Target target;
    int choice = 0;
    QVERIFY(MakeDir2Zip(dir, choice, target, hooks));
    // Answering yes to the subfolder question sets `choice` to 1. The other tests show 0 when no
    // question came and -1 after a no.
    QCOMPARE(choice, 1);
    QCOMPARE(hooks.messages.size(), 2);
    QCOMPARE(hooks.messages[1].caption, QStringLiteral("Unterordner gefunden ..."));

    const QJsonObject zip = zipCheck(target.file);
    QStringList names = entryNames(zip);
    // Sorted because only the set of names is checked, not their order in the archive.
    names.sort();
    QCOMPARE(names,
             (QStringList{QStringLiteral("Belege\\.versteckt"), QStringLiteral("Belege\\2013\\Jan.pdf"),
                          QStringLiteral("Belege\\Leer\\"), QStringLiteral("Belege\\Übersicht.txt")}));
    const QJsonObject janEntry = entry(zip, QStringLiteral("Belege\\2013\\Jan.pdf"));
    // Method 8 is deflate. The repeated text must come out smaller than its 350000 bytes.
    QCOMPARE(janEntry[u"method"].toInt(), 8);
    QCOMPARE(janEntry[u"sha256"].toString(), sha256(jan));
    QVERIFY(janEntry[u"compress_size"].toInt() < jan.size());
    // zipfile's testzip gives None, shown as null, when every entry's CRC matches.
    QVERIFY(zip[u"testzip"].isNull());
    QVERIFY(unzipTestPasses(target.file));
    QVERIFY(target.file.endsWith(QStringLiteral("/Belege_AUTO-094107.zip")));
    // The bar runs on a scale of 1000 and ends full.
    QCOMPARE(target.progress.first(), (QPair<qint64, qint64>(0, 1000)));
    QCOMPARE(target.progress.last(), (QPair<qint64, qint64>(1000, 1000)));
    // Status lines give the full source path with "/" separators and the size in KB.
    QVERIFY(hooks.statuses.contains(QStringLiteral("Packe \"") + dir +
                                    QStringLiteral("/2013/Jan.pdf\" (341 KB)")));
}

// A folder with nothing in it asks no subfolder question and yields an archive without entries.
// unzipTestPasses accepts Info-ZIP's "zipfile is empty" warning for it.
void TestArchives::emptyChosenFolder() {
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Leer"));
    QDir().mkpath(dir);
    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    int choice = 0;
    QVERIFY(MakeDir2Zip(dir, choice, target, hooks));
    QCOMPARE(hooks.messages.size(), 1); // no subfolder met, no question
    QCOMPARE(choice, 0);
    QCOMPARE(zipCheck(target.file)[u"entries"].toArray().size(), 0);
    QVERIFY(unzipTestPasses(target.file));
    // Every report stays at 0, since nothing is packed.
    for (const auto& p : target.progress)
        QCOMPARE(p.first, qint64(0));
}

void TestArchives::rootOrEndSeparator_data() {
    QTest::addColumn<bool>("drive");
    QTest::newRow("folder named with its separator at the end") << false;
    QTest::newRow("a drive's root") << true;
}

// A drive's root (a USB stick, D:\) or a folder named with a separator at its end: the
// paths shown and written have one separator, and archive and entries are named after it.
// At a drive's root the system's own entries (the recycle bin with the drive's deleted files,
// System Volume Information, page file) are left out and named; a hidden file of the
// customer's is not. Below a folder that is no root, the same names are the customer's.
void TestArchives::rootOrEndSeparator() {
    // Both rows share the same tree. Only the name the customer picks, and whether it is a drive's
    // root, differ.
    QFETCH(bool, drive);
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Stick"));
    writeFile(dir + QStringLiteral("/Liste.txt"), "Liste");
    writeFile(dir + QStringLiteral("/Fotos/Bild.jpg"), "JPEG");
    writeFile(dir + QStringLiteral("/.versteckt"), "eigene Notiz");
    writeFile(dir + QStringLiteral("/$RECYCLE.BIN/S-1-5-21-1004/$RX1Y2Z3.txt"), "gelöscht");
    writeFile(dir + QStringLiteral("/System Volume Information/IndexerVolumeGuid"), "{guid}");
    writeFile(dir + QStringLiteral("/pagefile.sys"), "Seiten");
    // A link to a folder is not followed. It is named in the message lines as left out.
    QVERIFY(QFile::link(dir + QStringLiteral("/Fotos"), dir + QStringLiteral("/Verweis")));
    // The folder case names the folder with a trailing separator. The archive name and status
    // lines must still show the folder without a doubled separator.
    QString chosen = dir + QLatin1Char('/');
    QString reached = dir;
    QString base = QStringLiteral("Stick");
    if (drive) {
        // Makes drive Q: point at the same folder, so the tree is reached as a drive's root.
        // Status lines then show the local path that localPath gives for "Q:\".
        QVERIFY(QFile::link(dir, m_prefix->driveC(QStringLiteral("../dosdevices/q:"))));
        chosen = QStringLiteral("Q:\\");
        reached = localPath(chosen);
        base = QStringLiteral("Q");
    }

    RecordingHooks hooks;
    hooks.answers << MsgAnswer::Yes << MsgAnswer::Yes; // start, then include subfolders
    Target target;
    int choice = 0;
    QVERIFY(MakeDir2Zip(chosen, choice, target, hooks));
    QVERIFY2(target.file.endsWith(QLatin1Char('/') + base + QStringLiteral("_AUTO-094107.zip")),
             qPrintable(target.file));
    QStringList names = entryNames(zipCheck(target.file));
    names.sort();
    QStringList expected{base + QStringLiteral("\\.versteckt"), base + QStringLiteral("\\Fotos\\Bild.jpg"),
                         base + QStringLiteral("\\Liste.txt")};
    // Only below an ordinary folder do the drive's system names count as the customer's own files
    // and get packed.
    if (!drive)
        expected << base + QStringLiteral("\\$RECYCLE.BIN\\") // holds a folder only
                 << base + QStringLiteral("\\$RECYCLE.BIN\\S-1-5-21-1004\\$RX1Y2Z3.txt")
                 << base + QStringLiteral("\\System Volume Information\\IndexerVolumeGuid")
                 << base + QStringLiteral("\\pagefile.sys");
    expected.sort();
    QCOMPARE(names, expected);
    QVERIFY2(
        hooks.statuses.contains(QStringLiteral("Packe \"") + reached + QStringLiteral("/Liste.txt\" (0 KB)")),
        qPrintable(hooks.statuses.join(u'|')));
    QVERIFY(hooks.statuses.contains(QStringLiteral("Packe \"") + reached +
                                    QStringLiteral("/Fotos/Bild.jpg\" (0 KB)")));
    // The source line shows the name as chosen. The note on the link shows the local path.
    QCOMPARE(target.lines.value(1), QStringLiteral("Quelle: \"") + chosen + QLatin1Char('"'));
    QCOMPARE(target.lines.value(2), QStringLiteral("Das Archiv ist unvollständig, nicht gepackt: \"") +
                                        reached +
                                        QStringLiteral("/Verweis\" (Verknüpfung auf einen Ordner)."));
    if (!drive) {
        // File, source, link note and the final empty line. At a drive's root, one more line names
        // the system entries left out.
        QCOMPARE(target.lines.size(), 4);
        return;
    }
    QCOMPARE(target.lines.size(), 5);
    const QString system = target.lines.value(3);
    QVERIFY2(system.startsWith(QStringLiteral("Nicht gepackt, da Teil des Laufwerks selbst: ")),
             qPrintable(system));
    for (const QString& item : {QStringLiteral("/$RECYCLE.BIN\" (Papierkorb)"),
                                QStringLiteral("/System Volume Information\" (Systemordner)"),
                                QStringLiteral("/pagefile.sys\" (Auslagerungs- oder Ruhezustandsdatei)")})
        QVERIFY2(system.contains(u'"' + reached + item), qPrintable(system));
}

// The top folder holds only subfolders. A single question covers both, and "No" leaves an archive
// without entries.
void TestArchives::onlySubfoldersAnsweredNo() {
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Nur"));
    writeFile(dir + QStringLiteral("/a/x.txt"), "x");
    writeFile(dir + QStringLiteral("/b/y.txt"), "y");
    RecordingHooks hooks;
    hooks.answers << MsgAnswer::Yes << MsgAnswer::No;
    Target target;
    int choice = 0;
    QVERIFY(MakeDir2Zip(dir, choice, target, hooks));
    QCOMPARE(choice, -1);
    QCOMPARE(hooks.messages.size(), 2); // asked once for both subfolders
    QCOMPARE(zipCheck(target.file)[u"entries"].toArray().size(), 0);
}

void TestArchives::missingFolderOrDeclined_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing folder") << false;
    QTest::newRow("declined") << true;
}

// Both rows end with false, no file to send and nothing in TEMP. Only the missing folder shows the
// error box.
void TestArchives::missingFolderOrDeclined() {
    QFETCH(bool, exists);
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Daten"));
    if (exists)
        writeFile(dir + QStringLiteral("/x.txt"), "x");
    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::No);
    Target target;
    int choice = 0;
    QVERIFY(!MakeDir2Zip(dir, choice, target, hooks));
    QCOMPARE(hooks.messages.size(), 1);
    if (!exists) {
        QCOMPARE(hooks.messages[0].caption, QStringLiteral("Ordner nicht gefunden!"));
        QCOMPARE(hooks.messages[0].text,
                 QStringLiteral("Der Ordner \"") + dir +
                     QStringLiteral("\" wurde nicht gefunden!\n\r\n\rDer Vorgang wurde "
                                    "abgebrochen."));
        QCOMPARE(hooks.messages[0].icon, MsgIcon::Error);
    }
    QVERIFY(target.file.isEmpty());
    QVERIFY(QDir(m_temp->path()).isEmpty());
}

// The file is deleted at the first progress report at position 0, after the scan has listed it and
// before packing reads it.
void TestArchives::unreadableFileKeepsWhatWasPacked() {
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Wackel"));
    writeFile(dir + QStringLiteral("/a.txt"), "erste");
    writeFile(dir + QStringLiteral("/b.txt"), "zweite");
    writeFile(dir + QStringLiteral("/c.txt"), "dritte");
    const QString removed = dir + QStringLiteral("/b.txt");
    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    // Scanned, then gone before it is read.
    target.onBarReset = [&] { QFile::remove(removed); };
    int choice = 0;
    try {
        MakeDir2Zip(dir, choice, target, hooks);
        QFAIL("no error for a file that vanished");
    } catch (const Error& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Die Datei \"") + removed +
                                        QStringLiteral("\" konnte nicht gelesen werden: ")),
                 qPrintable(e.message()));
    }
    // The archive is still completed and offered even though the call throws.
    QCOMPARE(hooks.statuses.last(), QStringLiteral("Archiv vollständig erstellt ..."));
    // The archive holds the files packed before the one that failed, in scan order,
    // and stays the file to send.
    const QStringList packed = hooks.statuses.filter(QStringLiteral("Packe \""));
    QVERIFY(packed.last().contains(removed));
    QStringList before;
    // Takes the quoted path of each earlier "Packe" line and turns it into the expected entry
    // name, keeping scan order.
    for (const QString& line : packed.mid(0, packed.size() - 1))
        before << QStringLiteral("Wackel\\") + QFileInfo(line.section(u'"', 1, 1)).fileName();
    QCOMPARE(target.file, tempFile(QStringLiteral("Wackel_AUTO-094107.zip")));
    QCOMPARE(entryNames(zipCheck(target.file)), before);
    QVERIFY(unzipTestPasses(target.file));
    // The report and the mail say so.
    QCOMPARE(target.lines.size(), 4);
    // The reason in brackets is the system's text for the failed read.
    QCOMPARE(target.lines[2],
             QStringLiteral("Das Archiv ist unvollständig: \"") + removed +
                 QStringLiteral("\" konnte nicht gelesen werden (No such file or directory)."));
    QCOMPARE(target.lines[3], QString());
}

// The source needs far more room than TEMP has: the 4 MiB of noise (4194304 bytes) against a 1 MiB
// cap (1048576 bytes). Random data keeps the archive from shrinking below the cap.
void TestArchives::fullDiskLeavesNothingToSend() {
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Gross"));
    writeFile(dir + QStringLiteral("/klein.txt"), "klein");
    writeFile(dir + QStringLiteral("/gross.bin"), noise(4 << 20));
    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    int choice = 0;
    QString message;
    {
        // The block ends the limit before the checks below it. Only the emptiness check of TEMP
        // runs while the disk is still full.
        FullDisk full(m_temp->path(), 1 << 20);
        qInfo("full file system: %s", full.kind());
        try {
            MakeDir2Zip(dir, choice, target, hooks);
        } catch (const SourceReadError& e) {
            QFAIL(qPrintable(e.message()));
        } catch (const Error& e) {
            message = e.message(); // for the standard error box
        }
        QVERIFY(QDir(m_temp->path()).isEmpty()); // no broken archive left
    }
    const QString archive = tempFile(QStringLiteral("Gross_AUTO-094107.zip"));
    QVERIFY2(message.startsWith(QStringLiteral("Die Datei \"") + archive +
                                QStringLiteral("\" konnte nicht geschrieben werden: ")),
             qPrintable(message));
    QVERIFY(target.file.isEmpty());
    QCOMPARE(hooks.statuses.last(), QStringLiteral("Archiv konnte nicht erstellt werden!"));
    QCOMPARE(target.fileInfos, 0);
}

void TestArchives::closingTheWindowStops_data() {
    QTest::addColumn<bool>("whilePacking");
    QTest::newRow("during the scan") << false;
    QTest::newRow("while packing") << true;
}

// Twenty files of 1 MiB keep the scan and the packing long enough for several pumps.
void TestArchives::closingTheWindowStops() {
    QFETCH(bool, whilePacking);
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Viel"));
    for (int i = 0; i < 20; ++i)
        writeFile(dir + QStringLiteral("/d%1.bin").arg(i), noise(1 << 20));
    ClosingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    if (whilePacking)
        target.onBarReset = [&] { hooks.stopAt = hooks.pumps + 2; };
    else
        hooks.stopAt = 1; // the first pump comes while the folder is read
    int choice = 0;
    QVERIFY_THROWS_EXCEPTION(Cancelled, MakeDir2Zip(dir, choice, target, hooks));
    QCOMPARE(target.progress.isEmpty(), !whilePacking); // a stop in the scan: no archive begun
    QVERIFY(QDir(m_temp->path()).isEmpty());            // a stopped archive is incomplete: deleted
    QVERIFY(target.file.isEmpty());
    QCOMPARE(hooks.messages.size(), 1); // no box for it
    QVERIFY(!hooks.statuses.contains(QStringLiteral("Archiv vollständig erstellt ...")));
}

void TestArchives::closingWhileTheDriveHangs_data() {
    QTest::addColumn<QString>("hanging"); // the entry of the drive whose call does not return
    QTest::addColumn<bool>("checksum");   // the checksum of that file, not the folder's archive
    QTest::newRow("listing a subfolder") << QStringLiteral("Unter-HAENGT-LISTE") << false;
    QTest::newRow("opening a file") << QStringLiteral("b-HAENGT-OEFFNEN.bin") << false;
    QTest::newRow("reading a file") << QStringLiteral("b-HAENGT-LESEN.bin") << false;
    QTest::newRow("reading for the checksum") << QStringLiteral("b-HAENGT-LESEN.bin") << true;
}

// A network drive that stops answering in the middle of a call: the customer closes the window,
// and the program ends rather than wait for a call that may never return.
void TestArchives::closingWhileTheDriveHangs() {
    // Rows with "LISTE" in the name make a subfolder to list. The others make a 3 MiB file
    // (3145728 bytes). The HangingShare makes the call on that name hang.
    QFETCH(QString, hanging);
    QFETCH(bool, checksum);
    if (const QString why = test::HangingShare::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString backing = QDir(m_work->path()).filePath(QStringLiteral("Freigabe"));
    writeFile(backing + QStringLiteral("/a.txt"), "erste");
    if (hanging.contains(QStringLiteral("LISTE")))
        writeFile(backing + u'/' + hanging + QStringLiteral("/c.txt"), "dritte");
    else
        writeFile(backing + u'/' + hanging, noise(3 << 20));
    const QString mount = QDir(m_work->path()).filePath(QStringLiteral("Laufwerk"));
    QVERIFY(QDir().mkpath(mount));
    test::HangingShare share;
    QVERIFY(share.start(backing, mount));

    ClosingHooks hooks;
    hooks.answers << MsgAnswer::Yes << MsgAnswer::Yes; // start, then include subfolders
    QElapsedTimer sinceClosed;
    // On the first pump after the share reports a hang, this closes the window at the next pump
    // and starts the timer. The check below then measures how long the close took.
    hooks.onPump = [&] {
        if (hooks.stopAt == 0 && share.hanging()) {
            hooks.stopAt = hooks.pumps + 1;
            sinceClosed.start();
        }
    };
    Target target;
    int choice = 0;
    // The checksum row calls MD5FromFile directly on the hanging file rather than packing the
    // folder.
    if (checksum)
        QVERIFY_THROWS_EXCEPTION(Cancelled, MD5FromFile(mount + u'/' + hanging, hooks));
    else
        QVERIFY_THROWS_EXCEPTION(Cancelled, MakeDir2Zip(mount, choice, target, hooks));
    // It waited for the call a moment at most: a hang is counted in minutes.
    QVERIFY(sinceClosed.isValid());
    // 10000 ms is well above the expected return and far below a hang, which lasts minutes.
    QVERIFY2(sinceClosed.elapsed() < 10000, qPrintable(QString::number(sinceClosed.elapsed())));
    QVERIFY(QDir(m_temp->path()).isEmpty()); // the archive begun is deleted
    QVERIFY(target.file.isEmpty());
    QVERIFY(!hooks.statuses.contains(QStringLiteral("Archiv vollständig erstellt ...")));
    share.release(); // the call returns to a thread that was let go, which then ends
}

// A file that cannot be read ends the archive while the opening of one behind it hangs: the
// archive of the files before it is closed and named, without waiting for the drive.
void TestArchives::readErrorBeforeAHangingFile() {
    // a.txt packs, b.txt vanishes before it is read, and opening c hangs. The run must end with
    // the read error for b and not wait for c.
    if (const QString why = test::HangingShare::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString backing = QDir(m_work->path()).filePath(QStringLiteral("Freigabe"));
    writeFile(backing + QStringLiteral("/a.txt"), "erste");
    writeFile(backing + QStringLiteral("/b.txt"), "zweite");
    writeFile(backing + QStringLiteral("/c-HAENGT-OEFFNEN.txt"), "dritte");
    const QString mount = QDir(m_work->path()).filePath(QStringLiteral("Laufwerk"));
    QVERIFY(QDir().mkpath(mount));
    test::HangingShare share;
    QVERIFY(share.start(backing, mount));
    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    // Listed, then gone before it is opened.
    target.onBarReset = [&] { QFile::remove(backing + QStringLiteral("/b.txt")); };
    int choice = 0;
    QVERIFY_THROWS_EXCEPTION(SourceReadError, MakeDir2Zip(mount, choice, target, hooks));
    // Confirms that c's open had begun and was still stuck when the call returned.
    QVERIFY(share.hanging());
    // Even though the call throws, the archive of a.txt alone remains the file to send.
    QCOMPARE(target.file, tempFile(QStringLiteral("Laufwerk_AUTO-094107.zip")));
    QCOMPARE(entryNames(zipCheck(target.file)), QStringList{QStringLiteral("Laufwerk\\a.txt")});
    QVERIFY(unzipTestPasses(target.file));
    QVERIFY2(target.lines.value(2).startsWith(QStringLiteral("Das Archiv ist unvollständig: \"") + mount +
                                              QStringLiteral("/b.txt\" konnte nicht gelesen werden")),
             qPrintable(target.lines.value(2)));
    share.release();
}

void TestArchives::noThreadToStart_data() {
    QTest::addColumn<int>("threads"); // threads the system starts beyond those the test has
    QTest::addColumn<bool>("checksum");
    QTest::addColumn<QString>("error"); // how the message begins; empty: packed
    const QString folder = QStringLiteral("Der Ordner \"");
    const QString archive = QStringLiteral("Das Archiv \"");
    // Each extra thread lets the run go one step further: no thread fails the scan, one more fails
    // the opener, two more fail the workers, and three more allow one worker of four, which still
    // packs all six files.
    QTest::newRow("none: the scan") << 0 << false << folder;
    QTest::newRow("the scan, then no opener") << 1 << false << archive;
    QTest::newRow("no worker") << 2 << false << archive;
    QTest::newRow("one worker of four") << 3 << false << QString();
    QTest::newRow("checksum without its second thread")
        << 1 << true << QStringLiteral("Die Prüfsumme von \"");
}

// The system starts no more threads (the user's limit reached, or no memory for a stack): a
// message, never the end of the program, and nothing half made left to send.
void TestArchives::noThreadToStart() {
    QFETCH(int, threads);
    QFETCH(bool, checksum);
    QFETCH(QString, error);
    // RLIMIT_NPROC does not restrict root, so the limit would never bite.
    if (::geteuid() == 0)
        QSKIP("the number of threads does not hold root back: tst_Archives_own_user runs this");
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Knapp"));
    for (int i = 0; i < 6; ++i)
        writeFile(dir + QStringLiteral("/d%1.bin").arg(i), noise(2 << 20));
    // Fixes the number of workers so the threads needed per row are known.
    ZipWriter::setWorkerCount(4);
    // The limit counts every thread of this user, which runs this test alone.
    QFile status(QStringLiteral("/proc/self/status"));
    QVERIFY(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    const qsizetype at = text.indexOf("\nThreads:");
    QVERIFY(at >= 0);
    // "\nThreads:" is 9 characters, so at + 9 is the first character after the colon. The value
    // runs up to the next newline and is trimmed of spaces before toInt.
    const int running = text.mid(at + 9, text.indexOf('\n', at + 1) - at - 9).trimmed().toInt();
    QVERIFY(running > 0);
    rlimit old{};
    QVERIFY(::getrlimit(RLIMIT_NPROC, &old) == 0);
    rlimit limit = old;
    // For example, with 5 threads running and threads = 2, the limit becomes 7. The system then
    // starts only 2 more threads for this user.
    limit.rlim_cur = rlim_t(running + threads);
    QVERIFY(::setrlimit(RLIMIT_NPROC, &limit) == 0);
    // Restores the limit and the worker count however the test ends, including an early return
    // from a failed QVERIFY.
    const struct Restore {
        rlimit old;
        ~Restore() {
            ::setrlimit(RLIMIT_NPROC, &old);
            ZipWriter::setWorkerCount(0);
        }
    } restore{old};

    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    int choice = 0;
    QString message;
    try {
        if (checksum)
            MD5FromFile(dir + QStringLiteral("/d0.bin"), hooks);
        else
            MakeDir2Zip(dir, choice, target, hooks);
    } catch (const Error& e) {
        message = e.message();
    }
    ::setrlimit(RLIMIT_NPROC, &old);
    if (error.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(entryNames(zipCheck(target.file)).size(), 6);
        QVERIFY(unzipTestPasses(target.file));
        return;
    }
    QVERIFY2(message.startsWith(error), qPrintable(message));
    // Every failing row ends with the same out-of-resources text, whatever step failed.
    QVERIFY2(message.endsWith(outOfResourcesText()), qPrintable(message));
    QVERIFY(QDir(m_temp->path()).isEmpty());
    QVERIFY(target.file.isEmpty());
}

// Removes the folders by their bytes when it goes: QDir cannot remove what no text path
// reaches.
struct RemoveTrees {
    QStringList trees;
    // Works on byte paths through std::filesystem, so names that are not UTF-8 are removed too.
    // All failures go into `ec` and are ignored.
    ~RemoveTrees() {
        namespace fs = std::filesystem;
        for (const QString& t : std::as_const(trees)) {
            const fs::path root = QFile::encodeName(t).toStdString();
            std::error_code ec;
            // A folder locked by the test is opened again before the iterator goes into it.
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_directory(ec) && !it->is_symlink(ec))
                    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(root, ec);
        }
    }
};

// Packs `dir` with its subfolders, the customer saying yes to both questions; the sorted
// entry names of the archive in `names`.
QJsonObject packWithSubfolders(const QString& dir, Target& target, RecordingHooks& hooks,
                               QStringList& names) {
    // Queues both answers before the call, because the hooks answer questions in queue order.
    hooks.answers << MsgAnswer::Yes << MsgAnswer::Yes; // start, then include subfolders
    int choice = 0;
    // Wrapped in a lambda because QVERIFY returns with no value, which this function, returning a
    // QJsonObject, could not do.
    [&] { QVERIFY(MakeDir2Zip(dir, choice, target, hooks)); }();
    const QJsonObject zip = zipCheck(target.file);
    names = entryNames(zip);
    names.sort();
    return zip;
}

// Makes `name` (bytes, relative to `dir`) as the kind of entry `kind` says. Names that
// are no UTF-8 cannot be made through QFile, so this goes to the system directly.
void makeOddEntry(const QString& dir, const QByteArray& name, const QString& kind) {
    // Built from bytes so that `name` reaches the system unchanged.
    const QByteArray path = QFile::encodeName(dir) + '/' + name;
    // These three kinds all hold "Inhalt". Plain files hold it directly; folders hold it in
    // innen.txt.
    if (kind == QLatin1String("file") || kind == QLatin1String("folder") || kind == QLatin1String("locked")) {
        QByteArray file = path;
        if (kind != QLatin1String("file")) {
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
            file += "/innen.txt";
        }
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "Inhalt", 6), ssize_t(6));
        ::close(fd);
        // Locks the folder only after innen.txt is written, so the folder holds a file that cannot
        // be listed.
        if (kind == QLatin1String("locked"))
            QCOMPARE(::chmod(path.constData(), 0), 0);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (kind == QLatin1String("socket")) {
        // Binding creates the socket's entry in the folder. Closing the descriptor leaves that
        // entry in place.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit into sun_path with room to spare. The memcpy writes no terminator, so
        // the zeroed `address` supplies it.
        QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd); // the socket's entry stays in the folder
    } else {
        QVERIFY(!kind.isEmpty()); // "link:" and the link's target
        // mid(5) drops the five characters of "link:" and leaves the link's target.
        QCOMPARE(::symlink(QFile::encodeName(kind.mid(5)).constData(), path.constData()), 0);
    }
}

// A tree beside an ordinary file holds one entry no text path reaches, or that is no
// file to read. The first is packed under its readable name; the others are named in
// the message, which goes into the report and the mail. Nothing waits or reads for ever.
void TestArchives::nothingLeftOutUnseen_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("kind");        // file, folder, locked, fifo, socket or "link:" and its target
    QTest::addColumn<QStringList>("entries"); // sorted, beside Baum\normal.txt
    QTest::addColumn<QString>("why");         // the reason named in the message; empty: none
    QTest::newRow("file named in Latin-1")
        << QByteArray("Rechnung-\xFC.txt") << QStringLiteral("file")
        << QStringList{QStringLiteral("Baum\\Rechnung-ü.txt")} << QString();
    QTest::newRow("file named in code page 1252")
        << QByteArray("Preis-\x80-\xE4\xF6.txt") << QStringLiteral("file")
        << QStringList{QStringLiteral("Baum\\Preis-€-äö.txt")} << QString();
    QTest::newRow("folder named in Latin-1")
        << QByteArray("Ablage-\xC4") << QStringLiteral("folder")
        << QStringList{QStringLiteral("Baum\\Ablage-Ä\\innen.txt")} << QString();
    QTest::newRow("FIFO") << QByteArray("Rohr") << QStringLiteral("fifo") << QStringList()
                          << QStringLiteral("keine gewöhnliche Datei");
    QTest::newRow("socket") << QByteArray("Dose") << QStringLiteral("socket") << QStringList()
                            << QStringLiteral("keine gewöhnliche Datei");
    QTest::newRow("link to /dev/zero") << QByteArray("Nullen") << QStringLiteral("link:/dev/zero")
                                       << QStringList() << QStringLiteral("keine gewöhnliche Datei");
    QTest::newRow("link to the folder's parent")
        << QByteArray("Oben") << QStringLiteral("link:..") << QStringList()
        << QStringLiteral("Verknüpfung auf einen Ordner");
    QTest::newRow("link to nothing") << QByteArray("Weg") << QStringLiteral("link:fehlt.txt") << QStringList()
                                     << QStringLiteral("Verknüpfung ohne Ziel");
    // Not an empty folder: named, and no folder entry stands for it.
    QTest::newRow("folder that cannot be read") << QByteArray("Gesperrt") << QStringLiteral("locked")
                                                << QStringList() << QStringLiteral("Ordner nicht lesbar");
    // A FIFO named Thumbs.db is left out without a note, like any other Thumbs.db.
    QTest::newRow("excluded name: silent")
        << QByteArray("Thumbs.db") << QStringLiteral("fifo") << QStringList() << QString();
}

void TestArchives::nothingLeftOutUnseen() {
    QFETCH(QByteArray, name);
    QFETCH(QString, kind);
    QFETCH(QStringList, entries);
    QFETCH(QString, why);
    // Root can list a folder of mode 0, so the row would not test a locked folder.
    if (kind == QLatin1String("locked") && ::geteuid() == 0)
        QSKIP("root reads every folder; tst_Archives_unprivileged runs this row as nobody");
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Baum"));
    // Declared before the tree is filled, so the tree is removed, locked folder included, even
    // when a check fails.
    const RemoveTrees remove{{dir}};
    writeFile(dir + QStringLiteral("/normal.txt"), "normal");
    makeOddEntry(dir, name, kind);

    RecordingHooks hooks;
    Target target;
    QStringList names;
    const QJsonObject zip = packWithSubfolders(dir, target, hooks, names);
    entries << QStringLiteral("Baum\\normal.txt");
    entries.sort();
    QCOMPARE(names, entries);
    for (const QString& e : std::as_const(entries)) {
        const QJsonObject packed = entry(zip, e);
        // Every packed entry is either normal.txt or a file made by makeOddEntry, which all hold
        // "Inhalt".
        QCOMPARE(packed[u"sha256"].toString(),
                 sha256(e.endsWith(QLatin1String("normal.txt")) ? "normal" : "Inhalt"));
        QVERIFY(packed[u"flags"].toInt() & 0x800); // UTF-8
    }
    QVERIFY(zip[u"testzip"].isNull());
    QVERIFY(unzipTestPasses(target.file));
    // The status line shows the readable name.
    for (QString e : std::as_const(entries)) {
        // mid(4) drops "Baum" and keeps the backslash, which then becomes "/" after `dir`. This
        // gives the path as the status line shows it.
        const QString shown = dir + e.mid(4).replace(u'\\', u'/');
        QVERIFY2(hooks.statuses.contains(QStringLiteral("Packe \"") + shown + QStringLiteral("\" (0 KB)")),
                 qPrintable(shown));
    }

    QStringList expected{QStringLiteral("ZIP-Datei \"") + target.file + u'"',
                         QStringLiteral("Quelle: \"") + dir + u'"'};
    if (!why.isEmpty())
        expected << QStringLiteral("Das Archiv ist unvollständig, nicht gepackt: \"%1/%2\" (%3).")
                        .arg(dir, QString::fromLatin1(name), why);
    expected << QString();
    QCOMPARE(target.lines, expected);
}

// The product writes into a large file while it is packed: the message lines (and so the
// report and the mail) name it.
void TestArchives::fileChangedWhilePackedIsNamed() {
    // A 64 MiB file, so a write near its end lands before the packer has read that far.
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Daten"));
    const QString table = dir + QStringLiteral("/KUNDEN.DBF");
    QByteArray data(64 << 20, Qt::Uninitialized);
    quint32 x = 7;
    for (char& c : data) {
        // A simple generator that keeps its top byte, so the data barely compresses.
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    writeFile(table, data);
    writeFile(dir + QStringLiteral("/ruhig.txt"), "ruhig");
    RecordingHooks hooks;
    hooks.answers << MsgAnswer::Yes; // start
    bool written = false;
    hooks.onPump = [&] {
        // Once its entry has begun, its end is not read yet (the read-ahead is a few MiB).
        if (written ||
            !hooks.statuses.contains(QStringLiteral("Packe \"") + table + QStringLiteral("\" (65536 KB)")))
            return;
        written = true;
        QFile f(table);
        // Overwrites 11 bytes, 100 bytes before the end: after the entry has begun and before its
        // end is read.
        if (f.open(QIODevice::ReadWrite) && f.seek(data.size() - 100))
            f.write("neuer Stand");
    };
    Target target;
    int choice = 0;
    QVERIFY(MakeDir2Zip(dir, choice, target, hooks));
    QVERIFY(written);
    QVERIFY2(target.lines.contains(
                 QStringLiteral("Während des Packens verändert, im Archiv womöglich uneinheitlich: \"") +
                 table + QStringLiteral("\".")),
             qPrintable(target.lines.join(u'|')));
    QVERIFY(unzipTestPasses(target.file));
}

// A folder copied from an old PC holds "Müller.txt" twice: once named in UTF-8, once in
// Latin-1 bytes; both read "Müller.txt". Each file keeps its own entry, the one not in
// UTF-8 under a number no other name of the folder has, and the message names it.
void TestArchives::namesAlikeOnceReadAreToldApart() {
    // The folder holds two names that read alike, a third name that takes the first free number,
    // and two folders that also read alike.
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Kunden"));
    const QString out = QDir(m_work->path()).filePath(QStringLiteral("entpackt"));
    const RemoveTrees remove{{dir, out}};
    QVERIFY(QDir().mkpath(dir));
    const QByteArray base = QFile::encodeName(dir) + '/';
    // Writes through raw byte paths. It makes the parent folder of a name containing "/", ignoring
    // the failure when the folder already exists, and insists the file is new.
    const auto put = [&](const QByteArray& name, const QByteArray& content) {
        if (name.contains('/'))
            ::mkdir((base + name.left(name.lastIndexOf('/'))).constData(), 0700);
        const int fd = ::open((base + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
        ::close(fd);
    };
    put("M\xC3\xBCller.txt", "UTF-8");
    put("M\xFCller.txt", "Latin-1");
    put("M\xC3\xBCller (2).txt", "die zweite"); // taken: the copy becomes (3)
    put("Gr\xC3\xB6\xC3\x9F"
        "e/innen.txt",
        "Ordner UTF-8");
    put("Gr\xF6\xDF"
        "e/innen.txt",
        "Ordner Latin-1");
    put("Thumbs.db", "ausgenommen");
    put("THUMBS.DB", "ausgenommen"); // left out anyway: nothing to tell apart

    RecordingHooks hooks;
    Target target;
    QStringList names;
    const QJsonObject zip = packWithSubfolders(dir, target, hooks, names);
    const QMap<QString, QByteArray> expected{
        {QStringLiteral("Kunden\\Größe (2)\\innen.txt"), "Ordner Latin-1"},
        {QStringLiteral("Kunden\\Größe\\innen.txt"), "Ordner UTF-8"},
        {QStringLiteral("Kunden\\Müller (2).txt"), "die zweite"},
        {QStringLiteral("Kunden\\Müller (3).txt"), "Latin-1"},
        {QStringLiteral("Kunden\\Müller.txt"), "UTF-8"},
    };
    // QMap keeps its keys sorted, so they compare directly with the sorted entry names.
    QCOMPARE(names, QStringList(expected.keys()));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(entry(zip, it.key())[u"sha256"].toString(), sha256(it.value()));
    QVERIFY(zip[u"testzip"].isNull());

    // Info-ZIP extracts every one of them (under names of its own making: it reads those of
    // an archive from Windows in the DOS code page), counted by their bytes.
    const ToolResult unzip =
        runHostTool(QStringLiteral(QM_UNZIP), {QStringLiteral("-q"), target.file, QStringLiteral("-d"), out});
    QVERIFY2(unzip.exitCode == 0 || unzip.exitCode == 1, unzip.out.constData());
    const ToolResult files =
        runHostTool(QStringLiteral("/usr/bin/find"), {out, QStringLiteral("-type"), QStringLiteral("f")});
    // find prints one line per file, so the number of newlines is the number of files extracted.
    QCOMPARE(files.out.count('\n'), qsizetype(expected.size()));

    QCOMPARE(target.lines.size(), 4);
    const QString renamed = target.lines[2];
    const QString prefix = QStringLiteral("Im Archiv umbenannt, da ein anderer Name gleich lautet: ");
    QVERIFY2(renamed.startsWith(prefix) && renamed.endsWith(u'.'), qPrintable(renamed));
    // Items sit between the prefix and the closing period, separated by ", ". They are sorted
    // because their order is not fixed.
    QStringList items =
        renamed.mid(prefix.size(), renamed.size() - prefix.size() - 1).split(QStringLiteral(", "));
    items.sort();
    QCOMPARE(items, (QStringList{QStringLiteral("\"%1/Größe\" als \"Größe (2)\"").arg(dir),
                                 QStringLiteral("\"%1/Müller.txt\" als \"Müller (3).txt\"").arg(dir)}));
    QCOMPARE(target.lines[3], QString());
}

void TestArchives::onlineOnlyFiles_data() {
    QTest::addColumn<QStringList>("online"); // below the folder, kept only online
    QTest::addColumn<bool>("download");      // the customer's answer
    QTest::addColumn<QString>("told");       // what the question says of them
    const QStringList both{QStringLiteral("Vertrag.pdf"), QStringLiteral("Fotos/Urlaub.jpg")};
    // 512 KiB + 1536 KiB = 2048 KiB, told as "2,0 MB". The single file of 512 KiB is told as "0,5
    // MB".
    QTest::newRow("downloaded and packed")
        << both << true << QStringLiteral("sind 2 Dateien (zusammen 2,0 MB)");
    QTest::newRow("left out and named")
        << both << false << QStringLiteral("sind 2 Dateien (zusammen 2,0 MB)");
    QTest::newRow("one file left out")
        << QStringList{QStringLiteral("Vertrag.pdf")} << false << QStringLiteral("ist 1 Datei (0,5 MB)");
}

// A Documents folder in OneDrive whose files are partly kept only online. This system has no
// such files: the listing marks them as Windows' would, and their data lies on the disk, so
// that what a download would bring is what the archive holds. Before packing the customer
// learns how many there are and how large; left out, each is named.
void TestArchives::onlineOnlyFiles() {
    // No real online-only files exist here. The listing marks them while the bytes stay on disk,
    // so a download yields exactly those bytes.
    QFETCH(QStringList, online);
    QFETCH(bool, download);
    QFETCH(QString, told);
    const QString dir = QDir(m_work->path()).filePath(QStringLiteral("Dokumente"));
    const QMap<QString, QByteArray> files{{QStringLiteral("Liste.txt"), "Liste"},
                                          {QStringLiteral("Vertrag.pdf"), noise(512 << 10)},
                                          {QStringLiteral("Fotos/Urlaub.jpg"), noise(1536 << 10)}};
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeFile(dir + u'/' + it.key(), it.value());
    QSet<QString> onlinePaths;
    for (const QString& name : std::as_const(online))
        onlinePaths.insert(dir + u'/' + name);
    // Wraps the real listing and sets onlineOnly from the full joined path. The lambda captures
    // `onlinePaths` by reference, which cleanup clears before it goes out of scope.
    setFolderListing(
        [&](const std::string& folder, const std::function<bool(const platform::NativeEntry&)>& each) {
            return platform::ListNativeFolder(folder, [&](const platform::NativeEntry& e) {
                platform::NativeEntry listed = e;
                listed.onlineOnly =
                    onlinePaths.contains(QString::fromStdString(platform::JoinNativePath(folder, e.name)));
                return each(listed);
            });
        });

    RecordingHooks hooks;
    // Start, then include the subfolder Fotos, then the answer to the online-only question.
    hooks.answers << MsgAnswer::Yes << MsgAnswer::Yes << (download ? MsgAnswer::Yes : MsgAnswer::No);
    Target target;
    int choice = 0;
    QVERIFY(MakeDir2Zip(dir, choice, target, hooks));
    QCOMPARE(hooks.messages.size(), 3);
    const MessageRequest& q = hooks.messages[2];
    QCOMPARE(q.caption, QStringLiteral("Dateien nur online gespeichert"));
    QCOMPARE(q.text,
             QStringLiteral("Im Ordner \"") + dir + QStringLiteral("\" ") + told +
                 QStringLiteral(" nur online gespeichert, zum Beispiel in OneDrive, und nicht auf "
                                "diesem PC.\n\r\n\rSollen sie jetzt heruntergeladen und mit gepackt "
                                "werden? Je nach Internetverbindung kann das lange dauern.\n\r\n\r"
                                "Bei \"Nein\" werden sie nicht gepackt und in der Nachricht genannt."));
    QCOMPARE(q.icon, MsgIcon::Question);
    QCOMPARE(q.buttons, MsgButtons::YesNo);

    const QJsonObject zip = zipCheck(target.file);
    QStringList packed;
    QStringList named;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString name = QStringLiteral("Dokumente\\") + QString(it.key()).replace(u'/', u'\\');
        // A file is packed when it was downloaded or was never online-only. Otherwise it must be
        // named in the message.
        if (download || !online.contains(it.key())) {
            packed << name;
            QCOMPARE(entry(zip, name)[u"sha256"].toString(), sha256(it.value()));
        } else {
            named << QStringLiteral("\"%1/%2\" (nur online gespeichert)").arg(dir, it.key());
        }
    }
    packed.sort();
    QStringList names = entryNames(zip);
    names.sort();
    QCOMPARE(names, packed);
    QVERIFY(unzipTestPasses(target.file));

    // A left-out file adds one note line between the source line and the final empty line.
    QCOMPARE(target.lines.size(), download ? 3 : 4);
    QCOMPARE(target.lines.last(), QString());
    if (download)
        return;
    const QString line = target.lines[2];
    const QString prefix = QStringLiteral("Das Archiv ist unvollständig, nicht gepackt: ");
    QVERIFY2(line.startsWith(prefix) && line.endsWith(u'.'), qPrintable(line));
    QStringList items = line.mid(prefix.size(), line.size() - prefix.size() - 1).split(QStringLiteral(", "));
    items.sort();
    named.sort();
    QCOMPARE(items, named);
}

void TestArchives::onlineOnlyFileNotDownloaded_data() {
    QTest::addColumn<qint64>("size");
    // 3 << 19 is 1572864 bytes and 6 << 20 is 6291456 bytes, one for each way of reading the file
    // the row names.
    QTest::newRow("a file packed whole") << qint64(3 << 19);
    QTest::newRow("a file streamed") << qint64(6 << 20);
}

// The customer chose to download the files kept only online, and one download breaks off (no
// connection): that file is left out and named, the files after it are packed.
void TestArchives::onlineOnlyFileNotDownloaded() {
    // On the share, reading the file whose name holds "FEHLER-LESEN" fails. The listing marks that
    // same file as online-only, so the failed read stands for a download that broke off.
    QFETCH(qint64, size);
    if (const QString why = test::HangingShare::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString backing = QDir(m_work->path()).filePath(QStringLiteral("Wolke"));
    const QByteArray first = noise(300 << 10);
    const QByteArray last = "Zettel";
    writeFile(backing + QStringLiteral("/a-Liste.txt"), first);
    writeFile(backing + QStringLiteral("/b-Vertrag-FEHLER-LESEN.pdf"), noise(size));
    writeFile(backing + QStringLiteral("/c-Zettel.txt"), last);
    const QString mount = QDir(m_work->path()).filePath(QStringLiteral("Dokumente"));
    QVERIFY(QDir().mkpath(mount));
    test::HangingShare share;
    QVERIFY(share.start(backing, mount));
    setFolderListing(
        [&](const std::string& folder, const std::function<bool(const platform::NativeEntry&)>& each) {
            return platform::ListNativeFolder(folder, [&](const platform::NativeEntry& e) {
                platform::NativeEntry listed = e;
                listed.onlineOnly = QString::fromStdString(e.name).contains(QStringLiteral("FEHLER"));
                return each(listed);
            });
        });
    RecordingHooks hooks;
    // Without subfolders there is no subfolder question, so the second answer goes to the download
    // question.
    hooks.answers << MsgAnswer::Yes << MsgAnswer::Yes; // start, then download
    Target target;
    int choice = 0;
    QVERIFY(MakeDir2Zip(mount, choice, target, hooks));
    QCOMPARE(hooks.messages.size(), 2);
    QCOMPARE(hooks.statuses.last(), QStringLiteral("Archiv vollständig erstellt ..."));
    const QJsonObject zip = zipCheck(target.file);
    QCOMPARE(entryNames(zip), (QStringList{QStringLiteral("Dokumente\\a-Liste.txt"),
                                           QStringLiteral("Dokumente\\c-Zettel.txt")}));
    QCOMPARE(entry(zip, QStringLiteral("Dokumente\\a-Liste.txt"))[u"sha256"].toString(), sha256(first));
    QCOMPARE(entry(zip, QStringLiteral("Dokumente\\c-Zettel.txt"))[u"sha256"].toString(), sha256(last));
    QVERIFY(unzipTestPasses(target.file));
    QCOMPARE(target.lines.size(), 4);
    QCOMPARE(target.lines[2], QStringLiteral("Das Archiv ist unvollständig, nur online gespeichert und nicht "
                                             "heruntergeladen: \"") +
                                  mount +
                                  QStringLiteral("/b-Vertrag-FEHLER-LESEN.pdf\" (Input/output error)."));
}

void TestArchives::settingsArchive_data() {
    QTest::addColumn<QString>("dataPath");
    QTest::addColumn<QString>("masterPath");
    QTest::addColumn<QStringList>("extras");   // top-level entries after the reports, in order
    QTest::addColumn<QStringList>("statuses"); // status lines before them
    const QStringList para{QStringLiteral("Para.dbf")};
    const QString paraStatus = QStringLiteral("Packe Paramterliste ...");
    // Para.dbf is packed in every row, and DBMaster.dbf only when the given master path exists.
    // The data files are packed only when a data path is given.
    QTest::newRow("no paths") << QString() << QString() << para << QStringList{paraStatus};
    QTest::newRow("master missing") << QString() << QStringLiteral("C:\\ORVAN2000\\FEHLT.DBF") << para
                                    << QStringList{paraStatus};
    QTest::newRow("all") << QStringLiteral("C:\\ORVAN2000\\DATEN\\")
                         << QStringLiteral("C:\\Zentral\\para.dbf")
                         << QStringList{QStringLiteral("Para.dbf"), QStringLiteral("DBMaster.dbf"),
                                        QStringLiteral("BETRIEB.DBF"), QStringLiteral("BETRIEB.DBT"),
                                        QStringLiteral("DOKUMENT.DBF")}
                         << QStringList{paraStatus, QStringLiteral("Packe zentrale Paramterliste ..."),
                                        QStringLiteral("Packe Betrieb.DBF ..."),
                                        QStringLiteral("Packe Betrieb.DBT ..."),
                                        QStringLiteral("Packe Dokument.DBF ...")};
}

// The two reports come first in either order, then the top-level files in the row's order.
void TestArchives::settingsArchive() {
    QFETCH(QString, dataPath);
    QFETCH(QString, masterPath);
    QFETCH(QStringList, extras);
    QFETCH(QStringList, statuses);
    m_prefix->makeFile(QStringLiteral("ORVAN2000/REPORT/Rechnung.rpt"), "R1");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/REPORT/Alt/Lieferschein.rpt"), "R2");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/PARA.DBF"), "para");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/Daten/BETRIEB.DBF"), "betrieb");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/Daten/Betrieb.dbt"), "memo");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/Daten/DOKUMENT.DBF"), "dok");
    m_prefix->makeFile(QStringLiteral("Zentral/PARA.DBF"), "zentral");

    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer::Yes);
    Target target;
    // No subfolder question comes, even though REPORT holds the subfolder Alt.
    int choice = 1;
    QVERIFY(MakeParaReports(dataPath, masterPath, choice, target, hooks));
    QCOMPARE(hooks.messages.size(), 1); // the report subfolder is taken without a question
    QCOMPARE(hooks.messages[0].text,
             QStringLiteral(
                 "Ihre Parameterliste und Ihre Orvan-Druckreports werden jetzt in eine ZIP-Datei kopiert "
                 "und können anschließend übertragen werden. \n\r\n\rSoll der Vorgang jetzt gestartet "
                 "werden?"));
    // The product folder's name plus "_REPORTS+PARA-" plus the clock's time.
    QCOMPARE(target.file, tempFile(QStringLiteral("ORVAN2000_REPORTS+PARA-094107.zip")));
    QCOMPARE(target.lines[1], QStringLiteral("Quelle: \"c:\\ORVAN2000\\Report\""));

    const QJsonObject zip = zipCheck(target.file);
    const QStringList names = entryNames(zip);
    QCOMPARE(names.mid(2), extras);
    QStringList reports = names.mid(0, 2);
    reports.sort();
    QCOMPARE(reports, (QStringList{QStringLiteral("Report\\Alt\\Lieferschein.rpt"),
                                   QStringLiteral("Report\\Rechnung.rpt")}));
    QCOMPARE(entry(zip, QStringLiteral("Para.dbf"))[u"sha256"].toString(), sha256("para"));
    if (extras.contains(QStringLiteral("DBMaster.dbf")))
        QCOMPARE(entry(zip, QStringLiteral("DBMaster.dbf"))[u"sha256"].toString(), sha256("zentral"));
    QVERIFY(unzipTestPasses(target.file));
    // The bar counts bytes.
    QCOMPARE(target.progress.last(), (QPair<qint64, qint64>(4, 4)));
    const qsizetype first = hooks.statuses.indexOf(QStringLiteral("Packe Paramterliste ..."));
    // The row's status lines must appear together and in order, starting at the parameter list's
    // line.
    QCOMPARE(hooks.statuses.mid(first, statuses.size()), statuses);
    QCOMPARE(hooks.statuses.last(), QStringLiteral("Archiv vollständig erstellt ..."));
}

void TestArchives::settingsArchiveRefused_data() {
    QTest::addColumn<bool>("report");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");
    QTest::newRow("no report folder") << false << QStringLiteral("Ordner nicht gefunden!")
                                      << QStringLiteral("Der Ordner \"C:\\ORVAN2000\\REPORT\" wurde nicht "
                                                        "gefunden!\n\r\n\rDer Vorgang wurde abgebrochen.");
    QTest::newRow("no parameter list") << true << QStringLiteral("Datei nicht gefunden!")
                                       << QStringLiteral("Die Datei \"C:\\ORVAN2000\\PARA.DBF\" wurde nicht "
                                                         "gefunden!\n\r\n\rDer Vorgang wurde abgebrochen.");
}

// Nothing is queued, since only an error box comes. That box is the only message, and TEMP stays
// empty.
void TestArchives::settingsArchiveRefused() {
    QFETCH(bool, report);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    // With report true, the REPORT folder exists but PARA.DBF does not, which selects the second
    // error.
    m_prefix->makeFolder(report ? QStringLiteral("ORVAN2000/REPORT") : QStringLiteral("ORVAN2000"));
    RecordingHooks hooks;
    Target target;
    int choice = 1;
    QVERIFY(!MakeParaReports(QString(), QString(), choice, target, hooks));
    QCOMPARE(hooks.messages.size(), 1);
    QCOMPARE(hooks.messages[0].caption, caption);
    QCOMPARE(hooks.messages[0].text, text);
    QCOMPARE(hooks.messages[0].icon, MsgIcon::Error);
    QVERIFY(QDir(m_temp->path()).isEmpty());
}

// The report folder may lie in OneDrive as well: the same question, and a report left out is
// named; the parameter list is packed.
void TestArchives::settingsArchiveLeavesOutOnlineOnly() {
    m_prefix->makeFile(QStringLiteral("ORVAN2000/REPORT/Rechnung.rpt"), "R1");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/REPORT/Lieferschein.rpt"), "R2");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/PARA.DBF"), "para");
    setFolderListing(
        [](const std::string& folder, const std::function<bool(const platform::NativeEntry&)>& each) {
            return platform::ListNativeFolder(folder, [&](const platform::NativeEntry& e) {
                platform::NativeEntry listed = e;
                listed.onlineOnly = e.name == "Rechnung.rpt";
                return each(listed);
            });
        });
    RecordingHooks hooks;
    // Start, then no to the download, so Rechnung.rpt is left out and named.
    hooks.answers << MsgAnswer::Yes << MsgAnswer::No;
    Target target;
    int choice = 1;
    QVERIFY(MakeParaReports(QString(), QString(), choice, target, hooks));
    QCOMPARE(hooks.messages.size(), 2);
    QVERIFY2(hooks.messages[1].text.startsWith(QStringLiteral(
                 "Im Ordner \"c:\\ORVAN2000\\Report\" ist 1 Datei (1 KB) nur online gespeichert")),
             qPrintable(hooks.messages[1].text));
    QCOMPARE(entryNames(zipCheck(target.file)),
             (QStringList{QStringLiteral("Report\\Lieferschein.rpt"), QStringLiteral("Para.dbf")}));
    QCOMPARE(target.lines.value(2), QStringLiteral("Das Archiv ist unvollständig, nicht gepackt: \"") +
                                        localPath(QStringLiteral("c:\\ORVAN2000\\Report")) +
                                        QStringLiteral("/Rechnung.rpt\" (nur online gespeichert)."));
}

// Runs the tests without a GUI application object. The moc include is needed because the Q_OBJECT
// class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestArchives)
#include "tst_Archives.moc"
