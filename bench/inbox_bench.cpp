// The maker's inbox (deploy/quelmark-upload-inbox) over a server of many transfers, each a
// data file of some size and the program's report: the first listing, which computes every
// MD5, against md5sum over the same data files, and the second, which takes them from its cache.
//   inbox_bench [transfers=1000] [KiB per data file=1024]
// The files are just written, so both read them from the page cache: the ratio is of the
// hashing and the walk, not of the disk.
#include "BenchSupport.h"
#include "support/Command.h"
#include "support/ServerTransfers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int kib = argc > 2 ? QByteArray(argv[2]).toInt() : 1024;
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    QStringList dataFiles;
    for (int i = 0; i < count; ++i) {
        QString login;
        const qm::test::Transfer t =
            qm::test::oneOfMany(i, qm::test::someBytes(qsizetype(kib) * 1024, i), &login);
        if (!qm::test::writeTransfer(root + u'/' + login, t)) {
            std::fprintf(stderr, "cannot write below %s\n", qPrintable(root));
            return 1;
        }
        dataFiles << root + u'/' + login + u'/' + t.folder + u'/' + t.base;
    }
    const QStringList args{QStringLiteral(QM_INBOX),
                           QStringLiteral("--root"),
                           root,
                           QStringLiteral("--cache"),
                           dir.filePath(QStringLiteral("cache/md5.json")),
                           QStringLiteral("--json")};
    QElapsedTimer timer;
    timer.start();
    const qm::test::CommandRun first =
        qm::test::runCommand(QStringLiteral(QM_PYTHON3), args, {}, {}, {}, false, 3600000);
    const double firstS = timer.restart() / 1000.0;
    const qm::test::CommandRun second =
        qm::test::runCommand(QStringLiteral(QM_PYTHON3), args, {}, {}, {}, false, 3600000);
    const double secondS = timer.restart() / 1000.0;
    const qm::test::CommandRun md5sum =
        qm::test::runCommand(QStringLiteral("md5sum"), dataFiles, {}, {}, {}, false, 3600000);
    const double md5sumS = timer.elapsed() / 1000.0;
    if (first.exitCode != 0 || second.exitCode != 0 || md5sum.exitCode != 0) {
        std::fprintf(stderr, "a run failed: %s%s\n", first.err.constData(), second.err.constData());
        return 1;
    }
    std::printf("%d transfers of %d KiB (%.1f GiB)\n", count, kib, count * double(kib) / (1024 * 1024));
    std::printf("inbox first run: %.2f s   md5sum over the data files: %.2f s   ratio %.2f\n", firstS,
                md5sumS, firstS / md5sumS);
    std::printf("inbox second run (MD5s from its cache): %.2f s\n", secondS);
    return 0;
}
