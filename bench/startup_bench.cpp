// Start-up against large and damaged parameter lists: the time from starting the
// built program until its main window is exposed, and the program's peak memory by
// then (its peak resident set, VmHWM), for each shape of C:\ORVAN2000\PARA.DBF
// that once blocked the start, in a Wine-style drive prefix of its own.
//
// The program itself runs, unchanged, on Qt's offscreen platform: a Qt generic
// plugin (startup_probe, loaded through QT_QPA_GENERIC_PLUGINS) reports the window
// and closes the message boxes shown before it, as a customer would. So main(),
// the windows' construction and the pre-fill are measured as the customer starts
// them, without a copy of main() that could drift.
//
// The tables are freshly written, so they are read from the page cache. Each shape
// runs `rounds` times; the worst time counts (the median is shown beside it).
//   startup_bench [rounds per shape (default 3)] [only the shapes whose name holds this]
#include "BenchSupport.h"
#include "productdata/DbfShapes.h"
#include "support/WinePrefix.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr double kGoalMs = 1000;
constexpr double kGoalMiB = 64;
constexpr int kGiveUpMs = 60000;

struct Shape {
    const char* name;
    std::function<bool(const QString& path)> make; // nullptr: no parameter list at all
};

struct Run {
    double ms = -1; // -1: no window
    double peakMiB = 0;
    int boxes = 0;
    QByteArray number; // what the customer-number field shows
    QByteArray note;
};

// A table just written is still being written back to the disk; the first start
// would share the disk with that. Waits until it is done (regular files only).
void settle(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// VmHWM of a running process, in KiB; 0 when unknown.
long peakResidentKiB(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

Run runProgram() {
    Run run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.note = "pipe failed";
        return run;
    }
    ::fcntl(fds[1], F_SETFD, 0); // the program inherits the write end
    qputenv("QM_STARTUP_PROBE_FD", QByteArray::number(fds[1]));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = QM_PROGRAM;
    char* argv[] = {program, nullptr}; // no argument: the product-window search runs too
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        run.note = "could not start the program";
        return run;
    }

    const auto elapsedMs = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    QByteArray pending;
    bool open = true;
    while (open && run.ms < 0) {
        const int wait = kGiveUpMs - int(elapsedMs());
        if (wait <= 0) {
            run.note = "no window after 60 s";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR)
            break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            open = n < 0 && errno == EINTR;
            continue;
        }
        pending.append(buf, n);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1)) {
            const QByteArray line = pending.left(nl);
            if (line.startsWith("box ")) {
                ++run.boxes;
            } else if (line.startsWith("window ")) {
                run.ms = elapsedMs();
                run.number = line.mid(7);
            }
        }
    }
    if (!open && run.ms < 0)
        run.note = "the program ended without a window";
    ::close(fds[0]);
    // The program's own peak: wait4's figure would include the benchmark's, which a
    // spawned process inherits.
    run.peakMiB = double(peakResidentKiB(pid)) / 1024;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = std::max(1, argc > 1 ? QByteArray(argv[1]).toInt() : 3);
    const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();

    QTemporaryDir settings;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_GENERIC_PLUGINS", "qmstartupprobe");
    qputenv("QT_PLUGIN_PATH", QM_PROBE_PLUGINS);
    qputenv("QUELMARK_UPLOAD_CONFIG", QFile::encodeName(settings.filePath(QStringLiteral("none.ini"))));
    qputenv("LANG", "C.UTF-8");

    using namespace qm::test;
    constexpr qint64 kMiB = 1 << 20;
    const QList<Shape> shapes{
        {"no parameter list", nullptr},
        {"ordinary 64 MB table, parameters last",
         [](const QString& p) { return writeOrdinary(p, 64 * kMiB); }},
        {"2 MB, record size 1", [](const QString& p) { return writeRecordSize1(p, 2 * kMiB); }},
        {"64 MB, record size 1", [](const QString& p) { return writeRecordSize1(p, 64 * kMiB); }},
        {"300 000 field descriptors (9.6 MB)", [](const QString& p) { return writeManyColumns(p, 300000); }},
        {"1 000 000 field descriptors (32 MB)",
         [](const QString& p) { return writeManyColumns(p, 1000000); }},
        {"2 097 150 field descriptors (64 MB)",
         [](const QString& p) { return writeManyColumns(p, 2097150); }},
        {"2 097 150 descriptors all named TYP",
         [](const QString& p) { return writeManyColumns(p, 2097150, true); }},
        {"no Typ column, record size 1, 64 KB",
         [](const QString& p) { return writeRecordSize1(p, 64 << 10, false); }},
        {"FIFO", [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"link to /dev/zero", [](const QString& p) { return QFile::link(QStringLiteral("/dev/zero"), p); }},
        {"64 MB, Typ 255 blanks, record size 1",
         [](const QString& p) { return writeNeverMatching(p, 64 * kMiB, NeverMatching::Blanks); }},
        {"64 MB, Typ 255 any bytes, record size 1",
         [](const QString& p) { return writeNeverMatching(p, 64 * kMiB, NeverMatching::AnyBytes); }},
        {"64 MB, Typ 255 near misses, record size 1",
         [](const QString& p) { return writeNeverMatching(p, 64 * kMiB, NeverMatching::NearMisses); }},
        {"64 MB, Typ 12 any bytes, record size 1",
         [](const QString& p) { return writeNeverMatching(p, 64 * kMiB, NeverMatching::AnyBytes, 12); }},
        {"64 MB, Typ 12 \"V \" repeated, record size 1",
         [](const QString& p) { return writeNeverMatching(p, 64 * kMiB, NeverMatching::VAndBlank, 12); }},
        {"64 MB, every Typ matches, values empty",
         [](const QString& p) { return writeEveryTypMatches(p, 64 * kMiB); }},
    };

    std::printf("%-44s %10s %10s %10s %6s  %s\n", "PARA.DBF", "worst ms", "median ms", "peak MiB", "boxes",
                "customer number shown");
    double worstMs = 0, worstMiB = 0;
    QByteArray worstMsShape, worstMiBShape;
    bool failed = false;
    for (const Shape& shape : shapes) {
        if (!QByteArray(shape.name).contains(only))
            continue;
        WinePrefix prefix;
        prefix.makeFolder(QStringLiteral("ORVAN2000"));
        const QString table = prefix.driveC(QStringLiteral("ORVAN2000/PARA.DBF"));
        if (shape.make && !shape.make(table)) {
            std::printf("%-44s could not be written\n", shape.name);
            failed = true;
            continue;
        }
        settle(table);
        Run worst;
        worst.ms = 0;
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            const Run run = runProgram();
            if (run.ms < 0) {
                worst = run;
                break;
            }
            times.push_back(run.ms);
            worst.ms = std::max(worst.ms, run.ms);
            worst.peakMiB = std::max(worst.peakMiB, run.peakMiB);
            worst.boxes = std::max(worst.boxes, run.boxes);
            worst.number = run.number;
        }
        if (worst.ms < 0) {
            std::printf("%-44s %s\n", shape.name, worst.note.constData());
            failed = true;
            continue;
        }
        std::printf("%-44s %10.0f %10.0f %10.1f %6d  \"%s\"\n", shape.name, worst.ms,
                    qm::bench::median(times), worst.peakMiB, worst.boxes, worst.number.constData());
        std::fflush(stdout);
        if (worst.ms > worstMs) {
            worstMs = worst.ms;
            worstMsShape = shape.name;
        }
        if (worst.peakMiB > worstMiB) {
            worstMiB = worst.peakMiB;
            worstMiBShape = shape.name;
        }
    }
    std::printf(
        "worst of %d rounds per shape: window after %.0f ms (%s), goal <= %.0f ms; peak %.1f MiB (%s), "
        "goal < %.0f MiB\n",
        rounds, worstMs, worstMsShape.constData(), kGoalMs, worstMiB, worstMiBShape.constData(), kGoalMiB);
    const bool met = !failed && worstMs <= kGoalMs && worstMiB < kGoalMiB;
    std::printf("%s\n", met ? "goal met" : "goal missed");
    return met ? 0 : 1;
}
