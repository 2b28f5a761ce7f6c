#pragma once
// Reads single text fields from a dBASE III table: header, 32-byte field
// descriptors ended by 0x0D, fixed-length records. Never writes.
#include "common/FileFacts.h"
#include "common/UserHooks.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

// Reading beyond the end is no system error on either platform (the read just
// returns fewer bytes). It is reported with the number the Windows run time gives a
// block read that hits the end of the file, ERROR_HANDLE_EOF = 38, so the user sees
// "E/A-Fehler 38" as with other programs reading these tables.
inline constexpr int kDbfReadBeyondEnd = 38;

// What a table that is no regular file (a FIFO, a device, a folder) is reported as:
// a missing file, ENOENT and ERROR_FILE_NOT_FOUND alike.
inline constexpr int kDbfNoTableFile = 2;

// The open table file, read at byte positions through two read-ahead windows, so
// that walking a column costs one system call per window, not one per field, and
// two columns far apart in a record do not push each other out. Opened read-only;
// other programs may keep reading and writing it meanwhile. Every failure raises
// IoError.
class DbfFile {
public:
    DbfFile();
    ~DbfFile(); // closes a file that an error left open
    DbfFile(const DbfFile&) = delete;
    DbfFile& operator=(const DbfFile&) = delete;

    bool isOpen() const;
    // A native path. Only a regular file (a disk file on Windows) is opened; anything
    // else raises IoError kDbfNoTableFile without a read that could block.
    void open(const QString& path);
    void seek(qint64 position);
    qint64 size() const;
    // `count` bytes from the current position; IoError 38 when the file ends first.
    void read(unsigned char* buffer, qsizetype count);
    unsigned char readByte();
    // `count` bytes (at most kWindow) at `position` without copying; valid until the
    // next read. IoError 38 when the file ends first.
    const unsigned char* view(qint64 position, qsizetype count) {
        // Walking a column mostly stays in the window used last.
        const Window& w = m_windows[m_recent];
        if (position >= w.start && position + count <= w.start + w.length)
            return w.bytes.get() + (position - w.start);
        return viewElsewhere(position, count);
    }
    // As view, for a walk that takes what a window holds: from 1 up to `count` bytes,
    // their number in `got`.
    const unsigned char* viewUpTo(qint64 position, qsizetype count, qsizetype& got);
    void close();

    static constexpr qsizetype kWindow = 64 * 1024;

private:
    struct Window {
        std::unique_ptr<unsigned char[]> bytes;
        qint64 start = 0;
        qsizetype length = 0;
    };
    const unsigned char* viewElsewhere(qint64 position, qsizetype count);
    void forget(); // the windows and the position, when the file changes
    // Up to `count` bytes at `position`; fewer only where the file ends.
    qsizetype readAt(qint64 position, unsigned char* buffer, qsizetype count);

    Window m_windows[2];
    int m_recent = 0; // the window used last; a refill takes the other one
    qint64 m_position = 0;
    mutable ReadOnlyFile m_file;
};

struct dbf_field_type {
    QString FieldName;      // at most 10 characters as read
    qint32 FieldLength = 0; // bytes in a record
    QChar FieldType;        // dBASE type letter
    qint32 Dezimals = 0;
    qint32 OffSet = 0; // counted from the byte after the deletion flag
};

// Where the columns lie in a record and an index of their names, held in a few bytes
// per column: a damaged table can carry millions of descriptors. The names themselves
// stay in the file and are read back to confirm a match.
struct DbfColumns {
    QList<quint8> lengths;      // FieldLength of each column
    QList<quint32> offsetsBy16; // OffSet of the columns 1, 17, 33, ...; the rest are summed up
    QList<quint32> buckets;     // per hash bucket: the last column (from 1) in it, 0 for none
    QList<quint32> previous;    // per column: the column before it in its bucket, 0 for none
    QList<quint8> tags;         // per column: more bits of the name's hash, to skip most reads
    size_t seed = 0;
};

struct dbf_type {
    DbfFile f;
    QString DBPath; // folder, ending with a backslash
    QString DBName; // the file opened is DBPath + DBName
    quint32 HeaderSize = 0;
    quint32 RecordCount = 0;
    quint32 RecordSize = 0; // including the deletion-flag byte
    qint32 FieldCount = 0;
    DbfColumns columns;
};

// True when `path` (a Windows path is mapped onto this system) names a file that
// dbfOpen would open: a regular file, on Windows a disk file. Never reads from it.
bool dbfTableExists(const QString& path);

// Opens DBPath + DBName (a Windows path is mapped onto this system), reads the
// header and indexes the field descriptors. Returns true; file errors raise IoError
// and leave the file to dbfClose or to the table's destruction.
bool dbfOpen(dbf_type& t);

// The descriptor of column ColNo (from 1 to FieldCount), its name and type read back
// from the file; an empty descriptor for any other number.
dbf_field_type dbfField(dbf_type& t, qint32 ColNo);

// The number (from 1) of the last column whose name equals ColName, ASCII letters
// compared without regard to case, at the same cost whatever the column count. For an
// unknown name the message is shown through `hooks` and 0 returned.
qint32 dbfColNoByName(dbf_type& t, const QString& ColName, UserHooks& hooks);

// The trimmed text of column ColNo (from 1) in record RecNo (from 1). A bad column
// or record number shows a message through `hooks` and leaves Value empty.
void dbfReadStrByColNo(dbf_type& t, quint32 RecNo, qint32 ColNo, QString& Value, UserHooks& hooks);

// As dbfReadStrByColNo for the column dbfColNoByName finds. An unknown name shows
// its message and returns false.
bool dbfReadStrByColName(dbf_type& t, quint32 RecNo, const QString& ColName, QString& Value,
                         UserHooks& hooks);

void dbfClose(dbf_type& t);

// How many of the RecordCount records start inside the file; with record size 0 all
// records are the same bytes and count once. A damaged header can claim 2^32 - 1
// records, and walking the records beyond these would go on for billions of rounds
// without reading (fields of length 0) or read the same bytes again.
quint64 dbfRecordsPresent(dbf_type& t);

// Reads one column record after record without copying or allocating: the field's
// bytes with every byte up to 0x20 removed from both ends (the trimmed text in
// ISO 8859-1). For records read in rising order each byte of the file is examined
// about once, so fields longer than a record (which overlap) cost no more than short
// ones. The column number must be valid.
class DbfColumnReader {
public:
    DbfColumnReader(dbf_type& t, qint32 ColNo);
    // The field's length in bytes.
    qsizetype length() const { return m_length; }
    // Record RecNo (no check against RecordCount); valid until the next read of the
    // table. IoError 38 when the field reaches past the end of the file.
    QByteArrayView trimmed(quint32 RecNo);
    // The first record from `from` to `last` whose trimmed field is one of `texts`
    // (ASCII upper case; the field's ASCII letters compared without regard to case),
    // with the text's index in `found`; 0 when there is none. Raises IoError 38 at the
    // first record, in order, whose field reaches past the end of the file. Made for
    // walking millions of records: most are turned down by two or three bytes, and a
    // run of records sharing the same trimmed bytes is passed at once.
    quint32 find(quint32 from, quint32 last, std::span<const std::string_view> texts, int& found);

private:
    // The field of record RecNo, which becomes the current one.
    const unsigned char* field(quint32 RecNo);
    // The current field's first and last byte that is no blank (file positions), or -1.
    qint64 firstNonBlank(const unsigned char* bytes);
    qint64 lastNonBlank(const unsigned char* bytes);
    // Record counts for bytes the field moves, and how many of `steps` further records
    // lie inside the file, before the 32-bit position wraps and up to `last`.
    quint64 records(quint64 bytes) const;
    quint64 within(quint64 steps, quint32 last) const;
    // After the current field was trimmed: the last record, at most `last`, whose
    // field trims to the very same bytes of the file. Records smaller than their fields
    // overlap, and up to there the blanks around those bytes only move.
    quint32 sameThrough(quint32 last);
    // The first byte no blank at or after `from` (which the walk only moves forward),
    // or `limit` when there is none before it.
    qint64 nextNonBlank(qint64 from, qint64 limit);

    dbf_type& m_t;
    quint32 m_offset;
    qsizetype m_length;
    qint64 m_fileSize;
    // The current field: its record and where it lies.
    quint32 m_recNo = 0;
    qint64 m_p = 0;
    qint64 m_e = 0;
    // What the earlier fields taught about the bytes from m_p on: all bytes in
    // [m_p, m_next) are blanks, and m_next is none when m_nextFound; m_last is the last
    // byte no blank before m_end (if it lies at or after m_p).
    qint64 m_next = 0;
    bool m_nextFound = false;
    qint64 m_end = 0;
    qint64 m_last = -1;
    // Bytes after the field: [m_aheadFrom, m_ahead) are blanks, m_ahead none if m_aheadFound.
    qint64 m_aheadFrom = 0;
    qint64 m_ahead = 0;
    bool m_aheadFound = false;
    // find(): the texts last asked for, as bits by length, and the bytes they begin with.
    std::vector<std::string_view> m_textsOf;
    quint8 m_byLength[256] = {};
    bool m_starts[256] = {};
};

} // namespace qm
