// The ZIP writer judged by Python's zipfile and Info-ZIP unzip.
#include "ArchiveCheck.h"
#include "archive/ZipWriter.h"
#include "common/FileFacts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <thread>

using qm::ZipWriter;

namespace {

// Text with some noise, so that Deflate has work of both kinds.
QByteArray sampleData(qint64 size, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray data;
    data.reserve(size);
    while (data.size() < size) {
        data.append("Rechnung Nr. ");
        data.append(QByteArray::number(rng.bounded(100000)));
        if (rng.bounded(4) == 0) {
            for (int i = 0; i < 16; ++i) {
                const quint32 noise = rng.generate();
                data.append(reinterpret_cast<const char*>(&noise), 4);
            }
        } else {
            data.append(" Müller\r\n");
        }
    }
    data.truncate(size);
    return data;
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(data), data.size());
}

const QDateTime kWhen(QDate(2013, 1, 15), QTime(10, 20, 30));

QString entrySha256(const QJsonObject& zip, const QString& name) {
    for (const QJsonValue& e : zip[QStringLiteral("entries")].toArray())
        if (e[QStringLiteral("name")].toString() == name)
            return e[QStringLiteral("sha256")].toString();
    return {};
}

QString sha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray noise(qint64 size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    return data;
}

QString md5Of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct AddedEntry {
    QString name;
    QByteArray data; // files only
    bool folder = false;
};

// Several pieces, joined into one stream and written at once.
const qint64 kLarge = ZipWriter::kChunkSize * 3 + 1000;
// More than the writer holds back: streamed, its header completed after the data.
const qint64 kStreamed = ZipWriter::kInFlightBytes + ZipWriter::kChunkSize + 5;

// A tree of every kind of entry: folders, small and empty files, text in several
// pieces, data that does not compress, and a file that streams.
QList<AddedEntry> mixedEntries() {
    return {
        {QStringLiteral("ORVAN2000"), {}, true},
        {QStringLiteral("ORVAN2000\\Jän\\Müller.txt"), sampleData(5000, 1)},
        {QStringLiteral("ORVAN2000\\leer.txt"), {}},
        {QStringLiteral("ORVAN2000\\groß.bin"), sampleData(kLarge, 2)},
        {QStringLiteral("ORVAN2000\\Bilder"), {}, true},
        {QStringLiteral("ORVAN2000\\Bilder\\foto.jpg"), noise(ZipWriter::kChunkSize * 2 + 77, 3)},
        {QStringLiteral("ORVAN2000\\Sicherung.dat"), sampleData(kStreamed, 4)},
    };
}

// Writes the entries' files into `dir` and packs them with `threads` workers.
void packEntries(const QString& dir, const QString& archive, const QList<AddedEntry>& added, int threads) {
    ZipWriter zip(archive, threads);
    int n = 0;
    for (const AddedEntry& e : added) {
        if (e.folder) {
            zip.addFolder(e.name, kWhen);
            continue;
        }
        const QString source = QDir(dir).filePath(QStringLiteral("src%1").arg(++n));
        if (!QFileInfo::exists(source))
            writeFile(source, e.data);
        zip.addFile(source, e.name, kWhen);
    }
    zip.close();
}

// Whether this process holds `path` open: on Windows, as the product sees it when it opens its
// table for itself alone; elsewhere among the process's open files.
bool heldOpen(const QString& path) {
#ifdef Q_OS_WIN
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                                 GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
#else
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            return true;
    return false;
#endif
}

} // namespace

class TestZipWriter : public QObject {
    Q_OBJECT

private slots:
    void entriesHaveTheFixedFormat();
    void sameBytesWhateverTheThreads();
    void emptyArchiveIsValid();
    void singleFolderEntry_data();
    void singleFolderEntry();
    void failedEntryLeavesValidArchive_data();
    void failedEntryLeavesValidArchive();
    void linkAtArchivePathIsNotFollowed_data();
    void linkAtArchivePathIsNotFollowed();
    void archiveThatCannotBeCreatedNamesThePath();
    void entryCountBeyond16Bits_data();
    void entryCountBeyond16Bits();
    void addingAfterCloseIsAnError();
    void shortcutIsPackedAsItsOwnBytes();
    void fileSavedWhilePacked_data();
    void fileSavedWhilePacked();
    void nextFileOpenedOnlyWhenDue();
    void memoryRunsOutWhilePacking();
};

void TestZipWriter::entriesHaveTheFixedFormat() {
    QTemporaryDir dir;
    const QList<AddedEntry> added = mixedEntries();
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    packEntries(dir.path(), archive, added, 0);

    QByteArray unzipOut;
    QVERIFY2(unzipTestPasses(archive, &unzipOut), unzipOut.constData());
    const QJsonObject zip = zipCheck(archive);
    QVERIFY(zip.value(QStringLiteral("testzip")).isNull());
    QCOMPARE(zip.value(QStringLiteral("comment")).toString(), QString());
    QCOMPARE(zip.value(QStringLiteral("eocd64")).toBool(), false);
    const QJsonArray entries = zip.value(QStringLiteral("entries")).toArray();
    QCOMPARE(entries.size(), added.size());

    qint64 expectedArchiveSize = 22;
    for (int i = 0; i < added.size(); ++i) {
        const AddedEntry& a = added[i];
        const QJsonObject e = entries[i].toObject();
        const QJsonObject local = e[QStringLiteral("local")].toObject();
        const QByteArray name = (a.folder ? a.name + QStringLiteral("\\") : a.name).toUtf8();
        const QString nameHex = QString::fromLatin1(name.toHex());
        QCOMPARE(e[QStringLiteral("name_hex")].toString(), nameHex);
        QCOMPARE(local[QStringLiteral("name_hex")].toString(), nameHex);
        QCOMPARE(e[QStringLiteral("flags")].toInt(), 0x800);
        QCOMPARE(local[QStringLiteral("flags")].toInt(), 0x800);
        QCOMPARE(e[QStringLiteral("version_needed")].toInt(), 20);
        QCOMPARE(local[QStringLiteral("version_needed")].toInt(), 20);
        QCOMPARE(e[QStringLiteral("version_made")].toInt(), 20);
        QCOMPARE(e[QStringLiteral("made_system")].toInt(), 0);
        QCOMPARE(e[QStringLiteral("method")].toInt(), a.folder ? 0 : 8);
        QCOMPARE(local[QStringLiteral("method")].toInt(), a.folder ? 0 : 8);
        QCOMPARE(e[QStringLiteral("date_time")].toArray(), (QJsonArray{2013, 1, 15, 10, 20, 30}));
        QCOMPARE(e[QStringLiteral("extra_hex")].toString(), QString());
        QCOMPARE(local[QStringLiteral("extra_hex")].toString(), QString());
        QCOMPARE(e[QStringLiteral("comment_len")].toInt(), 0);
        for (const char* field : {"crc", "compress_size", "file_size"})
            QCOMPARE(local[QLatin1String(field)].toDouble(), e[QLatin1String(field)].toDouble());
        QCOMPARE(e[QStringLiteral("file_size")].toDouble(), double(a.data.size()));
        QCOMPARE(e[QStringLiteral("sha256")].toString(), sha256(a.data));
        if (!a.folder)
            QVERIFY2(e[QStringLiteral("deflate_whole")].toBool(), qPrintable(a.name));
        if (a.data.size() == kLarge || a.data.size() == kStreamed) // text shrinks
            QVERIFY(e[QStringLiteral("compress_size")].toDouble() < 0.8 * double(a.data.size()));
        if (a.name.endsWith(QStringLiteral(".jpg"))) // noise is stored in the stream, barely larger
            QVERIFY(e[QStringLiteral("compress_size")].toDouble() < 1.001 * double(a.data.size()));
        expectedArchiveSize +=
            30 + 46 + 2 * name.size() + qint64(e[QStringLiteral("compress_size")].toDouble());
    }
    // Nothing else in the file: no data descriptors, extra fields or padding.
    QCOMPARE(QFileInfo(archive).size(), expectedArchiveSize);

    // The MD5 taken while writing is the archive's, and the transfer's checksum uses it.
    const QString digest = md5Of(readAll(archive));
    RecordingHooks hooks;
    QCOMPARE(qm::MD5FromFile(archive, hooks), digest);
}

void TestZipWriter::sameBytesWhateverTheThreads() {
    QTemporaryDir dir;
    const QList<AddedEntry> added = mixedEntries();
    const QString one = dir.filePath(QStringLiteral("one.zip"));
    const QString four = dir.filePath(QStringLiteral("four.zip"));
    packEntries(dir.path(), one, added, 1);
    packEntries(dir.path(), four, added, 4);
    const QByteArray a = readAll(one);
    QVERIFY(a.size() > kStreamed / 4);
    QVERIFY(a == readAll(four));
}

void TestZipWriter::emptyArchiveIsValid() {
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("empty.zip"));
    ZipWriter(archive).close();
    QCOMPARE(QFileInfo(archive).size(), qint64(22));
    const QJsonObject zip = zipCheck(archive);
    QVERIFY(zip.contains(QStringLiteral("entries")));
    QCOMPARE(zip.value(QStringLiteral("entries")).toArray().size(), 0);
    QByteArray out;
    QVERIFY2(unzipTestPasses(archive, &out), out.constData());
}

void TestZipWriter::singleFolderEntry_data() {
    QTest::addColumn<QString>("given");
    QTest::newRow("name without backslash") << QStringLiteral("ORVAN2000");
    QTest::newRow("name with backslash") << QStringLiteral("ORVAN2000\\");
}

void TestZipWriter::singleFolderEntry() {
    QFETCH(QString, given);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("f.zip"));
    {
        ZipWriter zip(archive);
        zip.addFolder(given, kWhen);
    } // the destructor closes
    QCOMPARE(entryNames(zipCheck(archive)), QStringList{QStringLiteral("ORVAN2000\\")});
    QCOMPARE(QFileInfo(archive).size(), qint64(30 + 46 + 2 * 10 + 22));
    QByteArray out;
    QVERIFY2(unzipTestPasses(archive, &out), out.constData());
}

void TestZipWriter::failedEntryLeavesValidArchive_data() {
    QTest::addColumn<bool>("whilePacked");
    QTest::newRow("source gone before") << false;
    // Read through the file that was opened: it is packed as it was, whole.
    QTest::newRow("source removed while streamed: packed as opened") << true;
}

// The entries before the file that fails stay, the file's own bytes are taken back,
// nothing after it is packed, and the archive's MD5 is still right.
void TestZipWriter::failedEntryLeavesValidArchive() {
    QFETCH(bool, whilePacked);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("part.zip"));
    const QString first = dir.filePath(QStringLiteral("first.txt"));
    const QString second = dir.filePath(QStringLiteral("zweite Datei.bin"));
    const QString third = dir.filePath(QStringLiteral("third.txt"));
    writeFile(first, sampleData(3000, 3));
    writeFile(third, sampleData(3000, 5));
    if (whilePacked)
        writeFile(second, sampleData(ZipWriter::kInFlightBytes * 4, 4));

    ZipWriter zip(archive);
    zip.addFile(first, QStringLiteral("Belege\\first.txt"), kWhen);
    zip.addFile(second, QStringLiteral("Belege\\zweite Datei.bin"), kWhen);
    zip.addFile(third, QStringLiteral("Belege\\third.txt"), kWhen);
    zip.finish();
    if (whilePacked) {
        const QByteArray before = readAll(second);
        while (zip.progress().started < 2)
            QVERIFY(!zip.wait(5));
        QVERIFY(QFile::remove(second));
        zip.close();
        QCOMPARE(zip.entryCount(), 3);
        QCOMPARE(entrySha256(zipCheck(archive), QStringLiteral("Belege\\zweite Datei.bin")), sha256(before));
        QVERIFY(zip.changedWhilePacked().isEmpty());
        return;
    }
    try {
        zip.close();
        QFAIL("no error for a vanished file");
    } catch (const qm::SourceReadError& e) {
        QCOMPARE(e.path(), second);
        QVERIFY2(e.message().startsWith(QStringLiteral("Die Datei \"") + second +
                                        QStringLiteral("\" konnte nicht gelesen werden: ")),
                 qPrintable(e.message()));
    }
    QCOMPARE(zip.progress().written, 1);

    QByteArray out;
    QVERIFY2(unzipTestPasses(archive, &out), out.constData());
    const QJsonObject check = zipCheck(archive);
    QVERIFY(check.value(QStringLiteral("testzip")).isNull());
    QCOMPARE(entryNames(check), QStringList{QStringLiteral("Belege\\first.txt")});
    const qint64 packed =
        qint64(check[QStringLiteral("entries")][0][QStringLiteral("compress_size")].toDouble());
    QCOMPARE(QFileInfo(archive).size(), 30 + 46 + 2 * 16 + packed + 22);
    QCOMPARE(zip.md5(), md5Of(readAll(archive)));
}

void TestZipWriter::linkAtArchivePathIsNotFollowed_data() {
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("link to nothing") << false;
}

void TestZipWriter::linkAtArchivePathIsNotFollowed() {
#ifdef Q_OS_WIN
    QSKIP("symbolic links and FIFOs are POSIX matters; a Windows shortcut is a plain file");
#endif
    QFETCH(bool, targetExists);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("victim.txt"));
    const QString archive = dir.filePath(QStringLiteral("Belege_AUTO-094107.zip"));
    if (targetExists)
        writeFile(target, "keep me");
    QVERIFY(QFile::link(target, archive));

    ZipWriter zip(archive);
    zip.addFolder(QStringLiteral("Belege"), kWhen);
    zip.close();

    QVERIFY(!QFileInfo(archive).isSymLink());
    QCOMPARE(entryNames(zipCheck(archive)), QStringList{QStringLiteral("Belege\\")});
    QCOMPARE(QFileInfo::exists(target), targetExists);
    if (targetExists) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
    }
}

void TestZipWriter::archiveThatCannotBeCreatedNamesThePath() {
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("fehlt/a.zip"));
    try {
        ZipWriter zip(archive);
        QFAIL("no error for a missing folder");
    } catch (const qm::Error& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Die Datei \"") + archive +
                                        QStringLiteral("\" konnte nicht erstellt werden: ")),
                 qPrintable(e.message()));
    }
}

void TestZipWriter::entryCountBeyond16Bits_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("zip64End");
    QTest::newRow("65534 entries fit the end record") << 0xFFFE << false;
    QTest::newRow("65535 entries need the ZIP64 end record") << 0xFFFF << true;
}

void TestZipWriter::entryCountBeyond16Bits() {
    QFETCH(int, count);
    QFETCH(bool, zip64End);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("viele.zip"));
    {
        ZipWriter zip(archive);
        for (int i = 0; i < count; ++i)
            zip.addFolder(QStringLiteral("d%1").arg(i), kWhen);
        zip.close();
    }
    const QJsonObject check = zipCheck(archive, QStringLiteral("--count"));
    QCOMPARE(check.value(QStringLiteral("count")).toInt(), count);
    QCOMPARE(check.value(QStringLiteral("eocd64")).toBool(), zip64End);
    QCOMPARE(check.value(QStringLiteral("locator")).toBool(), zip64End);
    QVERIFY(check.value(QStringLiteral("testzip")).isNull());
    QByteArray out;
    QVERIFY2(unzipTestPasses(archive, &out), out.right(2000).constData());
}

void TestZipWriter::addingAfterCloseIsAnError() {
    QTemporaryDir dir;
    ZipWriter zip(dir.filePath(QStringLiteral("zu.zip")));
    zip.close();
    QVERIFY_THROWS_EXCEPTION(qm::Error, zip.addFolder(QStringLiteral("spaet"), kWhen));
    zip.close();
}

// A shortcut (.lnk) is packed as the file it is: its own bytes and size, not its target's.
void TestZipWriter::shortcutIsPackedAsItsOwnBytes() {
#ifndef Q_OS_WIN
    QSKIP("shortcuts are Windows files");
#else
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Preisliste.pdf"));
    writeFile(target, noise(3 << 20, 7));
    const QString lnk = dir.filePath(QStringLiteral("Preisliste.lnk"));
    QVERIFY(QFile::link(target, lnk)); // a shortcut on Windows
    const QByteArray own = readAll(lnk);
    QVERIFY(own.size() > 0 && own.size() < 4096);

    const QString archive = dir.filePath(QStringLiteral("desktop.zip"));
    ZipWriter zip(archive);
    zip.addFile(QDir::toNativeSeparators(lnk), QStringLiteral("Desktop\\Preisliste.lnk"));
    zip.close();
    const QJsonObject check = zipCheck(archive);
    QCOMPARE(entryNames(check), QStringList{QStringLiteral("Desktop\\Preisliste.lnk")});
    const QJsonObject e = check[QStringLiteral("entries")][0].toObject();
    QCOMPARE(e[QStringLiteral("file_size")].toDouble(), double(own.size()));
    QCOMPARE(e[QStringLiteral("sha256")].toString(), sha256(own));
    QByteArray out;
    QVERIFY2(unzipTestPasses(archive, &out), out.constData());
#endif
}

void TestZipWriter::fileSavedWhilePacked_data() {
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("saved safely: a new file renamed over it, again and again") << false;
    QTest::newRow("written in place while packed") << true;
}

// The product saves a file while it is packed. Renamed over it, each entry is one of the
// file's states, never a mix. Written in place behind what was read, the entry is named as
// changed while packed (the reads of a streamed file stay within the read-ahead, so its end
// is read after the change).
void TestZipWriter::fileSavedWhilePacked() {
    QFETCH(bool, inPlace);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("stand.zip"));
    const QString table = dir.filePath(QStringLiteral("KUNDEN.DBF"));
    const QString fresh = dir.filePath(QStringLiteral("KUNDEN.NEU"));
    const qint64 size = ZipWriter::kInFlightBytes * (inPlace ? 16 : 3);
    const QByteArray states[2] = {noise(size, 11), noise(size, 12)};
    writeFile(table, states[0]);
    std::atomic<bool> packing{!inPlace};
    std::thread product([&] {
        for (int i = 1; packing; ++i) {
            writeFile(fresh, states[i % 2]);
            QFile::rename(fresh, table); // replaces it, as the product's safe save does
        }
    });
    const int entries = inPlace ? 1 : 6;
    QStringList changed;
    {
        ZipWriter zip(archive);
        for (int i = 0; i < entries; ++i)
            zip.addFile(table, QStringLiteral("Daten\\KUNDEN-%1.DBF").arg(i), kWhen);
        zip.finish();
        if (inPlace) {
            while (zip.progress().started < 1)
                QVERIFY(!zip.wait(1));
            QFile f(table);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(size - 100));
            QCOMPARE(f.write("neuer Stand"), qint64(11));
        }
        zip.close();
        changed = zip.changedWhilePacked();
    }
    packing = false;
    product.join();
    const QJsonObject check = zipCheck(archive);
    QVERIFY(check[QStringLiteral("testzip")].isNull());
    if (inPlace) {
        QCOMPARE(changed, QStringList{table});
        return;
    }
    for (int i = 0; i < entries; ++i) {
        const QString sha = entrySha256(check, QStringLiteral("Daten\\KUNDEN-%1.DBF").arg(i));
        QVERIFY2(sha == sha256(states[0]) || sha == sha256(states[1]),
                 qPrintable(QStringLiteral("entry %1 mixes two saves").arg(i)));
    }
}

// While a large file is packed, the small table behind it stays closed until the workers are due
// to reach it: the product can open it for itself alone meanwhile.
void TestZipWriter::nextFileOpenedOnlyWhenDue() {
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("Sicherung.bin"));
    const QString table = dir.filePath(QStringLiteral("KUNDEN.DBF"));
    writeFile(big, noise(ZipWriter::kInFlightBytes * 24, 21));
    writeFile(table, sampleData(5000, 22));
    bool looked = false;
    {
        ZipWriter zip(dir.filePath(QStringLiteral("stand.zip")));
        zip.addFile(big, QStringLiteral("Sicherung.bin"), kWhen);
        zip.addFile(table, QStringLiteral("KUNDEN.DBF"), kWhen);
        zip.finish();
        while (!zip.wait(1)) {
            const ZipWriter::Progress p = zip.progress();
            if (!looked && p.started == 1 && p.written == 0) {
                QVERIFY2(!heldOpen(table), "opened long before it is packed");
                looked = true;
            }
        }
        zip.close();
        QCOMPARE(zip.entryCount(), 2);
    }
    QVERIFY(looked);
}

// Memory runs out while the files are packed (the process may map only a little more): a
// message, or an archive closed before the entry that failed, never the end of the program.
void TestZipWriter::memoryRunsOutWhilePacking() {
#if !defined(Q_OS_LINUX)
    QSKIP("the limit on a process's memory is Linux's here");
#elif defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer maps far more memory than any limit this test could set");
#else
    // Memory freed by earlier tests stays with the process and would serve the packing.
    if (qEnvironmentVariableIsEmpty("QM_ALONE_IN_PROCESS"))
        QSKIP("runs in a process of its own: tst_ZipWriter_memory");
    QTemporaryDir dir;
    QStringList sources;
    for (int i = 0; i < 8; ++i) {
        sources << dir.filePath(QStringLiteral("d%1.bin").arg(i));
        writeFile(sources.last(), noise(ZipWriter::kChunkSize * 2, quint32(30 + i)));
    }
    const QString archive = dir.filePath(QStringLiteral("knapp.zip"));
    QFile status(QStringLiteral("/proc/self/status"));
    QVERIFY(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    const qsizetype at = text.indexOf("\nVmSize:");
    QVERIFY(at >= 0);
    QString message;
    bool readError = false;
    {
        ZipWriter zip(archive, 4);
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_AS, &old) == 0);
        const qint64 mapped =
            text.mid(at + 8, text.indexOf('\n', at + 1) - at - 8).trimmed().split(' ')[0].toLongLong();
        rlimit limit = old;
        limit.rlim_cur = rlim_t((mapped + 1024) * 1024); // 1 MiB more than mapped now
        QVERIFY(::setrlimit(RLIMIT_AS, &limit) == 0);
        try {
            for (int i = 0; i < sources.size(); ++i)
                zip.addFile(sources[i], QStringLiteral("d%1.bin").arg(i), kWhen);
            zip.close();
        } catch (const qm::SourceReadError& e) {
            readError = true;
            message = e.reason();
        } catch (const qm::Error& e) {
            message = e.message();
        }
        ::setrlimit(RLIMIT_AS, &old);
    }
    QVERIFY2(message.endsWith(qm::outOfResourcesText()), qPrintable(message));
    if (readError)
        QVERIFY(zipCheck(archive)[QStringLiteral("testzip")].isNull()); // the entries before it
#endif
}

QTEST_GUILESS_MAIN(TestZipWriter)
#include "tst_ZipWriter.moc"
