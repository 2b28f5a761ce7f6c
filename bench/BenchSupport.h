#pragma once
// Pieces every benchmark here uses: medians, peak memory, a large test file, peer
// tools timed with their own peak memory, a machine kept busy; for the comparisons with
// the Windows build, a Wine prefix and an X display of the benchmark's own.
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <QDir>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <unistd.h>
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

// A program a benchmark starts: a Linux one, or a Windows build under Wine, which is
// handed the Linux paths as Wine's drive Z: shows them.
struct Program {
    QString program;
    QStringList before; // arguments before the benchmark's own
    bool wine = false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    QString path(const QString& linux) const {
        return wine ? QStringLiteral("Z:") + QString(linux).replace(u'/', u'\\') : linux;
    }
    QString linuxPath(const QString& path) const {
        return wine && path.startsWith(QStringLiteral("Z:")) ? path.mid(2).replace(u'\\', u'/') : path;
    }
};

inline void runOrFail(const QString& program, const QStringList& args,
                      const QProcessEnvironment& environment) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        qFatal("%s %s failed: %s", qPrintable(program), qPrintable(args.join(u' ')), p.readAll().constData());
}

#ifdef QM_WINE_RUN
// A Wine prefix of the benchmark's own in `folder`, made first (not timed) by the tests'
// recipe (scripts/wine-run.sh: German locale, Tahoma, ClearType), with its wineserver
// kept running, as Windows itself runs before a program starts. Its programs are started
// by wine64 itself (QM_WINE names another), so that no script's start is timed with
// them. The server, this prefix's only, ends with this object.
class WinePrefix {
public:
    explicit WinePrefix(const QString& folder)
        : m_wine(qEnvironmentVariable("QM_WINE", QStringLiteral("/usr/lib/wine/wine64"))),
          m_wineserver(QFileInfo(m_wine).absolutePath() + QStringLiteral("/wineserver")) {
        QProcessEnvironment setup = QProcessEnvironment::systemEnvironment();
        setup.insert(QStringLiteral("QM_WINE_PREFIX"), folder);
        setup.remove(QStringLiteral("DISPLAY"));
        runOrFail(QStringLiteral(QM_WINE_RUN), {QStringLiteral("wineboot")}, setup);
        m_environment.insert(QStringLiteral("WINEPREFIX"), folder);
        m_environment.insert(QStringLiteral("WINEARCH"), QStringLiteral("win64"));
        m_environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        m_environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        m_environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
        m_environment.remove(QStringLiteral("DISPLAY"));
        m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));        // Windows' Qt has its own
        runOrFail(m_wineserver, {QStringLiteral("-w")}, m_environment); // the set-up's server gone
        runOrFail(m_wineserver, {QStringLiteral("-p")}, m_environment); // one that stays until -k
    }
    ~WinePrefix() {
        QProcess p;
        p.setProcessEnvironment(m_environment);
        p.start(m_wineserver, {QStringLiteral("-k")});
        p.waitForFinished(-1);
    }
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // `exe`, a Windows program beside its DLLs, run in this prefix.
    Program windows(const QString& exe) const { return {m_wine, {exe}, true, m_environment}; }

    // The processor time (user and system) of this prefix's wineserver so far, which serves
    // all threads of its programs.
    double serverCpuSeconds() const {
#ifdef Q_OS_LINUX
        const QByteArray mine =
            "WINEPREFIX=" + m_environment.value(QStringLiteral("WINEPREFIX")).toLocal8Bit();
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("wineserver"))
                continue;
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(mine))
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // After the name in parentheses: fields 3 on; utime and stime are 14 and 15.
            const QByteArray line = stat.readAll();
            const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
            return double(f.value(11).toLongLong() + f.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
        }
#endif
        return 0;
    }

private:
    QString m_wine;
    QString m_wineserver;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
};
#endif

// An X display of the benchmark's own (Xvfb, Debian package xvfb) for as long as it lives.
class Display {
public:
    Display() {
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
        // It writes its number once it takes connections.
        while (!m_server.canReadLine() && m_server.waitForReadyRead(10000)) {
        }
        const QByteArray number = m_server.readLine().trimmed();
        if (number.isEmpty())
            qFatal("Xvfb did not start: %s", m_server.readAllStandardError().constData());
        m_name = QLatin1Char(':') + QString::fromLatin1(number);
    }
    ~Display() {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    QString name() const { return m_name; } // for DISPLAY

private:
    QProcess m_server;
    QString m_name;
};

} // namespace qm::bench
