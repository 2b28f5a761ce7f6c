// The folder scan on real trees made in a temporary folder.
#include "ArchiveCheck.h"
#include "archive/FolderScan.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using qm::AddFilesToList;
using qm::MsgAnswer;
using qm::ZipList_Type;

namespace {

const QString kSep = QString(QDir::separator());

// Makes the files and folders named relative to `root`; a name ending in "/" is a folder.
void makeTree(const QString& root, const QStringList& paths) {
    for (const QString& p : paths) {
        if (p.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir(root).mkpath(p));
            continue;
        }
        const QString full = root + QLatin1Char('/') + p;
        QVERIFY(QDir().mkpath(QFileInfo(full).path()));
        QFile f(full);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(p.toUtf8()); // size = length of the relative path
    }
}

// "sub/name" for files and "sub/" for folder entries, relative to `root`.
QStringList describe(const ZipList_Type& list, const QString& root) {
    QStringList out;
    for (const auto& e : list) {
        [&] { QVERIFY2(e.OrigPath.startsWith(root), qPrintable(e.OrigPath)); }();
        QString rel = e.OrigPath.mid(root.size());
        if (rel.startsWith(kSep))
            rel.remove(0, 1);
        rel.replace(kSep, QStringLiteral("/"));
        if (e.Dir)
            out << rel + QLatin1Char('/');
        else
            out << (rel.isEmpty() ? e.FileName : rel + QLatin1Char('/') + e.FileName);
    }
    return out;
}

QString question(const QString& dirName) {
    return QStringLiteral("Der zu übertragende Ordner\n\r\"") + dirName +
           QStringLiteral("\"\n\renthält einen oder mehrere Unterordner.\n\r\n\r"
                          "Sollen alle vorhandenen Unterordner mit übertragen werden?");
}

} // namespace

class TestFolderScan : public QObject {
    Q_OBJECT

private slots:
    void filesOfOneFolder();
    void subfolderQuestion_data();
    void subfolderQuestion();
    void folderEntries_data();
    void folderEntries();
    void depthFirstOrder();
    void folderLinksAreNotFollowed();
    void leftOutAreCountedBeyondTheFirst();
    void shortcutsArePlainFiles();
    void windowsFolderLinksAreNotFollowed();
    void tooDeepIsNamed();
    void onlineOnlyFilesAreMarked();
    void driveRoots_data();
    void driveRoots();
};

void TestFolderScan::filesOfOneFolder() {
    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("Belege"));
    makeTree(root, {QStringLiteral("Jan.pdf"), QStringLiteral(".versteckt"), QStringLiteral("Thumbs.db"),
                    QStringLiteral("kavlin-xp.exe"), QStringLiteral("KAVLIN-W8-ADS.EXE"),
                    QStringLiteral("Kavlin-Vista.exe"), QStringLiteral("kavlin.exe"),
                    QStringLiteral("thumbs.db.bak")});
    ZipList_Type list;
    int choice = 0;
    RecordingHooks hooks;
    AddFilesToList(list, root, choice, hooks);

    QStringList names = describe(list, root);
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral(".versteckt"), QStringLiteral("Jan.pdf"),
                                 QStringLiteral("kavlin.exe"), QStringLiteral("thumbs.db.bak")}));
    for (const auto& e : list) {
        QCOMPARE(e.OrigPath, root);
        QCOMPARE(e.OrigSize, qint64(e.FileName.toUtf8().size()));
        QCOMPARE(e.RelPath, QString());
        QCOMPARE(e.PackedSize, qint64(0));
        QVERIFY(!e.Dir);
    }
    QCOMPARE(hooks.statuses, QStringList{QStringLiteral("Analysiere Verzeichnis: ") + root});
    QVERIFY(hooks.pumps >= 1); // window messages run while the folder is read
    QVERIFY(hooks.messages.isEmpty());
    QCOMPARE(choice, 0);
}

void TestFolderScan::subfolderQuestion_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("choiceAfter");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("yes") << int(MsgAnswer::Yes) << 1
                         << QStringList{QStringLiteral("a.txt"), QStringLiteral("s1/b.txt"),
                                        QStringLiteral("s1/t/c.txt"), QStringLiteral("s2/d.txt")};
    QTest::newRow("no") << int(MsgAnswer::No) << -1 << QStringList{QStringLiteral("a.txt")};
}

void TestFolderScan::subfolderQuestion() {
    QFETCH(int, answer);
    QFETCH(int, choiceAfter);
    QFETCH(QStringList, expected);
    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("Daten"));
    makeTree(root, {QStringLiteral("a.txt"), QStringLiteral("s1/b.txt"), QStringLiteral("s1/t/c.txt"),
                    QStringLiteral("s2/d.txt")});
    ZipList_Type list;
    int choice = 0;
    RecordingHooks hooks;
    hooks.answers.enqueue(MsgAnswer(answer));
    AddFilesToList(list, root, choice, hooks);

    QCOMPARE(hooks.messages.size(), 1);
    const qm::MessageRequest& q = hooks.messages.first();
    QCOMPARE(q.caption, QStringLiteral("Unterordner gefunden ..."));
    QCOMPARE(q.text, question(root));
    QCOMPARE(q.icon, qm::MsgIcon::Question);
    QCOMPARE(q.buttons, qm::MsgButtons::YesNo);
    QCOMPARE(choice, choiceAfter);
    QStringList names = describe(list, root);
    names.sort();
    QCOMPARE(names, expected);

    // The answer holds for the next scan too, until the caller resets it.
    ZipList_Type again;
    AddFilesToList(again, root, choice, hooks);
    QCOMPARE(hooks.messages.size(), 1);
    QCOMPARE(again.size(), list.size());
}

void TestFolderScan::folderEntries_data() {
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<int>("choice");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("only Thumbs.db, subfolders included")
        << QStringList{QStringLiteral("Thumbs.db")} << 1 << QStringList{QStringLiteral("/")};
    QTest::newRow("empty top folder, subfolders left out") << QStringList{} << -1 << QStringList{};
    QTest::newRow("empty top folder, nothing asked") << QStringList{} << 0 << QStringList{};
    QTest::newRow("empty top folder, subfolders included")
        << QStringList{} << 1 << QStringList{QStringLiteral("/")};
    QTest::newRow("only subfolders, left out")
        << QStringList{QStringLiteral("s/x.txt"), QStringLiteral("leer/")} << -1 << QStringList{};
    QTest::newRow("only subfolders, included: the top folder entry comes last")
        << QStringList{QStringLiteral("s/")} << 1 << QStringList{QStringLiteral("s/"), QStringLiteral("/")};
}

void TestFolderScan::folderEntries() {
    QFETCH(QStringList, tree);
    QFETCH(int, choice);
    QFETCH(QStringList, expected);
    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("ORVAN2000"));
    QVERIFY(QDir().mkpath(root));
    makeTree(root, tree);
    const int choiceBefore = choice;
    ZipList_Type list;
    RecordingHooks hooks;
    AddFilesToList(list, root, choice, hooks);

    QCOMPARE(describe(list, root), expected);
    QVERIFY(hooks.messages.isEmpty());
    QCOMPARE(choice, choiceBefore);
    for (const auto& e : list) {
        if (!e.Dir)
            continue;
        QCOMPARE(e.FileName, QFileInfo(e.OrigPath).fileName());
        QCOMPARE(e.OrigSize, qint64(0));
    }
}

void TestFolderScan::depthFirstOrder() {
    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("R"));
    makeTree(root, {QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("s/b1"),
                    QStringLiteral("s/b2"), QStringLiteral("s/t/c1"), QStringLiteral("s/t/c2"),
                    QStringLiteral("s/leer/"), QStringLiteral("u/d1"), QStringLiteral("a3")});
    ZipList_Type list;
    int choice = 1;
    RecordingHooks hooks;
    AddFilesToList(list, root, choice, hooks);
    const QStringList got = describe(list, root);
    QCOMPARE(got.size(), 9);

    // Every folder's subtree forms one unbroken run, nested inside its parent's run,
    // and sits where the folder was met: its status line comes between its
    // neighbours' entries.
    auto run = [&](const QString& prefix) {
        QList<int> at;
        for (int i = 0; i < got.size(); ++i)
            if (got[i].startsWith(prefix))
                at << i;
        return at;
    };
    for (const QString& prefix : {QStringLiteral("s/"), QStringLiteral("s/t/"), QStringLiteral("u/")}) {
        const QList<int> at = run(prefix);
        QVERIFY(!at.isEmpty());
        QCOMPARE(at.last() - at.first() + 1, at.size());
    }
    const QList<int> s = run(QStringLiteral("s/"));
    for (int i : run(QStringLiteral("s/t/")))
        QVERIFY(i >= s.first() && i <= s.last());
    QVERIFY(got.contains(QStringLiteral("s/leer/")));

    QStringList folders;
    for (const QString& st : hooks.statuses)
        folders << st.mid(QStringLiteral("Analysiere Verzeichnis: ").size());
    QCOMPARE(folders.first(), root);
    QCOMPARE(folders.size(), 5);
    QVERIFY(folders.indexOf(root + kSep + QStringLiteral("s") + kSep + QStringLiteral("t")) >
            folders.indexOf(root + kSep + QStringLiteral("s")));
}

void TestFolderScan::folderLinksAreNotFollowed() {
#ifdef Q_OS_WIN
    QSKIP("symbolic links and FIFOs are POSIX matters; a Windows shortcut is a plain file");
#endif
    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("Schleife"));
    makeTree(root, {QStringLiteral("f.txt"), QStringLiteral("s/g.txt"), QStringLiteral("nur-link/")});
    QVERIFY(QFile::link(root, root + QStringLiteral("/zurueck")));
    QVERIFY(QFile::link(root + QStringLiteral("/s"), root + QStringLiteral("/s/selbst")));
    QVERIFY(QFile::link(root, root + QStringLiteral("/nur-link/oben")));
    QVERIFY(QFile::link(root + QStringLiteral("/f.txt"), root + QStringLiteral("/datei-link")));
    QVERIFY(QFile::link(root + QStringLiteral("/weg.txt"), root + QStringLiteral("/kaputt")));

    ZipList_Type list;
    int choice = 1;
    RecordingHooks hooks;
    qm::LeftOut_Type leftOut;
    AddFilesToList(list, root, choice, hooks, &leftOut);
    QStringList got = describe(list, root);
    got.sort();
    // What is not followed is named, so that the message can say so.
    QStringList named;
    for (const auto& item : leftOut.Named)
        named << item.Path.mid(root.size() + 1) +
                     (item.Why == qm::LeftOut_Type::FolderLink ? QStringLiteral(" -> Ordner") : QString());
    named.sort();
    QCOMPARE(named, (QStringList{QStringLiteral("kaputt"), QStringLiteral("nur-link/oben -> Ordner"),
                                 QStringLiteral("s/selbst -> Ordner"), QStringLiteral("zurueck -> Ordner")}));
    QCOMPARE(leftOut.More, 0);
    // A folder holding only a link counts as empty; a link to a file is that file.
    QCOMPARE(got, (QStringList{QStringLiteral("datei-link"), QStringLiteral("f.txt"),
                               QStringLiteral("nur-link/"), QStringLiteral("s/g.txt")}));
    for (const auto& e : list)
        if (e.FileName == QStringLiteral("datei-link"))
            QCOMPARE(e.OrigSize, qint64(5));
    QCOMPARE(hooks.statuses.size(), 3);

    // With the question still open, a link alone does not make it appear.
    ZipList_Type other;
    int ask = 0;
    AddFilesToList(other, root + QStringLiteral("/nur-link"), ask, hooks);
    QVERIFY(hooks.messages.isEmpty());
    QCOMPARE(ask, 0);

    // Subfolders left out by the customer's answer: their links are no loss of their own.
    qm::LeftOut_Type declined;
    int no = -1;
    AddFilesToList(other, root, no, hooks, &declined);
    QCOMPARE(declined.Named.size(), 1);
    QCOMPARE(declined.Named[0].Why, qm::LeftOut_Type::NoTarget);
}

// A pathological folder of many things that are no files: the first few are named,
// the others only counted.
void TestFolderScan::leftOutAreCountedBeyondTheFirst() {
#ifdef Q_OS_WIN
    QSKIP("dangling links are a POSIX matter; a Windows shortcut is a plain file");
#endif
    QTemporaryDir tmp;
    for (int i = 0; i < 25; ++i)
        QVERIFY(
            QFile::link(tmp.filePath(QStringLiteral("fehlt")), tmp.filePath(QStringLiteral("weg%1").arg(i))));
    ZipList_Type list;
    int choice = 1;
    RecordingHooks hooks;
    qm::LeftOut_Type leftOut;
    AddFilesToList(list, tmp.path(), choice, hooks, &leftOut);
    QCOMPARE(leftOut.Named.size(), qm::LeftOut_Type::kNamed);
    QCOMPARE(leftOut.More, 25 - qm::LeftOut_Type::kNamed);
}

// A shortcut (.lnk) is a plain file on disk, as Explorer keeps many on a desktop: packed
// as one, with its own size, whatever it points to or whether that is there at all.
void TestFolderScan::shortcutsArePlainFiles() {
#ifndef Q_OS_WIN
    QSKIP("shortcuts are Windows files");
#else
    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("Desktop"));
    makeTree(root, {QStringLiteral("Ablage/")});
    const QString target = tmp.filePath(QStringLiteral("Preisliste.pdf"));
    const QString gone = tmp.filePath(QStringLiteral("weg.txt"));
    {
        QFile big(target), little(gone);
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(3 << 20));
        QVERIFY(little.open(QIODevice::WriteOnly) && little.write("weg") == 3);
    }
    // QFile::link makes shortcuts on Windows.
    QVERIFY(QFile::link(target, root + QStringLiteral("/Preisliste.lnk")));
    QVERIFY(QFile::link(root + QStringLiteral("/Ablage"), root + QStringLiteral("/Ablage.lnk")));
    QVERIFY(QFile::link(gone, root + QStringLiteral("/Weg.lnk")));
    QVERIFY(QFile::remove(gone));

    ZipList_Type list;
    int choice = 1;
    RecordingHooks hooks;
    qm::LeftOut_Type leftOut;
    AddFilesToList(list, QDir::toNativeSeparators(root), choice, hooks, &leftOut);
    QVERIFY2(leftOut.isEmpty(), leftOut.isEmpty() ? "" : qPrintable(leftOut.Named[0].Path));
    QStringList got = describe(list, QDir::toNativeSeparators(root));
    got.sort();
    QCOMPARE(got, (QStringList{QStringLiteral("Ablage.lnk"), QStringLiteral("Ablage/"),
                               QStringLiteral("Preisliste.lnk"), QStringLiteral("Weg.lnk")}));
    for (const auto& e : list) {
        if (e.Dir)
            continue;
        QFile lnk(e.OrigPath + kSep + e.FileName);
        QVERIFY(lnk.open(QIODevice::ReadOnly));
        const QByteArray bytes = lnk.readAll();
        QVERIFY(bytes.startsWith(QByteArray("\x4C\0\0\0", 4))); // a shell link's header
        QCOMPARE(e.OrigSize, qint64(bytes.size()));             // not its target's 3 MiB
    }
#endif
}

// Links to folders are not followed on Windows either: neither symbolic links nor what
// Wine shows of the host's links (Wine itself makes none, its CreateSymbolicLink does
// nothing). Links to files are the files.
void TestFolderScan::windowsFolderLinksAreNotFollowed() {
#ifndef Q_OS_WIN
    QSKIP("folderLinksAreNotFollowed covers links here");
#else
    QTemporaryDir tmp;
    const QString root = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("Schleife")));
    makeTree(tmp.filePath(QStringLiteral("Schleife")), {QStringLiteral("f.txt"), QStringLiteral("s/g.txt")});
    QStringList links;
    const auto link = [&](const QString& target, const QString& name, bool folder) {
        links << name;
        const DWORD flags =
            (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2; // unprivileged (developer mode)
        if (CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(name.utf16()),
                                reinterpret_cast<const wchar_t*>(target.utf16()), flags) &&
            QFileInfo::exists(name))
            return true;
        return qm::test::runHostTool(QStringLiteral("/bin/ln"),
                                     {QStringLiteral("-s"), hostPath(target), hostPath(name)})
                       .exitCode == 0 &&
               QFileInfo::exists(name);
    };
    // The links go first: removing the folder would follow the one back into it.
    const struct Unlink {
        const QStringList& links;
        ~Unlink() {
            for (const QString& l : links) {
                const auto* name = reinterpret_cast<const wchar_t*>(l.utf16());
                if (!RemoveDirectoryW(name) && !DeleteFileW(name))
                    qm::test::runHostTool(QStringLiteral("/bin/rm"), {QStringLiteral("-f"), hostPath(l)});
            }
        }
    } unlink{links};
    if (!link(root, root + QStringLiteral("\\zurueck"), true) ||
        !link(root + QStringLiteral("\\f.txt"), root + QStringLiteral("\\datei-link"), false))
        QSKIP("no way to make a symbolic link here");

    ZipList_Type list;
    int choice = 1;
    RecordingHooks hooks;
    qm::LeftOut_Type leftOut;
    AddFilesToList(list, root, choice, hooks, &leftOut);
    QCOMPARE(leftOut.Named.size(), 1);
    QCOMPARE(leftOut.Named[0].Path, root + QStringLiteral("\\zurueck"));
    QCOMPARE(leftOut.Named[0].Why, qm::LeftOut_Type::FolderLink);
    QStringList got = describe(list, root);
    got.sort();
    QCOMPARE(got,
             (QStringList{QStringLiteral("datei-link"), QStringLiteral("f.txt"), QStringLiteral("s/g.txt")}));
    for (const auto& e : list)
        if (e.FileName == QStringLiteral("datei-link"))
            QCOMPARE(e.OrigSize, qint64(5));
#endif
}

// A tree nested deeper than any real one would overflow the scan thread's stack: the level
// beyond the limit is named instead, and what lies above it is packed.
void TestFolderScan::tooDeepIsNamed() {
    QTemporaryDir tmp;
    QString path = tmp.path();
    QString limit;
    for (int level = 1; level <= 1001; ++level) {
        path += QStringLiteral("/d");
        if (level == 1000)
            limit = path;
    }
    if (!QDir().mkpath(path))
        QSKIP("no folders this deep here");
    makeTree(limit, {QStringLiteral("oben.txt")});
    makeTree(path, {QStringLiteral("unten.txt")});
    ZipList_Type list;
    int choice = 1;
    RecordingHooks hooks;
    qm::LeftOut_Type leftOut;
    AddFilesToList(list, tmp.path(), choice, hooks, &leftOut);
    QCOMPARE(leftOut.Named.size(), 1);
    QCOMPARE(leftOut.Named[0].Why, qm::LeftOut_Type::TooDeep);
    QCOMPARE(QDir::fromNativeSeparators(leftOut.Named[0].Path), path);
    QStringList files;
    for (const auto& e : std::as_const(list))
        if (!e.Dir)
            files << e.FileName;
    QCOMPARE(files, QStringList{QStringLiteral("oben.txt")});
}

// A file in offline storage, as Windows marks it: listed with its flag and its size, nothing of
// it read. Wine accepts the attribute and keeps none (the platform test says so), and cloud
// placeholders are the cloud filter's alone: tst_Archives gives the scan such entries instead.
void TestFolderScan::onlineOnlyFilesAreMarked() {
#ifndef Q_OS_WIN
    QSKIP("only Windows has files kept only online");
#else
    QTemporaryDir tmp;
    const QString root = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("Archiv")));
    makeTree(tmp.filePath(QStringLiteral("Archiv")),
             {QStringLiteral("hier.txt"), QStringLiteral("fern.txt")});
    const std::wstring away = (root + QStringLiteral("\\fern.txt")).toStdWString();
    if (!SetFileAttributesW(away.c_str(), FILE_ATTRIBUTE_OFFLINE) ||
        !(GetFileAttributesW(away.c_str()) & FILE_ATTRIBUTE_OFFLINE))
        QSKIP("this file system keeps no offline attribute (Wine)");
    ZipList_Type list;
    int choice = 1;
    RecordingHooks hooks;
    AddFilesToList(list, root, choice, hooks);
    QCOMPARE(list.size(), 2);
    for (const auto& e : std::as_const(list)) {
        QCOMPARE(e.OnlineOnly, e.FileName == QStringLiteral("fern.txt"));
        QCOMPARE(e.OrigSize, qint64(e.FileName.size()));
    }
#endif
}

void TestFolderScan::driveRoots_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("root");
    QTest::newRow("USB stick") << QStringLiteral("E:\\") << true;
    QTest::newRow("forward slash, small letter") << QStringLiteral("e:/") << true;
    QTest::newRow("drive without separator") << QStringLiteral("C:") << true;
    QTest::newRow("a folder of the drive") << QStringLiteral("C:\\Daten") << false;
    QTest::newRow("a share") << QStringLiteral("\\\\server\\freigabe") << false;
    QTest::newRow("POSIX root") << QStringLiteral("/") << false;
    QTest::newRow("relative") << QStringLiteral("E:Daten") << false;
}

// Only at a drive's root are the recycle bin and the page file the system's.
void TestFolderScan::driveRoots() {
    QFETCH(QString, path);
    QFETCH(bool, root);
    QCOMPARE(qm::isDriveRoot(path), root);
}

QTEST_GUILESS_MAIN(TestFolderScan)
#include "tst_FolderScan.moc"
