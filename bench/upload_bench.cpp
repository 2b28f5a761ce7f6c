// The upload as the customer waits for it, in five rounds:
//  1. throughput of FtpClient against the curl command (curl -T) to a native FTP server
//     (Debian's vsftpd, started here as root on 127.0.0.1), plain and over TLS, alternating,
//     as a ratio of medians; the peak memory; the longest time between two pumps;
//  2. how far the shown progress runs ahead of what a slow server (200 KB/s through a small
//     receive buffer) has received, as a share of the file;
//  3. a data connection cut at 50 %: the transfer resumes; the bytes sent twice;
//  4. the longest time between two pumps while a server stops reading mid-upload;
//  5. the speed under the caps of max_rate (64, 128 and 1024 KiB/s) against the native server.
// The file mixes text, compressed and program-like data.
//   upload_bench [size-in-MiB (default 1024)] [rounds (default 3)]
#include "BenchSupport.h"
#include "net/FtpClient.h"
#include "peers/Peers.h"
#include "peers/UploadServers.h"
#include "transfer/TransferSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <unistd.h>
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
GapMeter* g_gaps = nullptr;

// Blocks of text-like lines, of random bytes (as compressed data looks) and of code-like
// binary with short repeats, in a seeded order: neither a best nor a worst case.
bool writeMixedFile(const QString& path, qint64 mib) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QRandomGenerator rng(20261216);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < mib; ++i) {
        const int kind = int(rng.bounded(10));
        if (kind < 4) {
            QByteArray text;
            while (text.size() < block.size())
                text += QByteArray("Kunde;") + QByteArray::number(rng.bounded(100000)) +
                        ";Rechnung;Müller GmbH;" + QByteArray::number(rng.bounded(1000000) / 100.0) + "\r\n";
            block = text.left(1 << 20);
        } else if (kind < 8) {
            rng.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        } else {
            for (int j = 0; j < block.size(); ++j)
                block[j] = char((j % 64 < 16) ? 0 : (j * 131 + int(i)) >> 3);
        }
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

// vsftpd on 127.0.0.1 with an anonymous upload folder "up"; needs root.
struct Vsftpd {
    QProcess process;
    quint16 port = 0;
    QString root;

    bool start(const QString& dir, const QString& cert = {}, const QString& key = {}) {
        const QString program = qm::test::vsftpdProgram();
        if (geteuid() != 0 || program.isEmpty())
            return false;
        root = dir + QStringLiteral("/root");
        QDir().mkpath(root + QStringLiteral("/up"));
        QDir().mkpath(dir + QStringLiteral("/empty"));
        QFile::setPermissions(root, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("ftp"), root + QStringLiteral("/up")});
        port = qm::test::freePort();
        QString conf = QStringLiteral("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%1\nbackground=NO\n"
                                      "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                                      "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                                      "anon_other_write_enable=YES\nanon_root=%2\nno_anon_password=YES\n"
                                      "anon_umask=022\npasv_enable=YES\npasv_address=127.0.0.1\n"
                                      "secure_chroot_dir=%3/empty\nseccomp_sandbox=NO\nxferlog_enable=NO\n"
                                      "ftp_username=ftp\n")
                           .arg(port)
                           .arg(root, dir);
        if (!cert.isEmpty())
            conf += QStringLiteral("ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                                   "force_anon_data_ssl=YES\nrsa_cert_file=%1\nrsa_private_key_file=%2\n")
                        .arg(cert, key);
        QFile f(dir + QStringLiteral("/vsftpd.conf"));
        if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0)
            return false;
        f.close();
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, {f.fileName()});
        if (!process.waitForStarted(5000))
            return false;
        QThread::msleep(300);
        return process.state() == QProcess::Running;
    }
    // The anonymous login of this server.
    qm::FtpSettings settings(const QString& host, qm::FtpTls tls, const QString& caFile) const {
        qm::FtpSettings s;
        s.host = host;
        s.port = port;
        s.user = QStringLiteral("anonymous");
        s.password = QStringLiteral("x");
        s.tls = tls;
        s.caFile = caFile;
        return s;
    }
    ~Vsftpd() {
        process.terminate();
        process.waitForFinished(3000);
    }
};

// The throughput round against one server: FtpClient and curl in turns.
struct Throughput {
    std::vector<double> ours, theirs;
};

bool uploadRounds(const QString& path, qint64 bytes, const Vsftpd& server, const qm::FtpSettings& settings,
                  const QStringList& curlTls, int rounds, qm::FtpClient& ftp, Throughput& out) {
    const QString up = server.root + QStringLiteral("/up/");
    for (int r = 0; r < rounds; ++r) {
        QFile::remove(up + QStringLiteral("ours.bin"));
        QElapsedTimer t;
        t.start();
        try {
            g_gaps->phase = "connect";
            ftp.connect(settings);
            g_gaps->phase = "folder";
            ftp.changeDirectory(QStringLiteral("up"));
            g_gaps->phase = "store";
            ftp.storeFile(path, QStringLiteral("ours.bin"), 0, [](qint64) { g_gaps->tick(); });
            g_gaps->phase = "disconnect";
            ftp.disconnect();
            g_gaps->tick();
            // The curl command's run is no time of ours.
            g_gaps->since.invalidate();
        } catch (const qm::Error& e) {
            std::fprintf(stderr, "upload failed: %s\n", qPrintable(e.message()));
            return false;
        }
        out.ours.push_back(t.elapsed() / 1000.0);

        QFile::remove(up + QStringLiteral("curl.bin"));
        t.restart();
        QProcess curl;
        curl.start(
            QStringLiteral("curl"),
            QStringList{
                QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("--disable-epsv"),
                QStringLiteral("-T"), path,
                QStringLiteral("ftp://anonymous:x@%1:%2/up/curl.bin").arg(settings.host).arg(server.port)} +
                curlTls);
        curl.waitForFinished(-1);
        out.theirs.push_back(t.elapsed() / 1000.0);
        if (curl.exitCode() != 0 || QFileInfo(up + QStringLiteral("curl.bin")).size() != bytes ||
            QFileInfo(up + QStringLiteral("ours.bin")).size() != bytes) {
            std::fprintf(stderr, "an upload is incomplete\n");
            return false;
        }
        std::printf("  round %d: FtpClient %.2f s, curl %.2f s\n", r + 1, out.ours.back(), out.theirs.back());
    }
    return true;
}

void printRatio(const char* what, qint64 mib, const Throughput& t) {
    const double ours = qm::bench::median(t.ours), theirs = qm::bench::median(t.theirs);
    std::printf(
        "%s: FtpClient %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s), throughput ratio %.3f (goal >= 0.95)\n",
        what, ours, double(mib) / ours, theirs, double(mib) / theirs, theirs / ours);
}

qm::FtpSettings peerSettings(const qm::test::FtpPeer& peer) {
    qm::FtpSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = peer.port;
    s.user = qm::test::kPeerUser;
    s.password = qm::test::kPeerPassword;
    s.tls = qm::FtpTls::Off;
    return s;
}

// The session's view in the benchmark: it only pumps and keeps the last status line.
struct QuietView : qm::TransferView {
    GapMeter* gaps = nullptr;
    QString lastStatus;
    qm::MsgAnswer message(const qm::MessageRequest&) override { return qm::MsgAnswer::No; }
    void status(const QString& text) override { lastStatus = text; }
    void pump() override { gaps->tick(); }
    void transferStateChanged(int) override {}
    void dataUploadStarting() override {}
    void workBegin(qint64) override {}
    void workResumed(qint64) override {}
    void work(qint64) override { gaps->tick(); }
    void workEnd() override {}
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("upload_bench.bin"));
    if (!writeMixedFile(path, mib))
        return 1;
    const qint64 bytes = mib << 20;
    const long rssBefore = qm::bench::peakRssKiB();

    GapMeter gaps;
    g_gaps = &gaps;
    qm::FtpClient ftp;
    ftp.setPump([&] { gaps.tick(); });

    // 1. Throughput against vsftpd, plain and over TLS.
    qm::test::TestCa ca;
    const bool haveCa = ca.make(dir.filePath(QStringLiteral("ca")));
    {
        Vsftpd plain;
        if (!plain.start(dir.filePath(QStringLiteral("vsftpd")))) {
            std::printf("vsftpd could not be started (needs root and QM_BENCH_DEPS=1 bash "
                        "scripts/install-deps.sh): throughput skipped\n");
        } else {
            const qm::FtpSettings s = plain.settings(QStringLiteral("127.0.0.1"), qm::FtpTls::Off, {});
            std::printf("plain FTP to vsftpd, %lld MiB:\n", static_cast<long long>(mib));
            Throughput t;
            gaps.since.invalidate();
            if (!uploadRounds(path, bytes, plain, s, {}, rounds, ftp, t))
                return 1;
            printRatio("plain", mib, t);
        }
    }
    const qint64 plainGap = gaps.longestMs;
    const char* plainGapPhase = gaps.longestPhase;
    if (haveCa) {
        Vsftpd secure;
        if (secure.start(dir.filePath(QStringLiteral("vsftpd-tls")), ca.localhostCert, ca.localhostKey)) {
            const qm::FtpSettings s =
                secure.settings(QStringLiteral("localhost"), qm::FtpTls::Required, ca.caFile);
            std::printf("FTP over TLS to vsftpd, %lld MiB:\n", static_cast<long long>(mib));
            Throughput t;
            if (uploadRounds(path, bytes, secure, s,
                             {QStringLiteral("--ssl-reqd"), QStringLiteral("--cacert"), ca.caFile}, rounds,
                             ftp, t))
                printRatio("TLS", mib, t);
        }
    }
    const qint64 uploadGap = gaps.longestMs;
    const char* uploadGapPhase = gaps.longestPhase;

    // 2. What the progress shows against what a slow server has received.
    const QString small = dir.filePath(QStringLiteral("small.bin"));
    writeMixedFile(small, 3);
    const qint64 smallBytes = 3 << 20;
    {
        const QString root = dir.filePath(QStringLiteral("slow"));
        QDir().mkpath(root);
        qm::test::FtpPeer slow;
        if (!slow.start(root, QStringLiteral("throttle=200000,rcvbuf=32768")))
            return 1;
        const QString stored = root + QStringLiteral("/slow.bin");
        qint64 worstLead = 0;
        QElapsedTimer t;
        t.start();
        double fullAt = -1;
        ftp.connect(peerSettings(slow));
        ftp.storeFile(small, QStringLiteral("slow.bin"), 0, [&](qint64 n) {
            worstLead = std::max(worstLead, n - QFileInfo(stored).size());
            if (n >= smallBytes && fullAt < 0)
                fullAt = t.elapsed() / 1000.0;
        });
        const double done = t.elapsed() / 1000.0;
        ftp.disconnect();
        std::printf("slow server (200 KB/s, 32 KiB receive buffer), 3 MiB: shown count ahead of the bytes "
                    "received by at most %.1f %% of the file; full bar %.2f s, store done %.2f s\n",
                    100.0 * double(worstLead) / double(smallBytes), fullAt, done);
    }

    // 3. A data connection cut at 50 %: resumed, and how much went twice.
    {
        const QString root = dir.filePath(QStringLiteral("cut"));
        QDir().mkpath(root);
        qm::test::FtpPeer cut;
        const qint64 half = bytes / 2;
        if (!cut.start(root, QStringLiteral("cut-after=%1,cuts=1").arg(half)))
            return 1;
        QuietView view;
        view.gaps = &gaps;
        qm::TransferSession session(ftp, view);
        const qint64 before = ftp.bytesHandedOver();
        QElapsedTimer t;
        t.start();
        try {
            session.run(peerSettings(cut), {path, QStringLiteral("folder"), QStringLiteral("cut.bin"),
                                            QString(), [] { return QByteArray("Bericht\r\n"); }});
        } catch (const qm::Error& e) {
            std::fprintf(stderr, "the resumed upload failed: %s\n", qPrintable(e.message()));
            return 1;
        }
        const qint64 sent = ftp.bytesHandedOver() - before;
        std::printf("cut at 50 %% (Python peer), %lld MiB: resumed and complete in %.2f s; bytes sent twice: "
                    "%lld (%.2f %% of the file)\n",
                    static_cast<long long>(mib), t.elapsed() / 1000.0, static_cast<long long>(sent - bytes),
                    100.0 * double(sent - bytes) / double(bytes));
    }

    // 4. A server that stops reading: the window must keep answering until the stall fails it.
    qint64 silentGap = 0;
    {
        const QString root = dir.filePath(QStringLiteral("silent"));
        QDir().mkpath(root);
        qm::test::FtpPeer silent;
        if (!silent.start(root, QStringLiteral("silent-after=1000000")))
            return 1;
        qm::FtpSettings stalled = peerSettings(silent);
        stalled.stallTimeoutSeconds = 3;
        gaps.longestMs = 0;
        gaps.since.invalidate();
        try {
            ftp.connect(stalled);
            ftp.storeFile(path, QStringLiteral("silent.bin"), 0, [&](qint64) { gaps.tick(); });
        } catch (const qm::Error&) {
        }
        ftp.disconnect();
        silentGap = gaps.longestMs;
    }

    // 5. The speed cap (max_rate): what an upload to the native server reaches under each cap,
    // over about 8 s of data at that cap (a line, not loopback, would only be slower).
    {
        Vsftpd capped;
        if (capped.start(dir.filePath(QStringLiteral("vsftpd-cap")))) {
            for (const int cap : {64, 128, 1024}) {
                const QString file = dir.filePath(QStringLiteral("cap.bin"));
                const qint64 capBytes = qint64(cap) * 1024 * 8;
                writeMixedFile(file, std::max<qint64>(1, capBytes >> 20));
                QFile::resize(file, capBytes);
                qm::FtpSettings s = capped.settings(QStringLiteral("127.0.0.1"), qm::FtpTls::Off, {});
                s.maxRateKiB = cap;
                const QString name = QStringLiteral("cap%1.bin").arg(cap);
                QElapsedTimer t;
                try {
                    ftp.connect(s);
                    ftp.changeDirectory(QStringLiteral("up"));
                    t.start();
                    ftp.storeFile(file, name);
                } catch (const qm::FtpError& e) {
                    std::fprintf(stderr, "the capped upload failed: %s\n", qPrintable(e.message()));
                    return 1;
                }
                const double seconds = t.elapsed() / 1000.0;
                ftp.disconnect();
                const double rate = double(capBytes) / 1024.0 / seconds;
                std::printf("max_rate=%d: %.1f KiB/s (%.3f of the cap), %lld KiB in %.2f s\n", cap, rate,
                            rate / cap, static_cast<long long>(capBytes / 1024), seconds);
            }
        }
    }

    std::printf("peak RSS: %ld KiB (before the uploads: %ld KiB)\n", qm::bench::peakRssKiB(), rssBefore);
    std::printf("longest gap between pumps: plain uploads %lld ms (%s), with TLS %lld ms (%s), silent server "
                "%lld ms (goal <= 50 ms)\n",
                static_cast<long long>(plainGap), plainGapPhase, static_cast<long long>(uploadGap),
                uploadGapPhase, static_cast<long long>(silentGap));
    return 0;
}
