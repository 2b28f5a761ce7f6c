#include "FileFacts.h"

#include "DateFormat.h"
#include "platform/SystemInfo.h"
#include "platform/WinPath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qm {

QString localPath(const QString& path) {
    return QString::fromStdString(platform::ResolveWindowsPath(path.toStdString()));
}

bool fileExists(const QString& path) {
    const QFileInfo fi(localPath(path));
    return fi.exists() && !fi.isDir();
}

bool folderExists(const QString& path) {
    return QFileInfo(localPath(path)).isDir();
}

qint64 GetFileSize(const QString& path) {
    const QFileInfo fi(localPath(path));
    if (!fi.exists() || fi.isDir())
        return 0;
    return fi.size();
}

QDateTime dosFileTime(const QString& path) {
    const QFileInfo fi(localPath(path));
    if (!fi.exists())
        return {};
    QDateTime t = fi.lastModified().toLocalTime();
    const QTime time = t.time();
    t.setTime(QTime(time.hour(), time.minute(), time.second() & ~1));
    return t;
}

QString sizeLabel(qint64 bytes) {
    return QString::number(bytes / 1024) + QStringLiteral(" KB");
}

QString fileDateLabel(const QString& path) {
    const QDateTime t = dosFileTime(path);
    if (!t.isValid())
        return QStringLiteral("-");
    return formatDateTime(QStringLiteral("ddd, dd.mm.yyyy - hh:nn:ss"), t);
}

QString MD5FromFile(const QString& path, UserHooks& hooks) {
    QFile f(localPath(path));
    if (!f.open(QIODevice::ReadOnly)) {
        hooks.message({QStringLiteral("Fehler"), QStringLiteral("Unable to open file"), MsgIcon::Error,
                       MsgButtons::Ok});
        return {};
    }
    constexpr qint64 kBlock = 1 << 20; // 1 MiB per read keeps the hash fed
    constexpr int kBlocksPerPump = 4;  // window messages every 4 MiB
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray buf(kBlock, Qt::Uninitialized);
    int blocks = 0;
    for (;;) {
        const qint64 n = f.read(buf.data(), kBlock);
        if (n < 0)
            throw Error(QStringLiteral("Fehler beim Lesen von \"%1\": %2").arg(path, f.errorString()));
        if (n == 0)
            break;
        md5.addData(QByteArrayView(buf.constData(), n));
        if (++blocks % kBlocksPerPump == 0)
            hooks.pump();
    }
    return QString::fromLatin1(md5.result().toHex().toUpper());
}

QString tempFolder() {
    const QString temp = QString::fromStdWString(platform::GetEnvVarValue(L"TEMP"));
    QString folder = temp.isEmpty() ? QDir::tempPath() : temp;
    while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))))
        folder.chop(1);
    return QDir::toNativeSeparators(folder);
}

} // namespace qm
