#pragma once
// Transfers as the program leaves them on the server, written straight into a folder tree:
// the folder and file names of src/transfer/Naming and the report bytes of
// src/transfer/Report, so that what the maker's inbox reads is what the program writes.
#include "common/FileFacts.h"
#include "transfer/Naming.h"
#include "transfer/Report.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace qm::test {

inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Upper-case hex, as the program names and reports it.
inline QString md5Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

// `size` bytes that differ with `seed`.
inline QByteArray someBytes(qsizetype size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (char& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return b;
}

// Sets a path's modification time `seconds` back from now, a link itself and not its target.
inline bool setBack(const QString& path, qint64 seconds) {
    const timespec when{::time(nullptr) - seconds, 0};
    const timespec times[2] = {when, when};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A transfer as the program names and reports it.
struct Transfer {
    QString folder; // "yyyy-mm-dd number name"
    QString base;   // the data file
    ReportValues values;
    QByteArray data;
    QByteArray reportBytes() const {
        return ReportFileBytes(TransferReport(values), QStringLiteral("Grüße"));
    }
};

inline Transfer transferOf(const QString& number, const QString& name, const QString& timestamp,
                           const QString& localPath, const QByteArray& data,
                           const QDate& day = QDate::currentDate()) {
    Transfer t;
    t.data = data;
    t.folder = RemoteFolder(day, number, name);
    t.base = RemoteBaseName(timestamp, md5Of(data), localPath);
    ReportValues& v = t.values;
    v.customerNumber = number;
    v.customerName = name;
    v.localPath = localPath;
    v.remoteFolder = t.folder;
    v.sizeLabel = sizeLabel(data.size());
    v.sizeBytes = data.size();
    v.dateLabel = QStringLiteral("Do., 17.12.2026 - 09:00:00");
    v.timestamp = timestamp;
    v.md5 = md5Of(data);
    v.computerName = QStringLiteral("KASSE-01");
    v.osDescription = QStringLiteral("Windows 10");
    return t;
}

// Writes a transfer's files into `at` (below which its folder is made) as the program leaves
// them: the data and its report, complete or still "uploading".
inline bool writeTransfer(const QString& at, const Transfer& t, bool complete = true) {
    const QString folder = at + u'/' + t.folder;
    return QDir().mkpath(folder) && writeAll(folder + u'/' + t.base, t.data) &&
           writeAll(folder + u'/' + (complete ? finishedReportName(t.base) : uploadingReportName(t.base)),
                    t.reportBytes());
}

// The i-th of many transfers for a listing's figure: 20 logins, 100 a day, one name each.
inline Transfer oneOfMany(int i, const QByteArray& data, QString* login) {
    *login = QStringLiteral("1%1").arg(i % 20, 4, 10, QLatin1Char('0'));
    return transferOf(*login, QStringLiteral("Kunde %1").arg(i % 20),
                      QStringLiteral("%1-%2-00")
                          .arg(i / 60 % 24, 2, 10, QLatin1Char('0'))
                          .arg(i % 60, 2, 10, QLatin1Char('0')),
                      QStringLiteral("C:\\d%1.zip").arg(i), data, QDate::currentDate().addDays(-(i / 100)));
}

} // namespace qm::test
