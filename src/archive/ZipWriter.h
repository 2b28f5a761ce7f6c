#pragma once
// Writes ZIP archives: one local header plus data per entry in the order added, then
// the central directory and its end records, in the format of ZipFormat.h; files are
// one raw Deflate stream each (DeflatePieces.h), folders are stored empty.
//
// This is the pipeline that feeds the format. The work runs on threads of its own, so
// that the caller's thread (the window's) only queues entries and waits: one opener
// opens the files in order a little ahead, a pool of workers reads and compresses them
// in pieces of kChunkSize, and one writer
// appends the finished entries in the order added and hashes the archive's bytes (MD5)
// as it writes them. The bytes are the same whatever the number of workers: how a
// piece is compressed depends on its data alone.
#include "common/Error.h"
#include "common/ThreadGroup.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>

namespace qm {

// A source file that could not be opened or read. The archive keeps the entries
// written before it and is closed normally; the message names the file.
class SourceReadError : public Error {
public:
    SourceReadError(const QString& path, const QString& reason);
    const QString& path() const { return m_path; }
    const QString& reason() const { return m_reason; }

private:
    QString m_path;
    QString m_reason;
};

class ZipWriter {
public:
    // Files are compressed in pieces of this size, on all workers at once.
    static constexpr qint64 kChunkSize = 1 << 20;
    // Source bytes read ahead of the writer at most: bounds the memory in use. A file
    // up to this size is written once all its pieces are done; a larger one streams.
    static constexpr qint64 kInFlightBytes = 4 << 20;
    // Archive bytes are written in pieces of about this size.
    static constexpr qint64 kWriteSize = 1 << 20;

    struct Progress {
        int started = 0; // entries whose writing has begun, in the order added
        int written = 0; // entries complete in the archive
    };

    // Deletes a file of that name, then creates the archive exclusively, so that a
    // link planted at the path cannot redirect the write. `threads` workers compress
    // (0: setWorkerCount's number, by default one per processor this process may use; fewer
    // where the system starts no more threads). Raises qm::Error, also when not even one worker
    // starts.
    explicit ZipWriter(const QString& archivePath, int threads = 0);
    // Closes the archive if close() was not called (errors are dropped here); after
    // cancel() it only waits for the threads, and a moment only for one that hangs in a read
    // (a network drive gone away), which is then let go with what it holds.
    ~ZipWriter();

    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A stored, empty folder entry named `name` + "\" (no second backslash when `name`
    // already ends with one). `when` becomes its DOS date-time.
    void addFolder(const QString& name, const QDateTime& when);

    // What a file that cannot be opened or read does to the archive.
    enum class IfUnreadable {
        StopArchive, // the entries before it are kept and closed as a valid archive; close() raises
                     // SourceReadError
        LeaveOut     // its entry is left out and the archive goes on (leftOutUnread() names it): a
                     // file kept only online, whose download may fail for want of a connection
    };

    // Queues the file at `sourcePath` (opened as given, or by `nativePath`, the path's
    // bytes, where a name in it is no text), Deflate-compressed under `name`; `when` is
    // its DOS date-time, and an invalid `when` takes the file's last modification. The
    // file is packed with the size it has when it is opened, shortly before it is packed.
    void addFile(const QString& sourcePath, const QString& name, const QDateTime& when = {},
                 const QByteArray& nativePath = {}, IfUnreadable ifUnreadable = IfUnreadable::StopArchive);

    // No more entries: the writer closes the archive after the last one.
    void finish();
    // Waits at most `timeoutMs` for the writer to end; true once it has ended (closed,
    // stopped by an error, or cancelled). progress() tells how far it got meanwhile.
    bool wait(int timeoutMs);
    Progress progress() const;

    // finish(), then waits for the end and raises the error that stopped the writer:
    // SourceReadError (the archive is valid) or qm::Error (the file is broken, also when memory
    // ran out while packing).
    // Further calls do nothing; adding after it raises qm::Error.
    void close();
    // Stops the work as soon as possible; the file is left incomplete.
    void cancel();

    // Workers of the writers made from now on that are not given a number (0: one per
    // core). For benchmarks, which compare the bytes of different numbers.
    static void setWorkerCount(int threads);

    const QString& path() const { return m_path; }
    // After the end: entries in the archive.
    int entryCount() const;
    // After a successful close: the MD5 of the archive's bytes, 32 upper-case hex
    // digits. It is also left with MD5FromFile, which then need not read the archive.
    QString md5() const;
    // After the end: the files (as added) whose size or time changed while they were packed;
    // their entries may mix what they held before and after.
    QStringList changedWhilePacked() const;
    struct Unread {
        QString path; // as added
        QString reason;
    };
    // After the end: the files added with IfUnreadable::LeaveOut that were left out.
    QList<Unread> leftOutUnread() const;

private:
    struct Pipeline;
    void startThreads(int threads);
    QString m_path;
    std::shared_ptr<Pipeline> d; // shared with its threads
    ThreadGroup m_threads;
};

} // namespace qm
