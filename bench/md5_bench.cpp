// MD5 of a large file: our MD5FromFile against md5sum on the same file,
// alternating, as a ratio of medians; and the longest time between two pumps,
// during which the window could not have answered, also while another process
// keeps every core busy.
//   md5_bench [size-in-MiB (default 1024)] [rounds (default 5)]
#include "BenchSupport.h"
#include "common/FileFacts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class TimingHooks : public qm::UserHooks {
public:
    QElapsedTimer sincePump;
    qint64 longestGapMs = 0;
    qm::MsgAnswer message(const qm::MessageRequest&) override { return qm::MsgAnswer::Ok; }
    void status(const QString&) override {}
    void pump() override {
        longestGapMs = std::max(longestGapMs, sincePump.elapsed());
        sincePump.restart();
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("md5_bench.bin"));
    if (!qm::bench::writeTestFile(path, mib))
        return 1;

    std::vector<double> ours, theirs;
    qint64 longestGap = 0;
    QString digestOurs, digestTheirs;
    for (int r = 0; r < rounds; ++r) {
        TimingHooks hooks;
        QElapsedTimer t;
        t.start();
        hooks.sincePump.start();
        digestOurs = qm::MD5FromFile(path, hooks);
        hooks.pump(); // the gap up to the end counts too
        ours.push_back(t.nsecsElapsed() / 1e9);
        longestGap = std::max(longestGap, hooks.longestGapMs);

        t.restart();
        QProcess p;
        p.start(QStringLiteral("md5sum"), {path});
        p.waitForFinished(-1);
        theirs.push_back(t.nsecsElapsed() / 1e9);
        digestTheirs = QString::fromLatin1(p.readAllStandardOutput().left(32)).toUpper();
    }
    // The window's longest wait while the machine is busy.
    qint64 busyGap = 0;
    size_t loops = 0;
    {
        qm::bench::BusyMachine machine;
        loops = machine.processes();
        TimingHooks hooks;
        hooks.sincePump.start();
        qm::MD5FromFile(path, hooks);
        hooks.pump();
        busyGap = hooks.longestGapMs;
    }
    const double ratio = qm::bench::median(ours) / qm::bench::median(theirs);
    std::printf("file: %lld MiB, rounds: %d\n", static_cast<long long>(mib), rounds);
    std::printf("MD5FromFile median: %.3f s   md5sum median: %.3f s\n", qm::bench::median(ours),
                qm::bench::median(theirs));
    std::printf("time ratio (goal <= 0.90): %.3f\n", ratio);
    std::printf("longest time without a pump (goal <= 20 ms): %lld ms, with %zu busy processes %lld ms\n",
                static_cast<long long>(longestGap), loops, static_cast<long long>(busyGap));
    std::printf("digests %s\n", digestOurs == digestTheirs ? "agree" : "DIFFER");
    return digestOurs == digestTheirs ? 0 : 1;
}
