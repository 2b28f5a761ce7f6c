#include "DbfRead.h"

#include "common/AppInfo.h"
#include "common/Error.h"
#include "common/FileFacts.h"
#include "common/Text.h"

#include <QFile>
#include <QHashFunctions>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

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

// Chains of eight columns on average: the bucket array stays small enough for the
// processor's cache while millions of descriptors are indexed, and a look-up still
// reads about one name back, thanks to the tags.
qsizetype bucketCount(qint32 columns) {
    return qsizetype(std::bit_ceil(static_cast<quint32>(qMax(1, columns / 8))));
}

// A name of at most ten bytes, hashed as two words: far quicker than hashing the
// bytes one by one, which counted for a table of millions of descriptors.
size_t nameHash(const char* key, qsizetype n, size_t seed) {
    quint64 words[2] = {0, 0};
    std::memcpy(words, key, size_t(n));
    return qHashMulti(seed, words[0], words[1], n);
}

quint32 columnOffset(const DbfColumns& c, qint32 ColNo) {
    const qsizetype i = ColNo - 1;
    // Wraps like the 32-bit sum it stands for, without overflow.
    quint32 offset = c.offsetsBy16.at(i / 16);
    for (qsizetype j = i - i % 16; j < i; ++j)
        offset += c.lengths.at(j);
    return offset;
}

// Computed in 32 bits and wrapping: a damaged header can make the product exceed
// 2^32, and the result is still just a position to read at (or fail beyond).
quint32 fieldPosition(const dbf_type& t, quint32 RecNo, quint32 offset) {
    return t.RecordSize * (RecNo - 1) + t.HeaderSize + offset + 1u;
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
    const size_t hash = nameHash(key, n, c.seed);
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

DbfFile::~DbfFile() = default;

bool DbfFile::isOpen() const {
    return m_file.isOpen();
}

namespace {

[[noreturn]] void fail(const ReadOnlyFile& file) {
    throw IoError(file.noRegularFile() ? kDbfNoTableFile : file.errorNumber());
}

} // namespace

void DbfFile::open(const QString& path) {
    if (isOpen())
        close();
    if (!m_file.open(path))
        fail(m_file);
    forget();
}

qint64 DbfFile::size() const {
    qint64 size = 0;
    qint64 modified = 0;
    if (!m_file.facts(size, modified))
        fail(m_file);
    return size;
}

qsizetype DbfFile::readAt(qint64 position, unsigned char* buffer, qsizetype count) {
    const qint64 got = m_file.read(position, reinterpret_cast<char*>(buffer), count);
    if (got < 0)
        fail(m_file);
    return qsizetype(got);
}

void DbfFile::seek(qint64 position) {
    if (position < 0)
        throw IoError(platform::NegativePositionErrorNumber());
    m_position = position;
}

void DbfFile::close() {
    if (!isOpen())
        return;
    forget();
    if (!m_file.close())
        fail(m_file);
}

bool dbfTableExists(const QString& path) {
    return pathFacts(path).kind == platform::NativeKind::File;
}

DbfFile::DbfFile() = default;

void DbfFile::forget() {
    m_position = 0;
    for (Window& w : m_windows)
        w.length = 0;
}

const unsigned char* DbfFile::viewElsewhere(qint64 position, qsizetype count) {
    Q_ASSERT(position >= 0 && count > 0 && count <= kWindow);
    const int i = 1 - m_recent;
    Window& w = m_windows[i];
    if (position >= w.start && position + count <= w.start + w.length) {
        m_recent = i;
        return w.bytes.get() + (position - w.start);
    }
    // The window used last may hold the other column being walked: refill the other one.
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

const unsigned char* DbfFile::viewUpTo(qint64 position, qsizetype count, qsizetype& got) {
    for (int i : {m_recent, 1 - m_recent}) {
        const Window& w = m_windows[i];
        if (position >= w.start && position < w.start + w.length) {
            got = qMin(count, qsizetype(w.start + w.length - position));
            return w.bytes.get() + (position - w.start);
        }
    }
    const unsigned char* bytes = view(position, 1);
    const Window& w = m_windows[m_recent];
    got = qMin(count, qsizetype(w.start + w.length - position));
    return bytes;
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
        const size_t hash = nameHash(key, n, c.seed);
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
    const qsizetype length = t.columns.lengths.at(ColNo - 1);
    if (length == 0)
        return;
    const auto* bytes = reinterpret_cast<const char*>(
        t.f.view(fieldPosition(t, RecNo, columnOffset(t.columns, ColNo)), length));
    Value = trimText(QString::fromLatin1(bytes, length));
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
    : m_t(t), m_offset(columnOffset(t.columns, ColNo)), m_length(t.columns.lengths.at(ColNo - 1)),
      m_fileSize(t.f.size()) {}

// Inlined: called for every record of the walk.
Q_ALWAYS_INLINE const unsigned char* DbfColumnReader::field(quint32 RecNo) {
    const qint64 p = fieldPosition(m_t, RecNo, m_offset);
    const unsigned char* bytes = m_t.f.view(p, m_length);
    if (p < m_p) { // an earlier place (the position wrapped): nothing known there
        m_next = p;
        m_nextFound = false;
        m_end = p;
        m_last = -1;
    }
    m_recNo = RecNo;
    m_p = p;
    m_e = p + m_length;
    return bytes;
}

// Inlined: called for every record of the walk.
Q_ALWAYS_INLINE qint64 DbfColumnReader::firstNonBlank(const unsigned char* bytes) {
    // Where the last search stopped, or further on.
    if (m_next < m_p) {
        m_next = m_p;
        m_nextFound = false;
    }
    if (!m_nextFound) {
        while (m_next < m_e && isBlank(bytes[m_next - m_p]))
            ++m_next;
        m_nextFound = m_next < m_e;
    }
    return m_nextFound ? m_next : -1;
}

// Inlined: called for every record of the walk.
Q_ALWAYS_INLINE qint64 DbfColumnReader::lastNonBlank(const unsigned char* bytes) {
    // Only the bytes new since the last search are looked at, from the end.
    if (m_e > m_end) {
        for (qint64 q = m_e - 1; q >= qMax(m_end, m_p); --q) {
            if (!isBlank(bytes[q - m_p])) {
                m_last = q;
                break;
            }
        }
        m_end = m_e;
    }
    return m_last >= m_p ? m_last : -1;
}

QByteArrayView DbfColumnReader::trimmed(quint32 RecNo) {
    if (m_length == 0)
        return {};
    const unsigned char* bytes = field(RecNo);
    const qint64 first = firstNonBlank(bytes);
    if (first < 0)
        return {};
    // The first byte that is no blank lies in the field, so the last one at or after it.
    return QByteArrayView(reinterpret_cast<const char*>(bytes) + (first - m_p),
                          lastNonBlank(bytes) - first + 1);
}

// Inlined: called for every record of the walk.
Q_ALWAYS_INLINE quint64 DbfColumnReader::records(quint64 bytes) const {
    // Record size 1 is where millions of records meet: no division there.
    const quint64 size = m_t.RecordSize;
    return size == 1 ? bytes : size == 0 ? bytes : bytes / size;
}

// Inlined: called for every record of the walk.
Q_ALWAYS_INLINE quint64 DbfColumnReader::within(quint64 steps, quint32 last) const {
    // Further records whose fields lie inside the file, before the 32-bit position
    // wraps, and up to `last`.
    steps = qMin<quint64>(steps, last > m_recNo ? last - m_recNo : 0);
    const qint64 end = qMin<qint64>(m_fileSize, qint64(1) << 32);
    return qMin(steps, m_e < end ? records(quint64(end - m_e)) : 0);
}

// Inlined: called for most records of the walk.
Q_ALWAYS_INLINE qint64 DbfColumnReader::nextNonBlank(qint64 from, qint64 limit) {
    if (from < m_aheadFrom || from > m_ahead) {
        // Mostly one of the next few bytes answers.
        const qint64 quick = qMin(limit, from + 16);
        if (from < quick) {
            const unsigned char* bytes = m_t.f.view(from, quick - from);
            for (qint64 q = from; q < quick; ++q) {
                if (!isBlank(bytes[q - from]))
                    return q;
            }
        }
        if (quick == limit)
            return limit;
        m_aheadFrom = from;
        m_ahead = quick;
        m_aheadFound = false;
    }
    while (!m_aheadFound && m_ahead < limit) {
        qsizetype n = 0;
        const unsigned char* bytes =
            m_t.f.viewUpTo(m_ahead, qsizetype(qMin<qint64>(DbfFile::kWindow, limit - m_ahead)), n);
        qsizetype i = 0;
        while (i < n && isBlank(bytes[i]))
            ++i;
        m_ahead += i;
        m_aheadFound = i < n;
    }
    return m_aheadFound ? m_ahead : qMin(m_ahead, limit);
}

// Inlined: called for most records of the walk.
Q_ALWAYS_INLINE quint32 DbfColumnReader::sameThrough(quint32 last) {
    const quint64 size = m_t.RecordSize;
    if (size == 0) // every record is the same bytes
        return qMax(last, m_recNo);
    // Each record further moves the field by the record size. The bytes before the
    // trimmed ones must stay inside it, and the bytes coming in at its end must be
    // blanks.
    quint64 steps = within(std::numeric_limits<quint32>::max(), last);
    if (m_nextFound && m_next >= m_p)
        steps = qMin(steps, records(quint64(m_next - m_p)));
    if (steps == 0)
        return m_recNo;
    const qint64 limit = m_e + qint64(steps * size);
    return m_recNo + quint32(qMin(steps, records(quint64(nextNonBlank(m_e, limit) - m_e))));
}

quint32 DbfColumnReader::find(quint32 from, quint32 last, std::span<const std::string_view> texts,
                              int& found) {
    Q_ASSERT(texts.size() <= 8);
    found = -1;
    if (m_length == 0) // every field is empty, and nothing is read
        return 0;
    // By length and first byte, the texts a trimmed field could be; a caller going
    // from match to match asks for the same texts again.
    const auto same = [](std::string_view a, std::string_view b) {
        return a.data() == b.data() && a.size() == b.size();
    };
    if (!std::equal(texts.begin(), texts.end(), m_textsOf.begin(), m_textsOf.end(), same)) {
        m_textsOf.assign(texts.begin(), texts.end());
        std::fill(std::begin(m_byLength), std::end(m_byLength), quint8(0));
        std::fill(std::begin(m_starts), std::end(m_starts), false);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            const std::string_view text = texts[k];
            if (text.empty() || text.size() >= std::size(m_byLength))
                continue;
            m_byLength[text.size()] |= quint8(1u << k);
            const auto c = static_cast<unsigned char>(text.front());
            m_starts[c] = true;
            if (c >= 'A' && c <= 'Z')
                m_starts[c - 'A' + 'a'] = true;
        }
    }
    const auto match = [&](const unsigned char* bytes, qint64 size) {
        for (unsigned mask = size < qint64(std::size(m_byLength)) ? m_byLength[size] : 0u; mask != 0;
             mask &= mask - 1) {
            const int k = std::countr_zero(mask);
            const std::string_view text = texts[std::size_t(k)];
            std::size_t i = 0;
            while (i < text.size() && asciiUpperByte(bytes[i]) == static_cast<unsigned char>(text[i]))
                ++i;
            if (i == text.size())
                return k;
        }
        return -1;
    };

    for (quint64 n = from; n <= last; ++n) {
        const auto r = static_cast<quint32>(n);
        const unsigned char* bytes = field(r);
        const qint64 first = firstNonBlank(bytes);
        if (first >= 0 && !m_starts[bytes[first - m_p]]) {
            // No text begins so; nor in the records after, as long as that byte stays
            // the first in their fields.
            if (first - m_p >= qint64(m_t.RecordSize))
                n = m_recNo + within(records(quint64(first - m_p)), last);
            continue;
        }
        if (first >= 0) {
            if (const int k = match(bytes + (first - m_p), lastNonBlank(bytes) - first + 1); k >= 0) {
                found = k;
                return r;
            }
        }
        n = sameThrough(last);
    }
    return 0;
}

} // namespace qm
