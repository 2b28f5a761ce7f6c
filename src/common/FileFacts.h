#pragma once
// Facts about files for the labels and the transfer report.
#include "Error.h"
#include "UserHooks.h"
#include "platform/NativeFiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <mutex>

namespace qm {

// Path to open for a path as the user or the program names it: fixed Windows
// paths ("C:\ORVAN2000\...") are mapped onto this system, native ones kept.
QString localPath(const QString& path);

// `name` in `folder`, with one separator between them, also where the folder is a root
// that ends in one (D:\ or /).
QString joinPath(const QString& folder, const QString& name);

// A native path as the platform's bytes for it (UTF-8: on POSIX systems the bytes
// Qt gives the system; the Windows side takes it as text).
QByteArray nativeBytes(const QString& path);

// What stands at the path (mapped by localPath), as the platform sees it: a shortcut
// (.lnk) is a file of its own, links to files lead to them, links to folders are folders
// here too.
platform::NativeFacts pathFacts(const QString& path);

// Anything but a folder (a link to one counts as one).
bool fileExists(const QString& path);
// A folder, or a link to one.
bool folderExists(const QString& path);

// Size in bytes; 0 when no such file exists.
qint64 GetFileSize(const QString& path);

// A regular file opened for reading through the platform: read at byte positions,
// shared with programs that read and write it meanwhile. Anything else in a file's
// place (a folder, a FIFO, a device) is refused without waiting or reading for ever.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens `path` (native, as given), or `nativePath` where it is not empty: the path's
    // bytes, for a name that is no text (on POSIX systems, no UTF-8).
    bool open(const QString& path, const QByteArray& nativePath = {});
    bool isOpen() const { return m_file != platform::kNoNativeFile; }
    // The open file's size and last modification (ms since 1970).
    bool facts(qint64& size, qint64& modifiedMs);
    // Up to `count` bytes from `position`; fewer only where the file ends; -1 on error.
    // Threads may share one file: its reads take turns (on Windows a read is placed with
    // the handle's file pointer).
    qint64 read(qint64 position, char* buffer, qint64 count);
    bool close();

    // The last failure: the system's words and number, and whether something other
    // than a regular file stands at the path.
    QString errorString() const {
        const std::lock_guard lock(m_turn);
        return QString::fromStdString(m_error.words);
    }
    int errorNumber() const {
        const std::lock_guard lock(m_turn);
        return m_error.number;
    }
    bool noRegularFile() const {
        const std::lock_guard lock(m_turn);
        return m_error.noRegularFile;
    }

private:
    mutable std::mutex m_turn;
    platform::NativeFile m_file = platform::kNoNativeFile;
    platform::FileError m_error;
};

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
