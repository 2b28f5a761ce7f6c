// The whole program packing a folder, as the customer runs option d): the real main window
// and dialogs on the offscreen platform, the assistant's road through MakeDir2Zip with the
// answers a customer gives. Prints the time, the peak memory of the process (VmHWM, windows,
// fonts and all) and the longest stretch in which the window's thread let no message run.
//   program_bench FOLDER      (a tree made with: zip_bench --make FOLDER MIB)
#include "BenchSupport.h"
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/Fertig_Unit.h"
#include "app/TForm1.h"
#include "app/Unit2.h"
#include "ui_TForm1.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qm::Application app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: program_bench FOLDER\n");
        return 2;
    }
    const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QTemporaryDir temp;
    qputenv("TEMP", QFile::encodeName(temp.path()));
    namespace t = qm::ui::testing;
    t::enable();

    TForm1 form(QStringList{QStringLiteral("bench")});
    TAssistent_FRM assistent(&form);
    TFertig_FRM fertig(&form);
    form.attachDialogs(&assistent, &fertig);
    form.show();
    QCoreApplication::processEvents();
    const long before = highWaterKiB();

    // A timer that fires at every chance the window's thread gives it: the longest time
    // between two firings is the longest time without letting messages run.
    QElapsedTimer sinceFired;
    qint64 longest = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (sinceFired.isValid())
            longest = std::max(longest, sinceFired.elapsed());
        sinceFired.restart();
    });
    probe.start(0);

    t::answerFolder(folder);
    t::answerMessage(qm::MsgAnswer::Yes); // start packing
    t::answerMessage(qm::MsgAnswer::Yes); // include the subfolders
    QElapsedTimer took;
    took.start();
    form.StarteAssistent(TAssistent_FRM::ChosenFolder);
    const double seconds = took.elapsed() / 1000.0;
    probe.stop();

    const QString archive = form.ui->FileName_EDT->text();
    std::printf("archive: %s (%lld bytes) in %.1f s\n", qPrintable(archive),
                static_cast<long long>(QFileInfo(archive).size()), seconds);
    std::printf(
        "peak memory of the whole program: %.1f MiB (%.1f MiB with the windows shown, before packing; "
        "goal < 64 MiB)\n",
        highWaterKiB() / 1024.0, before / 1024.0);
    std::printf("longest stretch without letting window messages run: %lld ms (goal <= 20 ms)\n",
                static_cast<long long>(longest));
    for (const auto& m : t::messages())
        std::printf("asked: %s\n", qPrintable(m.caption));
    return 0;
}
