#include "Peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {

namespace {

const QString kPeersDir = QStringLiteral(QM_TEST_SOURCE_DIR "/peers");

// Starts a peer script and reads "PORT n" from its first line.
bool startPeer(QProcess& process, quint16& port, const QString& script, const QStringList& args) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(QM_PYTHON3), QStringList{kPeersDir + u'/' + script} + args);
    if (!process.waitForStarted(10000))
        return false;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(15000))
            return false;
    }
    const QByteArray line = process.readLine().trimmed();
    if (!line.startsWith("PORT "))
        return false;
    port = quint16(line.mid(5).toUInt());
    return port != 0;
}

void stopPeer(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Whether a file system is mounted at `path`: its device differs from its parent folder's, or it
// no longer answers at all (a FUSE file system whose program has gone).
bool mounted(const QString& path) {
    struct stat here {
    }, parent{};
    if (::stat(QFile::encodeName(path).constData(), &here) != 0)
        return errno == ENOTCONN;
    const QString up = QFileInfo(path).absolutePath();
    return ::stat(QFile::encodeName(up).constData(), &parent) == 0 && here.st_dev != parent.st_dev;
}

} // namespace

bool FtpPeer::start(const QString& root, const QString& mode, const QString& tls, const QString& certFile,
                    const QString& keyFile) {
    logFile = root + QStringLiteral(".commands.log");
    QFile::remove(logFile);
    QStringList args{root,          QStringLiteral("--user"), kPeerUser, QStringLiteral("--password"),
                     kPeerPassword, QStringLiteral("--mode"), mode,      QStringLiteral("--log"),
                     logFile};
    if (!tls.isEmpty())
        args << QStringLiteral("--tls") << tls << QStringLiteral("--cert") << certFile
             << QStringLiteral("--key") << keyFile;
    return startPeer(process, port, QStringLiteral("ftp_server.py"), args);
}

void FtpPeer::stop() {
    stopPeer(process);
}

FtpPeer::~FtpPeer() {
    stop();
    // The log lies beside the served folder, outside any temporary folder.
    if (!logFile.isEmpty())
        QFile::remove(logFile);
}

QStringList FtpPeer::commands() const {
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

bool TestCa::make(const QString& dir) {
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::ForwardedChannels);
    openssl.start(QStringLiteral("/bin/sh"), {kPeersDir + QStringLiteral("/make_test_ca.sh"), dir});
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
        return false;
    caFile = dir + QStringLiteral("/ca.pem");
    localhostCert = dir + QStringLiteral("/localhost.pem");
    localhostKey = dir + QStringLiteral("/localhost.key");
    otherCert = dir + QStringLiteral("/other.pem");
    otherKey = dir + QStringLiteral("/other.key");
    expiredCert = dir + QStringLiteral("/expired.pem");
    expiredKey = dir + QStringLiteral("/expired.key");
    untrustedCert = dir + QStringLiteral("/untrusted.pem");
    untrustedKey = dir + QStringLiteral("/untrusted.key");
    return QFile::exists(localhostCert) && QFile::exists(otherCert) && QFile::exists(expiredCert) &&
           QFile::exists(untrustedCert);
}

QPair<QString, QString> TestCa::server(const QString& name) const {
    if (name == QLatin1String("other"))
        return {otherCert, otherKey};
    if (name == QLatin1String("expired"))
        return {expiredCert, expiredKey};
    if (name == QLatin1String("untrusted"))
        return {untrustedCert, untrustedKey};
    return {localhostCert, localhostKey};
}

bool SmtpPeer::start(const QString& mailDir, const QString& certFile, const QString& keyFile,
                     const QString& mode) {
    QStringList args{mailDir,       QStringLiteral("--user"), kPeerUser, QStringLiteral("--password"),
                     kPeerPassword, QStringLiteral("--mode"), mode};
    if (!certFile.isEmpty())
        args << QStringLiteral("--cert") << certFile << QStringLiteral("--key") << keyFile;
    return startPeer(process, port, QStringLiteral("smtp_server.py"), args);
}

void SmtpPeer::stop() {
    stopPeer(process);
}

QString HangingShare::unavailable() {
    if (::geteuid() != 0)
        return QStringLiteral("mounting a FUSE file system needs root");
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return QStringLiteral("no /dev/fuse on this machine");
    QProcess probe;
    probe.start(QStringLiteral(QM_PYTHON3), {QStringLiteral("-c"), QStringLiteral("import fusepy")});
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
        return QStringLiteral("python3-fusepy is not installed");
    return {};
}

bool HangingShare::start(const QString& backing, const QString& mount) {
    mountPoint = mount;
    releaseFile = mount + QStringLiteral(".release");
    QFile::remove(releaseFile);
    QFile::remove(releaseFile + QStringLiteral(".haengt"));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(QM_PYTHON3),
                  {kPeersDir + QStringLiteral("/hanging_share.py"), backing, mount, releaseFile});
    if (!process.waitForStarted(10000))
        return false;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(15000))
            return false;
    }
    return process.readLine().trimmed() == "MOUNTED";
}

void HangingShare::release() {
    if (releaseFile.isEmpty())
        return;
    QFile f(releaseFile);
    f.open(QIODevice::WriteOnly);
}

bool HangingShare::hanging() const {
    return !releaseFile.isEmpty() && QFileInfo::exists(releaseFile + QStringLiteral(".haengt"));
}

void HangingShare::stop() {
    if (mountPoint.isEmpty())
        return;
    release();
    stopPeer(process); // the file system unmounts as it ends
    // One that was killed leaves its mount behind, no longer connected.
    if (mounted(mountPoint))
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint});
    QFile::remove(releaseFile);
    QFile::remove(releaseFile + QStringLiteral(".haengt"));
    mountPoint.clear();
}

} // namespace qm::test
