#pragma once
// Reads single text fields from a dBASE III table: header, 32-byte field
// descriptors ended by 0x0D, fixed-length records. Never writes.
#include "common/UserHooks.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace qm {

// Reading beyond the end is no system error on either platform (the read just
// returns fewer bytes). It is reported with the number the Windows run time gives a
// block read that hits the end of the file, ERROR_HANDLE_EOF = 38, so the user sees
// "E/A-Fehler 38" as with other programs reading these tables.
inline constexpr int kDbfReadBeyondEnd = 38;

// The open table file, read at byte positions. Opened read-only; other programs
// may keep reading and writing it meanwhile. Every failure raises IoError.
class DbfFile {
public:
    DbfFile() = default;
    ~DbfFile(); // closes a file that an error left open
    DbfFile(const DbfFile&) = delete;
    DbfFile& operator=(const DbfFile&) = delete;

    bool isOpen() const;
    void open(const QString& path); // a native path
    void seek(qint64 position);
    qint64 size() const;
    // `count` bytes from the current position; IoError 38 when the file ends first.
    void read(unsigned char* buffer, qsizetype count);
    unsigned char readByte();
    void close();

private:
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

struct dbf_field_type {
    QString FieldName;      // at most 10 characters as read
    qint32 FieldLength = 0; // bytes in a record
    QChar FieldType;        // dBASE type letter
    qint32 Dezimals = 0;
    qint32 OffSet = 0; // counted from the byte after the deletion flag
};

struct dbf_type {
    DbfFile f;
    QString DBPath; // folder, ending with a backslash
    QString DBName; // the file opened is DBPath + DBName
    quint32 HeaderSize = 0;
    quint32 RecordCount = 0;
    quint32 RecordSize = 0; // including the deletion-flag byte
    qint32 FieldCount = 0;
    QList<dbf_field_type> fields;
};

// Opens DBPath + DBName (a Windows path is mapped onto this system), reads the
// header and the field descriptors. Returns true; file errors raise IoError and
// leave the file to dbfClose or to the table's destruction.
bool dbfOpen(dbf_type& t);

// The trimmed text of column ColNo (from 1) in record RecNo (from 1). A bad column
// or record number shows a message through `hooks` and leaves Value empty.
void dbfReadStrByColNo(dbf_type& t, quint32 RecNo, qint32 ColNo, QString& Value, UserHooks& hooks);

// As dbfReadStrByColNo for the last column whose name equals ColName, ASCII letters
// compared without regard to case. An unknown name shows a message.
void dbfReadStrByColName(dbf_type& t, quint32 RecNo, const QString& ColName, QString& Value,
                         UserHooks& hooks);

void dbfClose(dbf_type& t);

} // namespace qm
