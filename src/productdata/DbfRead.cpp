#include "DbfRead.h"

#include "common/AppInfo.h"
#include "common/Error.h"
#include "common/FileFacts.h"
#include "common/Text.h"

#include <QFile>

#include <limits>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qm {

namespace {

void showPlain(UserHooks& hooks, const QString& text) {
    hooks.message({kAppTitle, text, MsgIcon::None, MsgButtons::Ok});
}

} // namespace

#ifdef _WIN32

DbfFile::~DbfFile() {
    if (isOpen())
        CloseHandle(m_handle);
}

bool DbfFile::isOpen() const {
    return m_handle != nullptr;
}

void DbfFile::open(const QString& path) {
    if (isOpen())
        close();
    // Shared for reading and writing: the product may hold the table open.
    HANDLE h =
        CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw IoError(static_cast<int>(GetLastError()));
    m_handle = h;
}

void DbfFile::seek(qint64 position) {
    LARGE_INTEGER to;
    to.QuadPart = position;
    if (!SetFilePointerEx(m_handle ? m_handle : INVALID_HANDLE_VALUE, to, nullptr, FILE_BEGIN))
        throw IoError(static_cast<int>(GetLastError()));
}

qint64 DbfFile::size() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_handle ? m_handle : INVALID_HANDLE_VALUE, &size))
        throw IoError(static_cast<int>(GetLastError()));
    return size.QuadPart;
}

void DbfFile::read(unsigned char* buffer, qsizetype count) {
    while (count > 0) {
        DWORD got = 0;
        if (!ReadFile(m_handle ? m_handle : INVALID_HANDLE_VALUE, buffer, static_cast<DWORD>(count), &got,
                      nullptr))
            throw IoError(static_cast<int>(GetLastError()));
        if (got == 0)
            throw IoError(kDbfReadBeyondEnd);
        buffer += got;
        count -= got;
    }
}

void DbfFile::close() {
    if (!isOpen())
        return;
    HANDLE h = m_handle;
    m_handle = nullptr;
    if (!CloseHandle(h))
        throw IoError(static_cast<int>(GetLastError()));
}

#else

DbfFile::~DbfFile() {
    if (isOpen())
        ::close(m_fd);
}

bool DbfFile::isOpen() const {
    return m_fd >= 0;
}

void DbfFile::open(const QString& path) {
    if (isOpen())
        close();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw IoError(errno);
    m_fd = fd;
}

void DbfFile::seek(qint64 position) {
    if (::lseek(m_fd, static_cast<off_t>(position), SEEK_SET) < 0)
        throw IoError(errno);
}

qint64 DbfFile::size() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throw IoError(errno);
    return st.st_size;
}

void DbfFile::read(unsigned char* buffer, qsizetype count) {
    while (count > 0) {
        const ssize_t got = ::read(m_fd, buffer, static_cast<size_t>(count));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw IoError(errno);
        }
        if (got == 0)
            throw IoError(kDbfReadBeyondEnd);
        buffer += got;
        count -= got;
    }
}

void DbfFile::close() {
    if (!isOpen())
        return;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        throw IoError(errno);
}

#endif

unsigned char DbfFile::readByte() {
    unsigned char b = 0;
    read(&b, 1);
    return b;
}

bool dbfOpen(dbf_type& t) {
    t.FieldCount = 0;
    t.fields.clear();
    t.f.open(localPath(t.DBPath + t.DBName));

    unsigned char b[4] = {};
    t.f.seek(10);
    t.f.read(b, 2);
    t.RecordSize = b[0] + 256u * b[1];
    t.f.seek(4);
    t.f.read(b, 4);
    t.RecordCount = b[0] + 256u * b[1] + 65536u * b[2] + 16777216u * b[3];
    t.f.seek(8);
    t.f.read(b, 2);
    t.HeaderSize = b[0] + 256u * b[1];

    // The scan reads the file itself, so a list without 0x0D ends in the read error
    // at the file's end and the count can never exceed what the file holds.
    qint64 at = 32;
    t.f.seek(at);
    qint32 count = 0;
    while (t.f.readByte() != 0x0D) {
        if (count == std::numeric_limits<qint32>::max()) // only a 64 GiB file gets here
            throw IoError(kDbfReadBeyondEnd);
        ++count;
        at += 32;
        t.f.seek(at);
    }

    QList<dbf_field_type> fields;
    fields.reserve(count);
    quint32 offset = 0; // wraps like the 32-bit sum it stands for, without overflow
    for (qint32 i = 0; i < count; ++i) {
        unsigned char d[18] = {};
        t.f.seek(32 + 32 * qint64(i));
        t.f.read(d, sizeof d);
        dbf_field_type field;
        // Name bytes of 0 are skipped, not taken as the end: some writers leave
        // garbage after the first NUL, and that is read as part of the name.
        for (int k = 0; k < 10; ++k) {
            if (d[k] != 0)
                field.FieldName.append(QChar(char16_t(d[k])));
        }
        field.FieldType = QChar(char16_t(d[11]));
        field.FieldLength = d[16];
        field.Dezimals = d[17];
        if (i > 0)
            offset += static_cast<quint32>(fields.last().FieldLength);
        field.OffSet = static_cast<qint32>(offset);
        fields.append(field);
    }
    t.fields = std::move(fields);
    t.FieldCount = count;
    return true;
}

void dbfReadStrByColNo(dbf_type& t, quint32 RecNo, qint32 ColNo, QString& Value, UserHooks& hooks) {
    Value.clear();
    if (ColNo < 1 || ColNo > t.FieldCount || ColNo > t.fields.size()) {
        showPlain(hooks,
                  QStringLiteral("dbfReadStrByColNo: Ungültige Spaltennummer: ") + QString::number(ColNo));
        return;
    }
    if (RecNo == 0 || RecNo > t.RecordCount) {
        showPlain(hooks,
                  QStringLiteral("dbfReadStrByColNo: Ungültige RecordNumber: ") + QString::number(RecNo));
        return;
    }
    const dbf_field_type& field = t.fields.at(ColNo - 1);
    // Computed in 32 bits and wrapping: a damaged header can make the product exceed
    // 2^32, and the result is still just a position to read at (or fail beyond).
    const quint32 position =
        t.RecordSize * (RecNo - 1) + t.HeaderSize + static_cast<quint32>(field.OffSet) + 1u;
    t.f.seek(position);
    unsigned char bytes[255];
    const qsizetype length = qBound(0, field.FieldLength, 255);
    t.f.read(bytes, length);
    Value = trimText(QString::fromLatin1(reinterpret_cast<const char*>(bytes), length));
}

void dbfReadStrByColName(dbf_type& t, quint32 RecNo, const QString& ColName, QString& Value,
                         UserHooks& hooks) {
    Value.clear();
    const QString wanted = asciiUpper(ColName);
    qint32 column = 0;
    for (qint32 i = 0; i < t.fields.size(); ++i) {
        if (asciiUpper(t.fields.at(i).FieldName) == wanted)
            column = i + 1;
    }
    if (column == 0) {
        showPlain(hooks, QStringLiteral("dbfReadStrByColName: Ungültige Bezeichnung: ") + ColName);
        return;
    }
    dbfReadStrByColNo(t, RecNo, column, Value, hooks);
}

void dbfClose(dbf_type& t) {
    t.f.close();
}

} // namespace qm
