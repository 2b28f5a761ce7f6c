#pragma once
// Writes ZIP archives: one local header plus data per entry in the order added, then
// the central directory and its end record. Names are taken as given ("\" separators
// stay), stored as UTF-8 with flag bit 11; files are raw Deflate at zlib's default
// level, folders are stored empty. Version needed and made by are 20 (MS-DOS host);
// ZIP64 records appear only for entries, offsets and counts that do not fit the
// 32-bit fields, so every archive below 4 GiB keeps the plain format.
#include "common/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

namespace qm {

class ZipWriter {
public:
    // Called after every block of a file's data with the bytes of the file read so far.
    using Progress = std::function<void(qint64 bytesDone)>;

    // Source files are read in blocks of this size, one progress call each: small
    // enough that a pump comes every few tens of milliseconds.
    static constexpr qint64 kBlockSize = 256 * 1024;
    // Archive bytes are written in pieces of about this size.
    static constexpr qint64 kWriteSize = 1 << 20;

    // Deletes a file of that name, then creates the archive exclusively, so that a
    // link planted at the path cannot redirect the write. Raises qm::Error.
    explicit ZipWriter(const QString& archivePath);
    // Closes the archive if close() was not called; errors are dropped here.
    ~ZipWriter();

    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A stored, empty folder entry named `name` + "\" (no second backslash when `name`
    // already ends with one). `when` becomes its DOS date-time.
    void addFolder(const QString& name, const QDateTime& when);

    // The file at `sourcePath` (opened as given), Deflate-compressed under `name`;
    // `when` is its DOS date-time, normally the file's last modification. Streams the
    // file block by block. On any error, including one raised by `progress`, the
    // partial entry is removed again, so that close() still yields a valid archive
    // of the entries completed before; the error is then passed on (qm::Error names
    // the file).
    void addFile(const QString& sourcePath, const QString& name, const QDateTime& when,
                 const Progress& progress = {});

    // Writes the central directory and the end record and closes the file. Raises
    // qm::Error on a write failure. Further calls do nothing; adding after it raises
    // qm::Error.
    void close();

    const QString& path() const { return m_path; }
    int entryCount() const { return int(m_entries.size()); }

private:
    struct Entry {
        QByteArray name;
        quint16 method = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint32 crc = 0;
        quint64 compressedSize = 0;
        quint64 size = 0;
        quint64 offset = 0;
        bool zip64 = false; // version 45: ZIP64 sizes in the local header, or an offset beyond 4 GiB
        bool folder = false;
    };

    QByteArray localHeader(const Entry& e, bool zip64Sizes) const;
    void append(const QByteArray& bytes);
    void append(const char* data, qint64 size);
    void flush();
    void patch(quint64 at, const QByteArray& bytes);
    void rollBack(quint64 entryStart);
    [[noreturn]] void writeFailed();
    void throwIfClosed() const;
    void finish();

    struct Deflater;

    QString m_path;
    QFile m_file;
    std::unique_ptr<Deflater> m_deflater; // kept across entries: one zlib set-up per archive
    QByteArray m_in;
    QByteArray m_out;
    QByteArray m_buffer;   // bytes not yet written; they start at m_flushed
    quint64 m_flushed = 0; // bytes written to the file so far
    std::vector<Entry> m_entries;
    bool m_closed = false;
};

} // namespace qm
