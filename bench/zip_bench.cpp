// The folder archive against the tools a user would otherwise use, on a generated
// tree like a customer's product folder: about 40 % text, CSV and dBASE-like tables,
// 40 % already compressed data (random bytes as in photos and PDF images, and real
// Deflate output as in ZIP backups), 20 % program files; many files of mixed sizes.
// The tree is made at run time from a fixed seed.
//
// Interleaved runs of: our MakeDir2Zip (in a child process, which reports its own
// peak memory and the longest stretch without a pump), `zip -r -6 -q`,
// `7z a -tzip -mx=5` (multi-threaded) and `pigz -6 -p2` on a tar of the same tree.
// Then the bytes of a 1-worker and a 4-worker archive compared, and one run while
// another process keeps every core busy. Prints medians and ratios.
//
// With --windows, the same archive by the Windows build of this benchmark under Wine
// beside this Linux one, on the same tree and machine, interleaved: the start of a
// process alone, then the whole packing, each as the wall time a user waits, and the
// packing inside the process (scan and compression) as the program itself clocks it.
//
// usage: zip_bench [total MiB, default 1024] [runs, default 3]
//        (the tree goes to TMPDIR; it needs about 4 times the size free)
//        zip_bench --windows ZIP_BENCH.EXE [MiB, default 300] [runs, default 5] [LINUX_ZIP_BENCH]
//          (ZIP_BENCH.EXE: the Windows build's, beside its DLLs; run in a Wine prefix of its
//          own made in TMPDIR by scripts/wine-run.sh's recipe; QM_WINE names wine64, default
//          /usr/lib/wine/wine64; the Linux side is this program unless another build is
//          named, to compare versions)
//        zip_bench --make FOLDER MIB          the tree alone (0 MiB: nothing, a start alone)
//        zip_bench --pack FOLDER TEMP WORKERS our archive alone (0 workers: one per core)
//        zip_bench --cancel MIB              how long a cancel waits, at points of one file's packing
#include "BenchSupport.h"
#include "archive/Archives.h"
#include "archive/ZipWriter.h"
#include "common/Clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- the tree

class Content {
public:
    explicit Content(std::uint64_t seed) : m_rng(seed) {}

    std::uint32_t below(std::uint32_t n) { return std::uint32_t(m_rng() % n); }

    // Words of business text, the frequent ones far more often.
    const char* word() {
        static const char* const words[] = {
            "Rechnung", "Lieferschein", "Artikel", "Menge", "Preis",   "Müller GmbH", "Kunde",   "Straße",
            "Auftrag",  "Gutschrift",   "Mahnung", "Lager", "Bestand", "Schmidt",     "Meier",   "Hamburg",
            "München",  "Berlin",       "Summe",   "Netto", "Brutto",  "MwSt",        "Zahlung", "offen",
            "bezahlt",  "Konto",        "Bank",    "Datum", "Nummer",  "Position"};
        const std::uint32_t r = below(1000);
        return words[std::min<std::uint32_t>(29, r * r / 33334)];
    }

    // CSV export or report text.
    void text(std::string& o, size_t n) {
        char b[64];
        while (o.size() < n) {
            if (below(4) == 0) {
                std::snprintf(b, sizeof b, "%02u.%02u.20%02u;", below(28) + 1, below(12) + 1, 10 + below(15));
                o += b;
            }
            std::snprintf(b, sizeof b, ";%u;%u,%02u;", below(100000), below(10000), below(100));
            o += word();
            o += b;
            o += word();
            o += ' ';
            o += word();
            o += "\r\n";
        }
        o.resize(n);
    }

    // dBASE-like table: fixed-width records, space-padded fields.
    void table(std::string& o, size_t n) {
        o.append(32, '\x03');
        char b[64];
        while (o.size() < n) {
            std::string f = word();
            f.resize(20, ' ');
            o += ' ';
            o += f;
            f = std::string(word()) + " " + word();
            f.resize(30, ' ');
            o += f;
            std::snprintf(b, sizeof b, "%10u%12.2f%8u", below(1000000), below(100000) / 100.0,
                          20100101 + below(150000));
            o += b;
            f = below(3) == 0 ? word() : "";
            f.resize(40, ' ');
            o += f;
        }
        o.resize(n);
    }

    void random(std::string& o, size_t n) {
        const size_t at = o.size();
        o.resize(at + n);
        for (size_t i = at; i < at + n; i += 8) {
            const std::uint64_t v = m_rng();
            std::memcpy(&o[i], &v, std::min<size_t>(8, at + n - i));
        }
    }

    // What a ZIP backup or a PDF's text streams hold: real Deflate output.
    void deflated(std::string& o, size_t n) {
        std::string t;
        text(t, n * 3 + 1024);
        std::vector<unsigned char> out(compressBound(uLong(t.size())));
        uLongf size = uLongf(out.size());
        compress2(out.data(), &size, reinterpret_cast<const Bytef*>(t.data()), uLong(t.size()), 1);
        o.append(reinterpret_cast<const char*>(out.data()), std::min<size_t>(size, n));
        if (o.size() < n)
            random(o, n - o.size());
    }

    // Program-like: short opcodes, call addresses, zero padding, string tables.
    void program(std::string& o, size_t n) {
        const size_t end = o.size() + n;
        while (o.size() < end) {
            const std::uint32_t k = below(10);
            if (k < 6) {
                for (int i = 0; i < 256; ++i) {
                    const std::uint32_t r = below(256);
                    o += char(r < 128 ? r % 16 : r < 200 ? 0x40 + below(64) : below(256));
                    if (below(8) == 0)
                        o += "\x48\x89";
                    if (below(12) == 0) {
                        const std::uint32_t a = below(65536);
                        o += '\xe8';
                        o.append(reinterpret_cast<const char*>(&a), 4);
                    }
                }
            } else if (k < 8) {
                o.append(64 + below(512), '\0');
            } else {
                for (int i = 0; i < 8; ++i) {
                    o += word();
                    o += '\0';
                }
            }
        }
        o.resize(end);
    }

    // Mostly small files, some of hundreds of KiB, a few of several MiB: about 12 000
    // files per GiB, as in the customer trees we measured.
    size_t size() {
        const std::uint32_t r = below(1000);
        const auto logUniform = [&](double lo, double hi) {
            std::uniform_real_distribution<double> d(std::log(lo), std::log(hi));
            return size_t(std::exp(d(m_rng)));
        };
        if (r < 900)
            return logUniform(256, 32 * 1024);
        if (r < 993)
            return logUniform(32 * 1024, 1 << 20);
        return logUniform(1 << 20, 24 << 20);
    }

private:
    std::mt19937_64 m_rng;
};

struct TreeFacts {
    int files = 0;
    int folders = 0;
    std::map<std::string, qint64> bytesByKind;
};

TreeFacts buildTree(const QString& root, qint64 total) {
    Content c(20140408);
    TreeFacts facts;
    qint64 made = 0;
    QString folder;
    std::string data;
    while (made < total) {
        if (facts.files % 120 == 0) {
            folder = root + QStringLiteral("/Daten%1/Kunde_%2")
                                .arg(facts.folders / 20)
                                .arg(facts.folders % 20, 3, 10, QLatin1Char('0'));
            QDir().mkpath(folder);
            ++facts.folders;
        }
        const size_t size = std::min<size_t>(c.size(), size_t(total - made) + 256);
        data.clear();
        const std::uint32_t kind = c.below(100);
        QString name;
        const char* label = "";
        if (kind < 20) {
            c.text(data, size);
            name = QStringLiteral("Export_%1.csv");
            label = "text";
        } else if (kind < 40) {
            c.table(data, size);
            name = QStringLiteral("ARTIKEL%1.DBF");
            label = "text";
        } else if (kind < 60) {
            c.random(data, size);
            name = QStringLiteral("Scan_%1.jpg");
            label = "compressed";
        } else if (kind < 80) {
            c.deflated(data, size);
            name = QStringLiteral("Sicherung_%1.zip");
            label = "compressed";
        } else {
            c.program(data, size);
            name = QStringLiteral("Modul%1.dll");
            label = "program";
        }
        QFile f(folder + u'/' + name.arg(facts.files));
        if (!f.open(QIODevice::WriteOnly) || f.write(data.data(), qint64(data.size())) != qint64(data.size()))
            qFatal("cannot write %s", qPrintable(f.fileName()));
        facts.bytesByKind[label] += qint64(data.size());
        made += qint64(data.size());
        ++facts.files;
    }
    return facts;
}

// ---- our archive, in a child process of its own

struct PumpClock : qm::UserHooks {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    qint64 longestScan = 0;    // the part of the scan, while "Analysiere Verzeichnis" is shown
    QString step, longestStep; // the status line shown when the longest stretch ended
    void tick() {
        const qint64 t = clock.nsecsElapsed();
        if (t - last > longest) {
            longest = t - last;
            longestStep = step;
        }
        if (step.startsWith(QStringLiteral("Analysiere")))
            longestScan = std::max(longestScan, t - last);
        last = t;
    }
    qm::MsgAnswer message(const qm::MessageRequest&) override { return qm::MsgAnswer::Yes; }
    qint64 scanEnded = 0; // when the first status after the folders' came
    void status(const QString& text) override {
        tick();
        if (scanEnded == 0 && step.startsWith(QStringLiteral("Analysiere")) &&
            !text.startsWith(QStringLiteral("Analysiere")))
            scanEnded = last;
        step = text;
    }
    void pump() override { tick(); }
};

struct NoWindow : qm::ArchiveTarget {
    QString file;
    void setFileToSend(const QString& path) override { file = path; }
    void setMessageLines(const QStringList&) override {}
    void setArchiveProgress(qint64, qint64) override {}
    void showFileInfo() override {}
};

// Child: zip_bench --pack ROOT ARCHIVE-FOLDER WORKERS. Prints one result line.
int packChild(const QString& root, const QString& archives, int workers) {
    qputenv("TEMP", QFile::encodeName(archives));
    qm::setClock([] { return QDateTime(QDate(2014, 4, 8), QTime(9, 41, 7)); }); // same folder entry times
    qm::ZipWriter::setWorkerCount(workers);
    PumpClock hooks;
    NoWindow target;
    int choice = 1;
    hooks.clock.start();
    if (!qm::MakeDir2Zip(root, choice, target, hooks))
        return 1;
    hooks.tick();
    std::printf("RESULT %lld %ld %s\n", static_cast<long long>(hooks.longest), qm::bench::peakRssKiB(),
                target.file.toUtf8().constData());
    std::printf("STEP %s\n", qPrintable(hooks.longestStep));
    std::printf("SCAN %lld\n", static_cast<long long>(hooks.longestScan));
    std::printf("TIMES %lld %lld\n", static_cast<long long>(hooks.scanEnded),
                static_cast<long long>(hooks.clock.nsecsElapsed()));
    std::printf("WORKERS %d\n", workers > 0 ? workers : QThread::idealThreadCount());
    return 0;
}

struct OurRun {
    double seconds = 0;
    double gapMs = 0;
    long peakKiB = 0;
    QString archive;
    QString gapStep;
    double scanGapMs = 0;   // of gapMs, the longest during the scan
    double scanSeconds = 0; // inside the process: the folders read
    double packSeconds = 0; // inside the process: scan and archive
    int workers = 0;        // as the process told
};

// The program that packs: this one, or the Windows build under Wine.
using Packer = qm::bench::Program;

Packer thisProgram() {
    return {QCoreApplication::applicationFilePath(), {}, false};
}

// The child's peak memory comes from GNU time: a child's own rusage would count the
// pages of this (large) process that the fork copied before the exec. (Under Wine the
// process that GNU time starts becomes the Windows program.)
OurRun packOurs(const QString& root, const QString& archives, int workers,
                const Packer& packer = thisProgram()) {
    const QString peakFile = archives + QStringLiteral("/../peak.txt");
    QProcess p;
    p.setProcessEnvironment(packer.environment);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("/usr/bin/time"),
            QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), peakFile,
                        packer.program} +
                packer.before +
                QStringList{QStringLiteral("--pack"), packer.path(root), packer.path(archives),
                            QString::number(workers)});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        qFatal("our archive failed: %s", p.readAllStandardError().constData());
    OurRun r;
    r.seconds = t.nsecsElapsed() / 1e9;
    QFile peak(peakFile);
    if (peak.open(QIODevice::ReadOnly))
        r.peakKiB = peak.readAll().trimmed().split('\n').last().trimmed().toLong();
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (line.startsWith("RESULT ")) {
            const QList<QByteArray> f = line.split(' ');
            r.gapMs = f.value(1).toLongLong() / 1e6;
            r.archive = packer.linuxPath(
                QString::fromUtf8(line.mid(line.indexOf(' ', line.indexOf(' ', 7) + 1) + 1).trimmed()));
        } else if (line.startsWith("TIMES ")) {
            const QList<QByteArray> f = line.trimmed().split(' ');
            r.scanSeconds = f.value(1).toLongLong() / 1e9;
            r.packSeconds = f.value(2).toLongLong() / 1e9;
        } else if (line.startsWith("WORKERS ")) {
            r.workers = line.mid(8).trimmed().toInt();
        } else if (line.startsWith("SCAN ")) {
            r.scanGapMs = line.mid(5).toLongLong() / 1e6;
        } else if (line.startsWith("STEP ")) {
            r.gapStep = QString::fromUtf8(line.mid(5));
        }
    }
    return r;
}

bool sameBytes(const QString& a, const QString& b) {
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

qint64 sizeOf(const QString& path) {
    return QFileInfo(path).size();
}

// The entries of an archive as Python's zipfile reads them (name, CRC, size, date), in
// name order: folders are listed in each system's own order, which decides the order of
// the entries and so the bytes.
QByteArray entriesOf(const QString& archive) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral(
                 "import sys,zipfile\n"
                 "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
                 "    print(i.filename, i.CRC, i.file_size, i.date_time)"),
             archive});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        qFatal("cannot read %s", qPrintable(archive));
    return p.readAllStandardOutput();
}

// The start of a process that does nothing (a tree of 0 MiB): loading, the C++ and Qt
// start, the end.
double startSeconds(const Packer& packer, const QString& nowhere) {
    QProcess p;
    p.setProcessEnvironment(packer.environment);
    QElapsedTimer t;
    t.start();
    p.start(packer.program,
            packer.before + QStringList{QStringLiteral("--make"), packer.path(nowhere), QStringLiteral("0")});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        qFatal("%s does not start: %s", qPrintable(packer.program), p.readAllStandardError().constData());
    return t.nsecsElapsed() / 1e9;
}

// The Windows build under Wine beside this one, on one tree, in a Wine prefix of its own.
int compareWithWindows(const QString& exe, qint64 mib, int runs, const QString& linuxProgram) {
    QTemporaryDir tmp;
    const QString base = tmp.path();
    const QString root = base + QStringLiteral("/Belege");
    const QString linuxArchives = base + QStringLiteral("/linux/archive");
    const QString windowsArchives = base + QStringLiteral("/windows/archive");
    QDir().mkpath(linuxArchives);
    QDir().mkpath(windowsArchives);
    const TreeFacts facts = buildTree(root, mib << 20);
    std::printf("tree: %d files in %d folders, %lld MiB\n", facts.files, facts.folders,
                static_cast<long long>(mib));

    const qm::bench::WinePrefix prefix(base + QStringLiteral("/wine"));
    const Packer windows = prefix.windows(exe);
    Packer linux = thisProgram();
    if (!linuxProgram.isEmpty())
        linux.program = linuxProgram;
    const QString nowhere = base + QStringLiteral("/none");
    startSeconds(windows, nowhere); // the first start fills the prefix's caches

    struct Figures {
        std::vector<double> start, total, scan, pack;
        long peakKiB = 0;
        qint64 size = 0;
        int workers = 0;
    } lf, wf;
    bool identical = true;
    const auto measure = [&](const Packer& packer, const QString& archives, Figures& f) {
        f.start.push_back(startSeconds(packer, nowhere));
        // One worker per processor this benchmark may use: Wine counts the machine's
        // processors whatever the process may run on.
        const OurRun r = packOurs(root, archives, QThread::idealThreadCount(), packer);
        f.total.push_back(r.seconds);
        f.scan.push_back(r.scanSeconds);
        f.pack.push_back(r.packSeconds);
        f.peakKiB = std::max(f.peakKiB, r.peakKiB);
        f.workers = r.workers;
        f.size = sizeOf(r.archive);
        return r.archive;
    };
    for (int i = 0; i < runs; ++i) {
        const QString a = measure(linux, linuxArchives, lf);
        const QString b = measure(windows, windowsArchives, wf);
        identical = identical && entriesOf(a) == entriesOf(b);
        QFile::remove(a);
        QFile::remove(b);
        std::printf("run %d: Linux %.2f s, Windows under Wine %.2f s\n", i + 1, lf.total.back(),
                    wf.total.back());
        std::fflush(stdout);
    }

    using qm::bench::median;
    std::printf("\nmedians of %d interleaved runs, %lld MiB, %d files, %d processors\n", runs,
                static_cast<long long>(mib), facts.files, QThread::idealThreadCount());
    std::printf("%-22s %9s %9s %9s %9s %10s %8s\n", "", "start s", "total s", "scan s", "pack s", "peak MiB",
                "workers");
    // An older build tells no times of its own: "-".
    const auto row = [](const char* name, const Figures& f) {
        std::printf("%-22s %9.3f %9.2f", name, median(f.start), median(f.total));
        for (double v : {median(f.scan), median(f.pack)})
            v > 0 ? std::printf(" %9.2f", v) : std::printf(" %9s", "-");
        std::printf(" %10.1f", f.peakKiB / 1024.0);
        f.workers > 0 ? std::printf(" %8d\n", f.workers) : std::printf(" %8s\n", "-");
    };
    row("Linux", lf);
    row("Windows under Wine", wf);
    std::printf("%-22s", "Wine / Linux");
    for (const auto& [w, l] : {std::pair{&wf.start, &lf.start}, std::pair{&wf.total, &lf.total},
                               std::pair{&wf.scan, &lf.scan}, std::pair{&wf.pack, &lf.pack}})
        median(*l) > 0 && median(*w) > 0 ? std::printf(" %9.2f", median(*w) / median(*l))
                                         : std::printf(" %9s", "-");
    std::printf("\n");
    std::printf("(total: the wall time from the start of the process to its end; scan and pack: inside it,\n"
                " the folders read, and those and the archive written)\n");
    std::printf("archives: %lld and %lld bytes, entries %s (in each system's folder order)\n",
                static_cast<long long>(lf.size), static_cast<long long>(wf.size),
                identical ? "identical" : "DIFFER");
    return identical ? 0 : 1;
}

} // namespace

// How long a cancel of the archive takes (what closing the window waits for), at points of a
// large incompressible file's packing: its pieces, its read-back for the archive's MD5, the end.
int cancelLatency(qint64 mib) {
    QTemporaryDir tmp;
    const QString source = tmp.filePath(QStringLiteral("gross.bin"));
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        std::mt19937_64 random(42);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 i = 0; i < mib; ++i) {
            for (qsizetype j = 0; j + 8 <= block.size(); j += 8) {
                const quint64 v = random();
                std::memcpy(block.data() + j, &v, 8);
            }
            f.write(block);
        }
    }
    // cancelAt < 0: packed whole, `whole` takes its time; else cancelled at that share of it.
    const auto pack = [&](double cancelAt, double& whole) {
        const QString archive = tmp.filePath(QStringLiteral("a.zip"));
        QElapsedTimer t;
        t.start();
        auto zip = std::make_unique<qm::ZipWriter>(archive);
        zip->addFile(source, QStringLiteral("gross.bin"));
        zip->finish();
        while (!zip->wait(1))
            if (cancelAt >= 0 && double(t.elapsed()) >= cancelAt * whole * 1000.0)
                break;
        double waited = 0;
        if (cancelAt < 0) {
            zip->close();
            zip.reset();
            whole = double(t.elapsed()) / 1000.0;
        } else {
            // What the window waits for: the cancel and the threads' end.
            QElapsedTimer c;
            c.start();
            zip->cancel();
            zip.reset();
            waited = double(c.elapsed()) / 1000.0;
        }
        QFile::remove(archive);
        return waited;
    };
    double whole = 0;
    pack(-1, whole); // page cache warm, and the whole packing's time
    pack(-1, whole);
    std::printf("cancel latency, %lld MiB incompressible, packing %.2f s:\n", static_cast<long long>(mib),
                whole);
    double longest = 0;
    for (double at : {0.25, 0.5, 0.75, 0.9, 0.95, 0.99}) {
        const double waited = pack(at, whole);
        longest = std::max(longest, waited);
        std::printf("  cancelled at %3.0f %%: %.3f s\n", at * 100, waited);
    }
    std::printf("  longest wait %.3f s\n", longest);
    return 0;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QStringLiteral("--cancel"))
        return cancelLatency(args[2].toLongLong());
    if (args.size() == 5 && args[1] == QStringLiteral("--pack"))
        return packChild(args[2], args[3], args[4].toInt());
    if (args.size() >= 3 && args[1] == QStringLiteral("--windows"))
        return compareWithWindows(args[2], args.size() > 3 ? args[3].toLongLong() : 300,
                                  args.size() > 4 ? args[4].toInt() : 5, args.value(5));
    if (args.size() == 4 && args[1] == QStringLiteral("--make")) { // a tree to try things on by hand
        const TreeFacts facts = buildTree(args[2], args[3].toLongLong() << 20);
        std::printf("%d files\n", facts.files);
        return 0;
    }

    const qint64 mib = args.size() > 1 ? args[1].toLongLong() : 1024;
    const int runs = args.size() > 2 ? args[2].toInt() : 3;
    QTemporaryDir tmp;
    const QString base = tmp.path();
    const QString root = base + QStringLiteral("/Belege");
    const QString archives = base + QStringLiteral("/archive");
    QDir().mkpath(archives);

    QElapsedTimer made;
    made.start();
    const TreeFacts facts = buildTree(root, mib << 20);
    std::printf("tree: %d files in %d folders, %lld MiB (text %.0f %%, compressed %.0f %%, program %.0f %%), "
                "made in %.0f s\n",
                facts.files, facts.folders, static_cast<long long>(mib),
                100.0 * facts.bytesByKind.at("text") / double(mib << 20),
                100.0 * facts.bytesByKind.at("compressed") / double(mib << 20),
                100.0 * facts.bytesByKind.at("program") / double(mib << 20), made.elapsed() / 1000.0);
    const QString tar = base + QStringLiteral("/tree.tar");
    qm::bench::runTool(QStringLiteral("tar"), {QStringLiteral("-cf"), tar, QStringLiteral("Belege")}, base);
    std::fflush(stdout);

    std::vector<double> ours, zip, sevenZip, pigz;
    qint64 ourSize = 0, zipSize = 0, sevenZipSize = 0, pigzSize = 0;
    long ourPeak = 0, zipPeak = 0, sevenZipPeak = 0, pigzPeak = 0;
    double gapQuiet = 0, scanGapQuiet = 0;
    QString gapQuietStep;
    const QString zipOut = base + QStringLiteral("/zip.zip");
    const QString sevenOut = base + QStringLiteral("/7z.zip");
    const QString pigzOut = base + QStringLiteral("/tree.tar.gz");
    for (int i = 0; i < runs; ++i) {
        const OurRun r = packOurs(root, archives, 0);
        ours.push_back(r.seconds);
        ourSize = sizeOf(r.archive);
        ourPeak = std::max(ourPeak, r.peakKiB);
        scanGapQuiet = std::max(scanGapQuiet, r.scanGapMs);
        if (r.gapMs > gapQuiet) {
            gapQuiet = r.gapMs;
            gapQuietStep = r.gapStep;
        }
        QFile::remove(r.archive);

        QFile::remove(zipOut);
        qm::bench::ToolRun t = qm::bench::runTool(QStringLiteral("zip"),
                                                  {QStringLiteral("-r"), QStringLiteral("-6"),
                                                   QStringLiteral("-q"), zipOut, QStringLiteral("Belege")},
                                                  base);
        zip.push_back(t.seconds);
        zipSize = sizeOf(zipOut);
        zipPeak = std::max(zipPeak, t.peakKiB);
        QFile::remove(zipOut);

        QFile::remove(sevenOut);
        t = qm::bench::runTool(QStringLiteral("7z"),
                               {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-mx=5"),
                                QStringLiteral("-bd"), QStringLiteral("-bso0"), QStringLiteral("-bsp0"),
                                sevenOut, QStringLiteral("Belege")},
                               base);
        sevenZip.push_back(t.seconds);
        sevenZipSize = sizeOf(sevenOut);
        sevenZipPeak = std::max(sevenZipPeak, t.peakKiB);
        QFile::remove(sevenOut);

        t = qm::bench::runTool(QStringLiteral("pigz"),
                               {QStringLiteral("-6"), QStringLiteral("-p2"), QStringLiteral("-c"), tar}, base,
                               pigzOut);
        pigz.push_back(t.seconds);
        pigzSize = sizeOf(pigzOut);
        pigzPeak = std::max(pigzPeak, t.peakKiB);
        QFile::remove(pigzOut);
        std::printf("run %d: ours %.2f s, zip %.2f s, 7z %.2f s, pigz %.2f s\n", i + 1, ours.back(),
                    zip.back(), sevenZip.back(), pigz.back());
        std::fflush(stdout);
    }

    // The same bytes from one worker and from four; Info-ZIP checks one of them.
    const QString oneFolder = base + QStringLiteral("/one"), fourFolder = base + QStringLiteral("/four");
    QDir().mkpath(oneFolder);
    QDir().mkpath(fourFolder);
    const OurRun one = packOurs(root, oneFolder, 1);
    const OurRun four = packOurs(root, fourFolder, 4);
    const bool same = sameBytes(one.archive, four.archive);
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tqq"), one.archive});
    unzip.waitForFinished(-1);
    const bool valid = unzip.exitCode() <= 1; // 1: warnings only ("\" separators)
    QFile::remove(one.archive);
    QFile::remove(four.archive);

    // The window's longest wait while another process keeps every core busy.
    OurRun busy;
    size_t loops = 0;
    {
        qm::bench::BusyMachine machine;
        loops = machine.processes();
        busy = packOurs(root, archives, 0);
        QFile::remove(busy.archive);
    }

    using qm::bench::median;
    const double mo = median(ours), mz = median(zip), m7 = median(sevenZip), mp = median(pigz);
    std::printf("\nmedians of %d interleaved runs, %lld MiB, %d files\n", runs, static_cast<long long>(mib),
                facts.files);
    std::printf("%-22s %9s %14s %10s %11s %12s\n", "", "time s", "size bytes", "peak MiB", "time ratio",
                "size ratio");
    const auto row = [&](const char* name, double t, qint64 size, long peak) {
        std::printf("%-22s %9.2f %14lld %10.1f %11.3f %12.4f\n", name, t, static_cast<long long>(size),
                    peak / 1024.0, mo / t, double(ourSize) / double(size));
    };
    row("ours (MakeDir2Zip)", mo, ourSize, ourPeak);
    row("zip -r -6", mz, zipSize, zipPeak);
    row("7z a -tzip -mx=5", m7, sevenZipSize, sevenZipPeak);
    row("pigz -6 -p2 (tar)", mp, pigzSize, pigzPeak);
    std::printf("(ratios: ours / peer; goals against zip -6: time <= 0.35, size <= 1.00)\n");
    std::printf("1 worker %.2f s vs 4 workers %.2f s: bytes %s; unzip -t %s\n", one.seconds, four.seconds,
                same ? "identical" : "DIFFER", valid ? "passes" : "FAILS");
    std::printf(
        "longest stretch without a pump (goal <= 20 ms): quiet %.1f ms (during: %s); in the scan %.1f ms\n",
        gapQuiet, qPrintable(gapQuietStep), scanGapQuiet);
    std::printf("  with %zu busy processes: %.1f ms (during: %s); in the scan %.1f ms; time %.2f s\n", loops,
                busy.gapMs, qPrintable(busy.gapStep), busy.scanGapMs, busy.seconds);
    std::printf(
        "peak memory of the packing process: %.1f MiB, with %zu busy processes %.1f MiB (goal < 64 MiB)\n",
        ourPeak / 1024.0, loops, busy.peakKiB / 1024.0);
    return same && valid ? 0 : 1;
}
