#include "Peers.h"

#include <QDir>
#include <QFile>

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

} // namespace qm::test
