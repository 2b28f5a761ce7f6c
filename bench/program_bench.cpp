// The whole program packing a folder, as the customer runs option d): the real main window
// and dialogs, the assistant shown by the program's start and answered with d), the folder
// and the two questions answered as a customer does. Prints the time from the customer's
// "yes" to the archive closed, the part of it until the first file's line showed (the scan),
// the status lines painted, the peak memory of the process (VmHWM, windows, fonts and all)
// and the longest stretch in which the window's thread let no message run.
//
// With --windows, the Windows build of this benchmark under Wine beside this Linux one, both
// on one X display of the benchmark's own (Linux with xcb, Windows with Qt's own platform,
// which Wine draws there), interleaved, on one folder: the medians of the times above, the
// process's CPU time (and Wine's server's), its peak memory, and the longest stretch without
// messages from as many runs again with the probe that measures it (which costs time of its
// own: under Wine each of its firings is a round trip through Wine's server).
//
//   program_bench FOLDER [--no-probe]       (a tree made with: zip_bench --make FOLDER MIB)
//   program_bench --windows PROGRAM_BENCH.EXE FOLDER [runs, default 5] [LINUX_PROGRAM_BENCH]
//     (PROGRAM_BENCH.EXE: the Windows build's, beside its DLLs and plugins; the Wine prefix is
//     made in TMPDIR; the Linux side is this program unless another build is named)
#include "BenchSupport.h"
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/Fertig_Unit.h"
#include "app/TForm1.h"
#include "app/Unit2.h"
#include "ui_TForm1.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {

// Peak resident memory of this process in KiB, as the kernel counts it.
long highWaterKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return qm::bench::peakRssKiB();
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return qm::bench::peakRssKiB();
}

// Counts the status line's paints, and notes when the first file's line was painted.
class StatusPaints : public QObject {
public:
    StatusPaints(QLabel* panel, const QElapsedTimer& clock) : m_panel(panel), m_clock(clock) {
        panel->installEventFilter(this);
    }
    int count = 0;
    qint64 firstFileNs = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_panel && event->type() == QEvent::Paint && m_clock.isValid()) {
            ++count;
            if (firstFileNs == 0 && m_panel->text().contains(QStringLiteral("Uhr - Packe \"")))
                firstFileNs = m_clock.nsecsElapsed();
        }
        return false;
    }

private:
    QLabel* m_panel;
    const QElapsedTimer& m_clock;
};

int packOnce(int& argc, char** argv, const QString& folderArgument, bool probeGaps) {
#ifndef Q_OS_WIN
    // Without a display of its own the offscreen platform (Windows' Qt has only its own).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    qm::Application app(argc, argv);
    const QString folder = QDir::toNativeSeparators(QDir(folderArgument).absolutePath()); // as chosen
    QTemporaryDir temp;
    qputenv("TEMP", QFile::encodeName(QDir::toNativeSeparators(temp.path())));
    namespace t = qm::ui::testing;
    t::enable();

    TForm1 form(QStringList{QStringLiteral("bench")});
    TAssistent_FRM assistent(&form);
    TFertig_FRM fertig(&form);
    form.attachDialogs(&assistent, &fertig);

    // From the customer's "yes" to the question after the archive is closed.
    QElapsedTimer took;
    qint64 tookNs = 0;
    bool done = false;
    t::answerModal([](QDialog&) { return int(TAssistent_FRM::ChosenFolder); });
    t::answerFolder(folder);
    t::answerMessage(qm::MsgAnswer::Yes); // start packing
    t::answerMessage(qm::MsgAnswer::Yes); // include the subfolders
    t::onMessage([&](const qm::MessageRequest& m) {
        if (m.caption == QStringLiteral("Komprimieren starten?")) {
            took.start();
        } else if (m.caption == QStringLiteral("Bitte Kundendaten ergänzen")) {
            tookNs = took.nsecsElapsed();
            done = true;
        }
    });
    const StatusPaints paints(form.StatusPanel, took);

    // A timer that fires at every chance the window's thread gives it: the longest time
    // between two firings is the longest time without letting messages run.
    QElapsedTimer sinceFired;
    qint64 longestNs = 0;
    QString longestAt; // the status line when it ended
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!took.isValid() || done)
            return;
        if (sinceFired.isValid() && sinceFired.nsecsElapsed() > longestNs) {
            longestNs = sinceFired.nsecsElapsed();
            longestAt = form.StatusPanel->text().section(QStringLiteral("Uhr - "), 1);
        }
        sinceFired.start();
    });
    if (probeGaps)
        probe.start(0);

    form.show(); // its start shows the assistant, a moment later
    QCoreApplication::processEvents();
    const long before = highWaterKiB();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    probe.stop();

    const QString archive = form.ui->FileName_EDT->text();
    std::printf("archive: %s (%lld bytes) in %.2f s from the customer's yes, %.2f s until the first "
                "file's line showed\n",
                qPrintable(archive), static_cast<long long>(QFileInfo(archive).size()), tookNs / 1e9,
                paints.firstFileNs / 1e9);
    std::printf("status line painted %d times\n", paints.count);
#ifndef Q_OS_WIN // Wine's process tells no memory of its own: program_bench --windows measures it
    std::printf(
        "peak memory of the whole program: %.1f MiB (%.1f MiB with the windows shown, before packing; "
        "goal < 64 MiB)\n",
        highWaterKiB() / 1024.0, before / 1024.0);
#else
    (void)before;
#endif
    if (probeGaps)
        std::printf("longest stretch without letting window messages run: %.1f ms (goal <= 20 ms), ended "
                    "while showing: %s\n",
                    longestNs / 1e6, qPrintable(longestAt));
    for (const auto& m : t::messages())
        std::printf("asked: %s\n", qPrintable(m.caption));
    std::printf("RESULT %lld %lld %d %lld\n", static_cast<long long>(tookNs),
                static_cast<long long>(paints.firstFileNs), paints.count,
                static_cast<long long>(probeGaps ? longestNs : -1));
    std::fflush(stdout);
    return QFileInfo(archive).size() > 0 ? 0 : 1;
}

// ---- the Windows build under Wine beside this one

struct Run {
    double seconds = 0;     // from the yes to the archive closed
    double scanSeconds = 0; // until the first file's line showed
    int paints = 0;
    double gapMs = -1;
    double cpuSeconds = 0; // of the process, user and system
    double serverCpuSeconds = 0;
    long peakKiB = 0;
};

Run packIn(const qm::bench::Program& program, const QString& folder, bool probeGaps, const QString& scratch,
           const qm::bench::WinePrefix* prefix) {
    const QString timeFile = scratch + QStringLiteral("/time.txt");
    QStringList args{QStringLiteral("-f"), QStringLiteral("%M %U %S"), QStringLiteral("-o"), timeFile,
                     program.program};
    args << program.before << program.path(folder);
    if (!probeGaps)
        args << QStringLiteral("--no-probe");
    const double serverBefore = prefix ? prefix->serverCpuSeconds() : 0;
    QProcess p;
    p.setProcessEnvironment(program.environment);
    p.start(QStringLiteral("/usr/bin/time"), args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        qFatal("%s failed: %s%s", qPrintable(program.program), p.readAllStandardOutput().constData(),
               p.readAllStandardError().constData());
    Run r;
    if (prefix)
        r.serverCpuSeconds = prefix->serverCpuSeconds() - serverBefore;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        const QList<QByteArray> f = line.trimmed().split(' ');
        r.seconds = f.value(1).toLongLong() / 1e9;
        r.scanSeconds = f.value(2).toLongLong() / 1e9;
        r.paints = f.value(3).toInt();
        r.gapMs = f.value(4).toLongLong() / 1e6;
    }
    QFile time(timeFile);
    if (time.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> f = time.readAll().trimmed().split('\n').last().trimmed().split(' ');
        r.peakKiB = f.value(0).toLong();
        r.cpuSeconds = f.value(1).toDouble() + f.value(2).toDouble();
    }
    return r;
}

int compareWithWindows(const QString& exe, const QString& folder, int runs, const QString& linuxProgram) {
    QTemporaryDir tmp;
    const qm::bench::Display display;
    const qm::bench::WinePrefix prefix(tmp.path() + QStringLiteral("/wine"));
    qm::bench::Program windows = prefix.windows(exe);
    windows.environment.insert(QStringLiteral("DISPLAY"), display.name());
    qm::bench::Program linux{
        linuxProgram.isEmpty() ? QCoreApplication::applicationFilePath() : linuxProgram, {}, false};
    linux.environment.insert(QStringLiteral("DISPLAY"), display.name());
    linux.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

    // The first runs fill the page cache and the prefix's caches.
    packIn(linux, folder, false, tmp.path(), nullptr);
    packIn(windows, folder, false, tmp.path(), &prefix);
    std::vector<Run> lr, wr;
    for (int i = 0; i < runs; ++i) {
        lr.push_back(packIn(linux, folder, false, tmp.path(), nullptr));
        wr.push_back(packIn(windows, folder, false, tmp.path(), &prefix));
        std::printf("run %d: Linux %.2f s, Windows under Wine %.2f s\n", i + 1, lr.back().seconds,
                    wr.back().seconds);
        std::fflush(stdout);
    }
    // The gaps from as many runs again with the probe, which costs time of its own.
    std::vector<Run> lg, wg;
    for (int i = 0; i < runs; ++i) {
        lg.push_back(packIn(linux, folder, true, tmp.path(), nullptr));
        wg.push_back(packIn(windows, folder, true, tmp.path(), &prefix));
    }

    using qm::bench::median;
    const auto med = [](const std::vector<Run>& v, auto field) {
        std::vector<double> x;
        for (const Run& r : v)
            x.push_back(double(r.*field));
        return median(x);
    };
    std::printf("\nmedians of %d interleaved runs, the folder %s\n", runs, qPrintable(folder));
    std::printf("%-20s %9s %9s %8s %9s %9s %9s %13s\n", "", "total s", "scan s", "paints", "CPU s",
                "server s", "peak MiB", "gap ms, max");
    const auto row = [&](const char* name, const std::vector<Run>& v, const std::vector<Run>& gaps) {
        double longest = 0;
        for (const Run& r : gaps)
            longest = std::max(longest, r.gapMs);
        std::printf("%-20s %9.2f %9.2f %8.0f %9.2f %9.2f %9.1f %6.1f %6.1f\n", name, med(v, &Run::seconds),
                    med(v, &Run::scanSeconds), med(v, &Run::paints), med(v, &Run::cpuSeconds),
                    med(v, &Run::serverCpuSeconds), med(v, &Run::peakKiB) / 1024.0, med(gaps, &Run::gapMs),
                    longest);
    };
    row("Linux (xcb)", lr, lg);
    row("Windows under Wine", wr, wg);
    std::printf("%-20s %9.2f %9.2f\n", "Wine / Linux", med(wr, &Run::seconds) / med(lr, &Run::seconds),
                med(wr, &Run::scanSeconds) / med(lr, &Run::scanSeconds));
    std::printf(
        "(total: from the customer's yes to the archive closed; scan: until the first file's line "
        "showed;\n paints: of the status line; CPU: the process's, server: Wine's server's meanwhile; "
        "gap: the longest\n stretch without window messages, median and longest of as many runs again with "
        "the "
        "probe)\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const QStringList args = [&] {
        QStringList a;
        for (int i = 0; i < argc; ++i)
            a << QString::fromLocal8Bit(argv[i]);
        return a;
    }();
    if (args.size() >= 4 && args[1] == QStringLiteral("--windows")) {
        QCoreApplication app(argc, argv);
        return compareWithWindows(args[2], QDir(args[3]).absolutePath(),
                                  args.size() > 4 ? args[4].toInt() : 5, args.value(5));
    }
    if (args.size() < 2 || args[1].startsWith(QStringLiteral("--"))) {
        std::fprintf(stderr, "usage: program_bench FOLDER [--no-probe]\n"
                             "       program_bench --windows PROGRAM_BENCH.EXE FOLDER [runs] "
                             "[LINUX_PROGRAM_BENCH]\n");
        return 2;
    }
    return packOnce(argc, argv, args[1], !args.contains(QStringLiteral("--no-probe")));
}
