#pragma once
// Names of a transfer's folder and files on the server.
#include <QDate>
#include <QString>

namespace qm {

// Keeps digits, ASCII letters, '-', ' ', '.', and ä Ä ö Ö ü Ü ß; drops the rest.
QString CleanFolderName(const QString& text);

// "yyyy-mm-dd" of `date`, a blank, then the cleaned, trimmed "number name".
QString RemoteFolder(const QDate& date, const QString& number, const QString& name);

// Time stamp, MD5 and the local file's name, joined by blanks.
QString RemoteBaseName(const QString& timestamp, const QString& md5, const QString& localPath);

// The name of a second copy of the data file: "(2)" before the extension of the file's own
// name ("14-03-22 MD5 daten (2).zip"), as Windows names a copy. A server that computed another
// MD5 for the first copy keeps it (an upload-only server cannot replace or delete it); the
// second goes beside it, with a report of its own.
QString SecondCopyName(const QString& base);

inline QString uploadingReportName(const QString& base) {
    return base + QStringLiteral(".UPLOADING.TXT");
}
inline QString finishedReportName(const QString& base) {
    return base + QStringLiteral(".TXT");
}

} // namespace qm
