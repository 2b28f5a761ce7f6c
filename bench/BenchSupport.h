#pragma once
// Pieces every benchmark here uses: medians, peak memory, a large test file, peer
// tools timed with their own peak memory, a machine kept busy.
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace qm::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Peak resident memory of this process so far, in KiB (0 where unknown).
inline long peakRssKiB() {
#ifdef Q_OS_UNIX
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
#else
    return 0;
#endif
}

// A file of `mib` MiB whose blocks all differ, so no layer can cache one block.
inline bool writeTestFile(const QString& path, qint64 mib) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (qint64 i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        block[1] = static_cast<char>(i >> 8);
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

// A peer tool's run: wall time and its own peak memory (GNU time's %M, in KiB).
struct ToolRun {
    double seconds = 0;
    long peakKiB = 0;
};

// Runs `program` under /usr/bin/time (Debian package time); standard output goes to
// `outputFile` when given. Fails the benchmark when the tool fails.
inline ToolRun runTool(const QString& program, const QStringList& args, const QString& workDir = {},
                       const QString& outputFile = {}) {
    QProcess p;
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    if (!outputFile.isEmpty())
        p.setStandardOutputFile(outputFile);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("/usr/bin/time"),
            QStringList{QStringLiteral("-f"), QStringLiteral("%M"), program} + args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
    ToolRun r;
    r.seconds = t.nsecsElapsed() / 1e9;
    const QList<QByteArray> lines = p.readAllStandardError().trimmed().split('\n');
    r.peakKiB = lines.isEmpty() ? 0 : lines.last().trimmed().toLong();
    return r;
}

// Keeps every core busy with a process of its own (a shell loop per core) for as
// long as it lives, as another program on the customer's PC would.
class BusyMachine {
public:
    BusyMachine() {
        const int cores = std::max(1, QThread::idealThreadCount()); // as many as the packer's workers
        for (int i = 0; i < cores; ++i) {
            auto p = std::make_unique<QProcess>();
            p->start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
            if (p->waitForStarted())
                m_loops.push_back(std::move(p));
        }
    }
    ~BusyMachine() {
        for (auto& p : m_loops) {
            p->kill();
            p->waitForFinished();
        }
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;
    size_t processes() const { return m_loops.size(); }

private:
    std::vector<std::unique_ptr<QProcess>> m_loops;
};

} // namespace qm::bench
