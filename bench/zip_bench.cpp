// Packs one generated tree alternately with our ZIP writer and with Info-ZIP
// `zip -r -6 -q`, and prints the medians, their ratios, peak memory and the longest
// stretch without a pump (the window could not answer meanwhile).
//
// usage: zip_bench [total MiB, default 1024] [runs per writer, default 3]
#include "BenchSupport.h"
#include "archive/Archives.h"
#include "common/Clock.h"
#include "common/FileFacts.h"
#include "common/Text.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Business-like text with stretches of noise, so that Deflate meets both kinds.
QByteArray content(qint64 size, QRandomGenerator& rng) {
    static const QByteArray words[] = {"Rechnung ",    "Lieferschein ", "Artikel ",    "Menge ", "Preis ",
                                       "Müller GmbH ", "Kunde ",        "2013-01-15 ", "EUR ",   "\r\n"};
    QByteArray data;
    data.reserve(size);
    while (data.size() < size) {
        if (rng.bounded(400) == 0) {
            QByteArray noise(512, Qt::Uninitialized);
            rng.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
            data.append(noise);
        } else {
            data.append(words[rng.bounded(10)]);
            data.append(QByteArray::number(rng.bounded(100000)));
            data.append(' ');
        }
    }
    data.truncate(size);
    return data;
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A third in small files spread over folders, the rest in four large files.
void buildTree(const QString& root, qint64 total) {
    QRandomGenerator rng(42);
    QDir().mkpath(root);
    const qint64 smallTotal = total / 3;
    qint64 made = 0;
    int n = 0;
    while (made < smallTotal) {
        const QString folder = root + QStringLiteral("/Jahr%1/Monat%2").arg(n / 400).arg(n / 40 % 10);
        QDir().mkpath(folder);
        const qint64 size = 1024 + rng.bounded(60 * 1024);
        writeFile(folder + QStringLiteral("/Beleg%1.txt").arg(n++), content(size, rng));
        made += size;
    }
    const qint64 large = (total - made) / 4;
    for (int i = 0; i < 4; ++i) {
        QFile f(root + QStringLiteral("/Sicherung%1.dat").arg(i));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write");
        for (qint64 left = large; left > 0; left -= 4 << 20)
            f.write(content(qMin<qint64>(left, 4 << 20), rng));
    }
    std::printf("tree: %d small files, 4 large, %.0f MiB\n", n, double(total) / (1 << 20));
}

struct PumpClock : qm::UserHooks {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QString step, longestStep; // the status line shown when the longest stretch ended
    void tick() {
        const qint64 t = clock.nsecsElapsed();
        if (t - last > longest) {
            longest = t - last;
            longestStep = step;
        }
        last = t;
    }
    qm::MsgAnswer message(const qm::MessageRequest&) override { return qm::MsgAnswer::Yes; }
    void status(const QString& text) override {
        tick();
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

// The folder archive as the program builds it; the archive lands in TEMP.
qint64 packOurs(const QString& root, PumpClock& hooks) {
    hooks.clock.start();
    hooks.last = 0;
    NoWindow target;
    int choice = 1;
    if (!qm::MakeDir2Zip(root, choice, target, hooks))
        qFatal("the archive was not built");
    hooks.tick();
    const qint64 size = QFileInfo(target.file).size();
    QFile::remove(target.file);
    return size;
}

// GNU time reports zip's own peak memory (our rusage of children would count the
// fork from this process before the exec).
qint64 packZip(const QString& root, const QString& archive, long& peakKiB) {
    QProcess p;
    p.setWorkingDirectory(QFileInfo(root).path());
    p.start(QStringLiteral("/usr/bin/time"),
            {QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("zip"), QStringLiteral("-r"),
             QStringLiteral("-6"), QStringLiteral("-q"), archive, QFileInfo(root).fileName()});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        qFatal("zip failed: %s", p.readAllStandardError().constData());
    const QList<QByteArray> lines = p.readAllStandardError().trimmed().split('\n');
    peakKiB = std::max(peakKiB, lines.isEmpty() ? 0L : lines.last().trimmed().toLong());
    return QFileInfo(archive).size();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    QTemporaryDir tmp;
    QTemporaryDir archives;
    qputenv("TEMP", QFile::encodeName(archives.path()));
    const QString root = tmp.filePath(QStringLiteral("Belege"));
    buildTree(root, mib << 20);

    const long rssBefore = qm::bench::peakRssKiB();
    std::vector<double> ours, theirs;
    qint64 ourSize = 0, theirSize = 0, longestNs = 0;
    QString longestStep;
    long zipPeak = 0;
    for (int i = 0; i < runs; ++i) {
        const QString b = tmp.filePath(QStringLiteral("zip.zip"));
        QFile::remove(b);
        QElapsedTimer t;
        PumpClock hooks;
        t.start();
        ourSize = packOurs(root, hooks);
        ours.push_back(t.nsecsElapsed() / 1e9);
        if (hooks.longest > longestNs) {
            longestNs = hooks.longest;
            longestStep = hooks.longestStep;
        }
        t.start();
        theirSize = packZip(root, b, zipPeak);
        theirs.push_back(t.nsecsElapsed() / 1e9);
        std::printf("run %d: ours %.2f s, zip %.2f s\n", i + 1, ours.back(), theirs.back());
    }
    const double mo = qm::bench::median(ours), mz = qm::bench::median(theirs);
    std::printf("median: ours %.2f s, zip %.2f s, time ratio %.3f (goal <= 1.0)\n", mo, mz, mo / mz);
    std::printf("size: ours %lld, zip %lld, size ratio %.4f (goal within 1 %%)\n", (long long)ourSize,
                (long long)theirSize, double(ourSize) / double(theirSize));
    std::printf("peak RSS: ours %ld KiB (%ld KiB before packing), zip %ld KiB\n", qm::bench::peakRssKiB(),
                rssBefore, zipPeak);
    std::printf("longest stretch without a pump: %.1f ms (goal <= 50 ms), during: %s\n", longestNs / 1e6,
                qPrintable(longestStep));
    return 0;
}
