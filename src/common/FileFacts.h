#pragma once
// Facts about files for the labels and the transfer report.
#include "Error.h"
#include "UserHooks.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace qm {

// Path to open for a path as the user or the program names it: fixed Windows
// paths ("C:\ORVAN2000\...") are mapped onto this system, native ones kept.
QString localPath(const QString& path);

bool fileExists(const QString& path);
bool folderExists(const QString& path);

// Size in bytes; 0 when no such file exists.
qint64 GetFileSize(const QString& path);

// Last modification in local time, cut to the two-second steps of DOS file dates;
// invalid when the file does not exist.
QDateTime dosFileTime(const QString& path);

// "2 KB" style label (integer division by 1024).
QString sizeLabel(qint64 bytes);

// "ddd, dd.mm.yyyy - hh:nn:ss" of dosFileTime; "-" when the file is gone.
QString fileDateLabel(const QString& path);

// MD5 as 32 upper-case hex digits. Streams the file in large blocks and lets
// window messages run every few megabytes. When the file cannot be opened, the
// error box "Unable to open file" is shown through `hooks` and the result is empty.
QString MD5FromFile(const QString& path, UserHooks& hooks);

// The folder for archives: TEMP, else the system's temporary folder.
QString tempFolder();

} // namespace qm
