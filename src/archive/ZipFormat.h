#pragma once
// The ZIP container, fixed to the byte: local headers, the ZIP64 rules, DOS times,
// entry names, the central directory and its end records. Plain functions and one
// small class that write to a byte sink; nothing here knows of threads or files (the
// pipeline of ZipWriter feeds it).
//
// Names are taken as given ("\" separators stay), stored as UTF-8 with flag bit 11.
// Version needed and made by are 20 (MS-DOS host); ZIP64 records appear only for
// entries, offsets and counts that do not fit the 32-bit fields, so every archive
// below 4 GiB keeps the plain format.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <deque>

namespace qm::zipformat {

inline constexpr quint64 k32Max = 0xFFFFFFFFu; // this value and above need ZIP64
inline constexpr quint16 kMethodStored = 0;
inline constexpr quint16 kMethodDeflate = 8;

// Where the archive's bytes go, one piece after the other.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void append(const QByteArray& bytes) = 0;
    // Bytes appended so far: the offset of the next piece in the archive.
    virtual quint64 position() const = 0;
};

// One entry as its headers describe it.
struct Entry {
    QByteArray name; // UTF-8
    quint16 method = kMethodStored;
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0;
    quint64 offset = 0; // of the local header
    bool zip64 = false; // version 45: ZIP64 sizes in the local header, or an offset beyond 4 GiB
    bool folder = false;
};

// The DOS date-time of `when`, held to the years 1980 to 2107; an invalid `when` is
// 1 January 1980.
void dosDateTime(const QDateTime& when, quint16& dosTime, quint16& dosDate);

// The UTF-8 bytes of an entry name; raises qm::Error for one too long for the format.
QByteArray entryName(const QString& name);

// Worst case for raw Deflate of `size` bytes, with room to spare; our own formula,
// as the libraries' bounds take 32-bit lengths on Windows.
quint64 deflateWorstCase(quint64 size);

// Whether the local header of a file of `size` bytes carries ZIP64 sizes: known before
// its data is written, so decided by the largest the data could become.
bool needsZip64Sizes(quint64 size);

// A stored, empty folder entry, and a Deflate file entry whose CRC and sizes follow,
// with the local header at `offset`.
Entry folderEntry(const QByteArray& name, const QDateTime& when, quint64 offset);
Entry fileEntry(const QByteArray& name, const QDateTime& when, quint64 offset, bool zip64Sizes);

// The local header: with ZIP64 sizes (both, uncompressed first) when `zip64Sizes`.
QByteArray localHeader(const Entry& e, bool zip64Sizes);

// The entries for the central directory, their names one after the other: little
// memory per entry, for archives of hundreds of thousands.
class CentralDirectory {
public:
    void keep(const Entry& e);
    qsizetype count() const { return qsizetype(m_entries.size()); }
    // The central directory at the sink's position, then the end record, ZIP64 end
    // records before it where counts, sizes or offsets need them.
    void write(ByteSink& sink) const;

private:
    struct Kept {
        Entry entry; // without its name
        qsizetype nameAt = 0;
        quint16 nameSize = 0;
    };
    std::deque<Kept> m_entries; // a deque: no copy of them all as it grows
    QByteArray m_names;
};

} // namespace qm::zipformat
