// Upload of a large file to the local FTP peer: FtpClient against the curl command
// (curl -T), alternating, as a ratio of medians; the peak memory of this process; and
// the longest time between two pumps (or progress events, which pump in the program),
// during the uploads and while a server stops reading mid-upload.
//   upload_bench [size-in-MiB (default 1024)] [rounds (default 3)]
#include "BenchSupport.h"
#include "net/FtpClient.h"
#include "peers/Peers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct GapMeter {
    QElapsedTimer since;
    qint64 longestMs = 0;
    const char* phase = "";
    const char* longestPhase = "";
    void tick() {
        if (since.isValid() && since.elapsed() > longestMs) {
            longestMs = since.elapsed();
            longestPhase = phase;
        }
        since.restart();
    }
};

qm::FtpSettings settingsFor(const qm::test::FtpPeer& peer) {
    qm::FtpSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = peer.port;
    s.user = qm::test::kPeerUser;
    s.password = qm::test::kPeerPassword;
    return s;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    QDir().mkpath(root);
    const QString path = dir.filePath(QStringLiteral("upload_bench.bin"));
    if (!qm::bench::writeTestFile(path, mib))
        return 1;
    const qint64 bytes = mib << 20;

    qm::test::FtpPeer peer;
    if (!peer.start(root)) {
        std::fprintf(stderr, "FTP peer did not start\n");
        return 1;
    }
    const qm::FtpSettings settings = settingsFor(peer);
    const long rssBefore = qm::bench::peakRssKiB();

    GapMeter gaps;
    qm::FtpClient ftp;
    ftp.setPump([&] { gaps.tick(); });
    ftp.setProgress({[&](qint64) { gaps.tick(); },
                     [&](qint64 n) {
                         gaps.tick();
                         if (n == bytes)
                             gaps.phase = "store, waiting for the server's final reply";
                     },
                     [&] { gaps.tick(); }});

    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        QFile::remove(root + QStringLiteral("/ours.bin"));
        QElapsedTimer t;
        t.start();
        gaps.since.invalidate();
        try {
            gaps.phase = "connect";
            ftp.connect(settings);
            gaps.phase = "store";
            ftp.storeFile(path, QStringLiteral("ours.bin"));
            gaps.phase = "disconnect";
            ftp.disconnect();
        } catch (const qm::Error& e) {
            std::fprintf(stderr, "upload failed: %s\n", qPrintable(e.message()));
            return 1;
        }
        ours.push_back(t.elapsed() / 1000.0);

        QFile::remove(root + QStringLiteral("/curl.bin"));
        t.restart();
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("--disable-epsv"),
                    QStringLiteral("-u"), settings.user + u':' + settings.password, QStringLiteral("-T"),
                    path, QStringLiteral("ftp://127.0.0.1:%1/curl.bin").arg(peer.port)});
        curl.waitForFinished(-1);
        theirs.push_back(t.elapsed() / 1000.0);
        if (curl.exitCode() != 0 || QFileInfo(root + QStringLiteral("/curl.bin")).size() != bytes ||
            QFileInfo(root + QStringLiteral("/ours.bin")).size() != bytes) {
            std::fprintf(stderr, "an upload is incomplete\n");
            return 1;
        }
        std::printf("round %d: FtpClient %.2f s, curl %.2f s\n", r + 1, ours.back(), theirs.back());
    }
    const qint64 uploadGap = gaps.longestMs;
    const char* uploadGapPhase = gaps.longestPhase;

    // A server that stops reading: the window must keep answering until the stall fails it.
    qm::test::FtpPeer silent;
    QDir().mkpath(dir.filePath(QStringLiteral("silent")));
    if (!silent.start(dir.filePath(QStringLiteral("silent")), QStringLiteral("silent-after=1000000")))
        return 1;
    qm::FtpSettings stalled = settingsFor(silent);
    stalled.stallTimeoutSeconds = 3;
    gaps.longestMs = 0;
    gaps.since.invalidate();
    try {
        ftp.connect(stalled);
        ftp.storeFile(path, QStringLiteral("silent.bin"));
    } catch (const qm::Error&) {
    }
    ftp.disconnect();
    const qint64 silentGap = gaps.longestMs;

    const double mOurs = qm::bench::median(ours), mTheirs = qm::bench::median(theirs);
    const double mibD = double(mib);
    std::printf("file: %lld MiB, rounds: %d\n", static_cast<long long>(mib), rounds);
    std::printf("median FtpClient: %.2f s (%.0f MiB/s), curl: %.2f s (%.0f MiB/s)\n", mOurs, mibD / mOurs,
                mTheirs, mibD / mTheirs);
    std::printf("throughput ratio (FtpClient/curl): %.3f (goal >= 0.95)\n", mTheirs / mOurs);
    std::printf("peak RSS: %ld KiB (before the uploads: %ld KiB)\n", qm::bench::peakRssKiB(), rssBefore);
    std::printf("longest gap between pumps: upload %lld ms (in %s), silent server %lld ms (goal <= 50 ms)\n",
                static_cast<long long>(uploadGap), uploadGapPhase, static_cast<long long>(silentGap));
    return 0;
}
