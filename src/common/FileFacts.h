#pragma once
// Facts about files for the labels and the transfer report.
#include "Error.h"
#include "UserHooks.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace qm {

// Path to open for a path as the user or the program names it: fixed Windows
// paths ("C:\ORVAN2000\...") are mapped onto this system, native ones kept.
QString localPath(const QString& path);

bool fileExists(const QString& path);

// Opens `path` (native) for reading, unbuffered. `nativePath`, when not empty, is the
// path as the system's bytes, for a name that is no text (on POSIX systems, a name that
// is no UTF-8); on Windows names are always text. On POSIX systems only a regular file
// is opened, without waiting for a writer when a FIFO has taken its place. False with
// the system's words in `error`.
bool openForReading(QFile& file, const QString& path, const QByteArray& nativePath, QString& error);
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

// MD5 as 32 upper-case hex digits. One thread reads the file and another hashes
// it, in pieces that stay in the processor's cache, while the caller's thread only
// waits and lets window messages run every few milliseconds. When the file cannot be
// opened, the error box "Unable to open file" is shown through `hooks` and the result
// is empty; a read error raises qm::Error; hooks.stopRequested() raises qm::Cancelled.
// A file left with rememberMD5 and unchanged since (same size and modification
// time) is not read again.
QString MD5FromFile(const QString& path, UserHooks& hooks);

// Leaves the MD5 of a file this program has just written (an archive) for
// MD5FromFile. Kept for the few most recent files of this run; thread-safe.
void rememberMD5(const QString& path, const QString& md5);

// MD5 of bytes given in pieces (OpenSSL's implementation).
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void add(const char* data, qint64 size);
    // 32 upper-case hex digits of everything added; the hash then starts anew.
    QString hex();

private:
    void* m_ctx;
};

// The folder for archives: TEMP, else the system's temporary folder.
QString tempFolder();

} // namespace qm
