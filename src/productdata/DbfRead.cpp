#include "DbfRead.h"

#include "common/AppInfo.h"
#include "common/Error.h"
#include "common/FileFacts.h"

#include <QFile>
#include <QHashFunctions>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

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

// Every byte up to 0x20 is trimmed: in ISO 8859-1 these are the characters up to U+0020.
bool isBlank(unsigned char b) {
    return b <= 0x20;
}

unsigned char asciiUpperByte(unsigned char b) {
    return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 'a' + 'A') : b;
}

constexpr int kNameBytes = 10;

// The name of a descriptor as the look-up compares it: the bytes that are not 0, the
// ASCII letters in upper case. Returns its length.
qsizetype nameKey(const unsigned char* descriptor, char (&key)[kNameBytes]) {
    qsizetype n = 0;
    for (int k = 0; k < kNameBytes; ++k) {
        if (descriptor[k] != 0)
            key[n++] = static_cast<char>(asciiUpperByte(descriptor[k]));
    }
    return n;
}

// The same for a name asked for; -1 when no descriptor can carry it (longer than a
// descriptor's name, or a character that is not one byte of ISO 8859-1 other than 0).
qsizetype queryKey(const QString& name, char (&key)[kNameBytes]) {
    if (name.size() > kNameBytes)
        return -1;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (c == 0 || c > 0xFF)
            return -1;
        key[i] = static_cast<char>(asciiUpperByte(static_cast<unsigned char>(c)));
    }
    return name.size();
}

quint8 hashTag(size_t hash) {
    return static_cast<quint8>(hash >> (sizeof(size_t) * 8 - 8));
}

// Chains of two columns on average: a look-up confirms about one name.
qsizetype bucketCount(qint32 columns) {
    return qsizetype(std::bit_ceil(static_cast<quint32>(qMax(1, columns / 2))));
}

quint32 columnOffset(const DbfColumns& c, qint32 ColNo) {
    const qsizetype i = ColNo - 1;
    // Wraps like the 32-bit sum it stands for, without overflow.
    quint32 offset = c.offsetsBy16.at(i / 16);
    for (qsizetype j = i - i % 16; j < i; ++j)
        offset += c.lengths.at(j);
    return offset;
}

qint64 descriptorPosition(qint32 ColNo) {
    return 32 + 32 * qint64(ColNo - 1);
}

// 0 when no column has the name.
qint32 findColumn(dbf_type& t, const QString& ColName) {
    const DbfColumns& c = t.columns;
    char key[kNameBytes];
    const qsizetype n = queryKey(ColName, key);
    if (n < 0 || c.buckets.isEmpty())
        return 0;
    const size_t hash = qHashBits(key, size_t(n), c.seed);
    const quint8 tag = hashTag(hash);
    const QByteArrayView wanted(key, n);
    // Later columns come first in their bucket, so the first match is the last column.
    for (quint32 col = c.buckets.at(qsizetype(hash & size_t(c.buckets.size() - 1))); col != 0;
         col = c.previous.at(col - 1)) {
        if (c.tags.at(col - 1) != tag)
            continue;
        char stored[kNameBytes];
        const qsizetype m = nameKey(t.f.view(descriptorPosition(qint32(col)), kNameBytes), stored);
        if (QByteArrayView(stored, m) == wanted)
            return qint32(col);
    }
    return 0;
}

} // namespace

#ifdef _WIN32

namespace {
std::wstring widePath(const QString& path) {
    return path.toStdWString();
}
} // namespace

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
    const std::wstring wide = widePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        throw IoError(static_cast<int>(GetLastError()));
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        throw IoError(kDbfNoTableFile);
    // Shared for reading and writing: the product may hold the table open.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw IoError(static_cast<int>(GetLastError()));
    // A pipe or a character device behind the name could block or never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        throw IoError(kDbfNoTableFile);
    }
    m_handle = h;
    forget();
}

qint64 DbfFile::size() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_handle ? m_handle : INVALID_HANDLE_VALUE, &size))
        throw IoError(static_cast<int>(GetLastError()));
    return size.QuadPart;
}

qsizetype DbfFile::readAt(qint64 position, unsigned char* buffer, qsizetype count) {
    qsizetype done = 0;
    while (done < count) {
        OVERLAPPED at{};
        const quint64 from = quint64(position + done);
        at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD got = 0;
        if (!ReadFile(m_handle ? m_handle : INVALID_HANDLE_VALUE, buffer + done,
                      static_cast<DWORD>(count - done), &got, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF)
                break;
            throw IoError(static_cast<int>(error));
        }
        if (got == 0)
            break;
        done += qsizetype(got);
    }
    return done;
}

void DbfFile::seek(qint64 position) {
    if (position < 0)
        throw IoError(ERROR_NEGATIVE_SEEK);
    m_position = position;
}

void DbfFile::close() {
    if (!isOpen())
        return;
    HANDLE h = m_handle;
    m_handle = nullptr;
    forget();
    if (!CloseHandle(h))
        throw IoError(static_cast<int>(GetLastError()));
}

bool dbfTableExists(const QString& path) {
    const std::wstring wide = widePath(localPath(path));
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return false;
    // No access asked for: the handle only tells what kind of file this is.
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return disk;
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
    const QByteArray native = QFile::encodeName(path);
    // A FIFO blocks its opening until a writer comes and a device can be read
    // forever. Checked before the open, so that no device is ever opened, and again on
    // the open file, which O_NONBLOCK keeps from waiting if a FIFO took its place.
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        throw IoError(errno);
    if (!S_ISREG(st.st_mode))
        throw IoError(kDbfNoTableFile);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw IoError(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw IoError(kDbfNoTableFile);
    }
    m_fd = fd;
    forget();
}

qint64 DbfFile::size() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throw IoError(errno);
    return st.st_size;
}

qsizetype DbfFile::readAt(qint64 position, unsigned char* buffer, qsizetype count) {
    qsizetype done = 0;
    while (done < count) {
        const ssize_t got = ::pread(m_fd, buffer + done, static_cast<size_t>(count - done),
                                    static_cast<off_t>(position + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw IoError(errno);
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

void DbfFile::seek(qint64 position) {
    if (position < 0)
        throw IoError(EINVAL);
    m_position = position;
}

void DbfFile::close() {
    if (!isOpen())
        return;
    const int fd = m_fd;
    m_fd = -1;
    forget();
    if (::close(fd) != 0)
        throw IoError(errno);
}

bool dbfTableExists(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(localPath(path)).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

#endif

DbfFile::DbfFile() = default;

void DbfFile::forget() {
    m_position = 0;
    for (Window& w : m_windows)
        w.length = 0;
}

const unsigned char* DbfFile::view(qint64 position, qsizetype count) {
    Q_ASSERT(position >= 0 && count > 0 && count <= kWindow);
    for (int i : {m_recent, 1 - m_recent}) {
        const Window& w = m_windows[i];
        if (position >= w.start && position + count <= w.start + w.length) {
            m_recent = i;
            return w.bytes.get() + (position - w.start);
        }
    }
    // The window used last may hold the other column being walked: refill the other one.
    const int i = 1 - m_recent;
    Window& w = m_windows[i];
    if (!w.bytes)
        w.bytes.reset(new unsigned char[kWindow]);
    w.length = 0; // nothing valid should the read fail
    w.start = position;
    w.length = readAt(position, w.bytes.get(), kWindow);
    m_recent = i;
    if (w.length < count)
        throw IoError(kDbfReadBeyondEnd);
    return w.bytes.get();
}

void DbfFile::read(unsigned char* buffer, qsizetype count) {
    while (count > 0) {
        const qsizetype n = qMin(count, kWindow);
        std::memcpy(buffer, view(m_position, n), size_t(n));
        buffer += n;
        count -= n;
        m_position += n;
    }
}

unsigned char DbfFile::readByte() {
    const unsigned char b = *view(m_position, 1);
    ++m_position;
    return b;
}

bool dbfOpen(dbf_type& t) {
    t.FieldCount = 0;
    t.columns = {};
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
    qint32 count = 0;
    while (*t.f.view(descriptorPosition(count + 1), 1) != 0x0D) {
        if (count == std::numeric_limits<qint32>::max()) // only a 64 GiB file gets here
            throw IoError(kDbfReadBeyondEnd);
        ++count;
    }

    // Every descriptor before the 0x0D lies whole in the file.
    DbfColumns c;
    c.seed = QHashSeed::globalSeed();
    c.lengths.resize(count);
    c.tags.resize(count);
    c.previous.resize(count);
    c.offsetsBy16.resize((qsizetype(count) + 15) / 16);
    c.buckets.resize(bucketCount(count));
    const size_t mask = size_t(c.buckets.size() - 1);
    quint32 offset = 0; // wraps like the 32-bit sum it stands for, without overflow
    for (qint32 i = 0; i < count; ++i) {
        const unsigned char* d = t.f.view(descriptorPosition(i + 1), 18);
        if (i > 0)
            offset += c.lengths.at(i - 1);
        if (i % 16 == 0)
            c.offsetsBy16[i / 16] = offset;
        c.lengths[i] = d[16];
        char key[kNameBytes];
        const qsizetype n = nameKey(d, key);
        const size_t hash = qHashBits(key, size_t(n), c.seed);
        quint32& bucket = c.buckets[qsizetype(hash & mask)];
        c.previous[i] = bucket;
        bucket = quint32(i) + 1;
        c.tags[i] = hashTag(hash);
    }
    t.columns = std::move(c);
    t.FieldCount = count;
    return true;
}

dbf_field_type dbfField(dbf_type& t, qint32 ColNo) {
    dbf_field_type field;
    if (ColNo < 1 || ColNo > t.FieldCount)
        return field;
    const unsigned char* d = t.f.view(descriptorPosition(ColNo), 18);
    // Name bytes of 0 are skipped, not taken as the end: some writers leave
    // garbage after the first NUL, and that is read as part of the name.
    for (int k = 0; k < kNameBytes; ++k) {
        if (d[k] != 0)
            field.FieldName.append(QChar(char16_t(d[k])));
    }
    field.FieldType = QChar(char16_t(d[11]));
    field.FieldLength = t.columns.lengths.at(ColNo - 1);
    field.Dezimals = d[17];
    field.OffSet = static_cast<qint32>(columnOffset(t.columns, ColNo));
    return field;
}

qint32 dbfColNoByName(dbf_type& t, const QString& ColName, UserHooks& hooks) {
    const qint32 column = findColumn(t, ColName);
    if (column == 0)
        showPlain(hooks, QStringLiteral("dbfReadStrByColName: Ungültige Bezeichnung: ") + ColName);
    return column;
}

void dbfReadStrByColNo(dbf_type& t, quint32 RecNo, qint32 ColNo, QString& Value, UserHooks& hooks) {
    Value.clear();
    if (ColNo < 1 || ColNo > t.FieldCount) {
        showPlain(hooks,
                  QStringLiteral("dbfReadStrByColNo: Ungültige Spaltennummer: ") + QString::number(ColNo));
        return;
    }
    if (RecNo == 0 || RecNo > t.RecordCount) {
        showPlain(hooks,
                  QStringLiteral("dbfReadStrByColNo: Ungültige RecordNumber: ") + QString::number(RecNo));
        return;
    }
    Value = QString::fromLatin1(DbfColumnReader(t, ColNo).trimmed(RecNo));
}

bool dbfReadStrByColName(dbf_type& t, quint32 RecNo, const QString& ColName, QString& Value,
                         UserHooks& hooks) {
    Value.clear();
    const qint32 column = dbfColNoByName(t, ColName, hooks);
    if (column == 0)
        return false;
    dbfReadStrByColNo(t, RecNo, column, Value, hooks);
    return true;
}

void dbfClose(dbf_type& t) {
    t.f.close();
}

quint64 dbfRecordsPresent(dbf_type& t) {
    const qint64 room = t.f.size() - qint64(t.HeaderSize) - 1;
    quint64 present = 0;
    if (room > 0)
        present = t.RecordSize == 0 ? 1 : (quint64(room) + t.RecordSize - 1) / t.RecordSize;
    return qMin<quint64>(t.RecordCount, present);
}

DbfColumnReader::DbfColumnReader(dbf_type& t, qint32 ColNo)
    : m_t(t), m_offset(columnOffset(t.columns, ColNo)), m_length(t.columns.lengths.at(ColNo - 1)) {}

QByteArrayView DbfColumnReader::trimmed(quint32 RecNo) {
    // Computed in 32 bits and wrapping: a damaged header can make the product exceed
    // 2^32, and the result is still just a position to read at (or fail beyond).
    const quint32 position = m_t.RecordSize * (RecNo - 1) + m_t.HeaderSize + m_offset + 1u;
    if (m_length == 0)
        return {};
    const qint64 p = position;
    const qint64 e = p + m_length;
    const unsigned char* field = m_t.f.view(p, m_length);
    const auto at = [&](qint64 q) { return field[q - p]; };

    if (p < m_start) { // an earlier place (the position wrapped): nothing known there
        m_next = p;
        m_nextFound = false;
        m_end = p;
        m_last = -1;
    }
    m_start = p;
    // The first byte that is no blank: where the last search stopped, or further on.
    if (m_next < p) {
        m_next = p;
        m_nextFound = false;
    }
    if (!m_nextFound) {
        while (m_next < e && isBlank(at(m_next)))
            ++m_next;
        m_nextFound = m_next < e;
    }
    // The last byte that is no blank: only the bytes new to this field are looked at.
    if (e > m_end) {
        for (qint64 q = e - 1; q >= qMax(m_end, p); --q) {
            if (!isBlank(at(q))) {
                m_last = q;
                break;
            }
        }
        m_end = e;
    }
    if (!m_nextFound)
        return {};
    // m_next is no blank and lies in this field, so m_last lies at or after it.
    return QByteArrayView(reinterpret_cast<const char*>(field) + (m_next - p), m_last - m_next + 1);
}

} // namespace qm
