#include "ZipWriter.h"

#include <zlib.h>

#include <cstring>

namespace qm {

namespace {

constexpr quint64 k32Max = 0xFFFFFFFFu; // this value and above need ZIP64
constexpr quint16 kVersionPlain = 20;
constexpr quint16 kVersionZip64 = 45;
constexpr quint16 kFlagUtf8 = 0x0800;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kMethodDeflate = 8;
constexpr quint32 kDosDirectory = 0x10;
constexpr int kLocalHeaderSize = 30;
constexpr qint64 kDeflateChunk = 256 * 1024;

void put16(QByteArray& b, quint16 v) {
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

void put32(QByteArray& b, quint32 v) {
    put16(b, quint16(v & 0xFFFF));
    put16(b, quint16(v >> 16));
}

void put64(QByteArray& b, quint64 v) {
    put32(b, quint32(v & 0xFFFFFFFFu));
    put32(b, quint32(v >> 32));
}

quint32 clamp32(quint64 v) {
    return v >= k32Max ? quint32(k32Max) : quint32(v);
}

// zlib's worst case for raw Deflate at the default settings, with room to spare; our
// own formula because deflateBound() takes a 32-bit length on Windows.
quint64 deflateWorstCase(quint64 size) {
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
}

void dosDateTime(const QDateTime& when, quint16& dosTime, quint16& dosDate) {
    QDate d = when.isValid() ? when.date() : QDate(1980, 1, 1);
    QTime t = when.isValid() ? when.time() : QTime(0, 0);
    if (d.year() < 1980) {
        d = QDate(1980, 1, 1);
        t = QTime(0, 0);
    } else if (d.year() > 2107) {
        d = QDate(2107, 12, 31);
        t = QTime(23, 59, 58);
    }
    dosTime = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    dosDate = quint16(((d.year() - 1980) << 9) | (d.month() << 5) | d.day());
}

QString readError(const QString& path, const QString& reason) {
    return QStringLiteral("Die Datei \"%1\" konnte nicht gelesen werden: %2").arg(path, reason);
}

} // namespace

struct ZipWriter::Deflater {
    z_stream z{};
    bool ready = false;
    Deflater() {
        ready = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready)
            deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

ZipWriter::ZipWriter(const QString& archivePath) : m_path(archivePath), m_file(archivePath) {
    // Removing a link removes the link itself; the exclusive create then fails rather
    // than follow one planted again in between.
    QFile::remove(archivePath);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw Error(QStringLiteral("Die Datei \"%1\" konnte nicht erstellt werden: %2")
                        .arg(archivePath, m_file.errorString()));
    m_buffer.reserve(int(kWriteSize + kDeflateChunk));
    m_deflater = std::make_unique<Deflater>();
    m_in.resize(int(kBlockSize));
    m_out.resize(int(kDeflateChunk));
}

ZipWriter::~ZipWriter() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() explicitly to see the error.
    }
}

QByteArray ZipWriter::localHeader(const Entry& e, bool zip64Sizes) const {
    QByteArray h;
    h.reserve(kLocalHeaderSize + e.name.size() + 20);
    put32(h, 0x04034b50);
    put16(h, e.zip64 ? kVersionZip64 : kVersionPlain);
    put16(h, kFlagUtf8);
    put16(h, e.method);
    put16(h, e.dosTime);
    put16(h, e.dosDate);
    put32(h, e.crc);
    if (zip64Sizes) {
        put32(h, quint32(k32Max));
        put32(h, quint32(k32Max));
    } else {
        put32(h, quint32(e.compressedSize));
        put32(h, quint32(e.size));
    }
    put16(h, quint16(e.name.size()));
    put16(h, zip64Sizes ? 20 : 0);
    h.append(e.name);
    if (zip64Sizes) {
        // The local ZIP64 field always holds both sizes, uncompressed first.
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, e.size);
        put64(h, e.compressedSize);
    }
    return h;
}

void ZipWriter::append(const QByteArray& bytes) {
    append(bytes.constData(), bytes.size());
}

void ZipWriter::append(const char* data, qint64 size) {
    m_buffer.append(data, size);
    if (m_buffer.size() >= kWriteSize)
        flush();
}

void ZipWriter::flush() {
    qint64 done = 0;
    while (done < m_buffer.size()) {
        const qint64 n = m_file.write(m_buffer.constData() + done, m_buffer.size() - done);
        if (n <= 0)
            writeFailed();
        done += n;
    }
    m_flushed += quint64(done);
    m_buffer.clear();
}

void ZipWriter::writeFailed() {
    throw Error(QStringLiteral("Die Datei \"%1\" konnte nicht geschrieben werden: %2")
                    .arg(m_path, m_file.errorString()));
}

void ZipWriter::patch(quint64 at, const QByteArray& bytes) {
    if (at >= m_flushed) {
        std::memcpy(m_buffer.data() + (at - m_flushed), bytes.constData(), size_t(bytes.size()));
        return;
    }
    flush();
    if (!m_file.seek(qint64(at)) || m_file.write(bytes) != bytes.size() || !m_file.seek(qint64(m_flushed)))
        writeFailed();
}

void ZipWriter::rollBack(quint64 entryStart) {
    if (entryStart >= m_flushed) {
        m_buffer.truncate(qsizetype(entryStart - m_flushed));
        return;
    }
    m_buffer.clear();
    m_file.resize(qint64(entryStart));
    m_file.seek(qint64(entryStart));
    m_flushed = entryStart;
}

void ZipWriter::throwIfClosed() const {
    // Adding to a closed archive would lose the entry without a word.
    if (m_closed)
        throw Error(QStringLiteral("Das Archiv \"%1\" ist bereits geschlossen.").arg(m_path));
}

void ZipWriter::addFolder(const QString& name, const QDateTime& when) {
    throwIfClosed();
    Entry e;
    e.name = (name.endsWith(QLatin1Char('\\')) ? name : name + QLatin1Char('\\')).toUtf8();
    if (e.name.size() > 0xFFFF)
        throw Error(QStringLiteral("Der Name \"%1\" ist zu lang für ein ZIP-Archiv.").arg(name));
    e.method = kMethodStored;
    e.folder = true;
    dosDateTime(when, e.dosTime, e.dosDate);
    e.offset = m_flushed + quint64(m_buffer.size());
    e.zip64 = e.offset >= k32Max;
    const quint64 start = e.offset;
    try {
        append(localHeader(e, false));
    } catch (...) {
        rollBack(start);
        throw;
    }
    m_entries.push_back(e);
}

void ZipWriter::addFile(const QString& sourcePath, const QString& name, const QDateTime& when,
                        const Progress& progress) {
    throwIfClosed();
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        throw Error(readError(sourcePath, source.errorString()));

    Entry e;
    e.name = name.toUtf8();
    if (e.name.size() > 0xFFFF)
        throw Error(QStringLiteral("Der Name \"%1\" ist zu lang für ein ZIP-Archiv.").arg(name));
    e.method = kMethodDeflate;
    dosDateTime(when, e.dosTime, e.dosDate);
    e.offset = m_flushed + quint64(m_buffer.size());
    // The local header is written before the data, so its ZIP64 sizes are decided
    // from the size the file has now.
    const quint64 expected = quint64(qMax<qint64>(source.size(), 0));
    const bool zip64Sizes = expected >= k32Max || deflateWorstCase(expected) >= k32Max;
    e.zip64 = zip64Sizes || e.offset >= k32Max;

    const quint64 start = e.offset;
    try {
        const QByteArray header = localHeader(e, zip64Sizes);
        append(header);

        if (!m_deflater->ready || deflateReset(&m_deflater->z) != Z_OK)
            throw Error(readError(sourcePath, QStringLiteral("zlib konnte nicht gestartet werden")));
        z_stream& z = m_deflater->z;
        char* const in = m_in.data();
        char* const out = m_out.data();
        uLong crc = crc32(0L, Z_NULL, 0);
        quint64 done = 0;
        quint64 packed = 0; // z.total_out has only 32 bits on Windows
        bool atEnd = false;
        while (!atEnd) {
            const qint64 n = source.read(in, kBlockSize);
            if (n < 0)
                throw Error(readError(sourcePath, source.errorString()));
            atEnd = n == 0;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(in), uInt(n));
            z.next_in = reinterpret_cast<Bytef*>(in);
            z.avail_in = uInt(n);
            const int flushMode = atEnd ? Z_FINISH : Z_NO_FLUSH;
            int rc = Z_OK;
            do {
                z.next_out = reinterpret_cast<Bytef*>(out);
                z.avail_out = uInt(kDeflateChunk);
                rc = deflate(&z, flushMode);
                if (rc == Z_STREAM_ERROR)
                    throw Error(readError(sourcePath, QStringLiteral("zlib-Fehler")));
                const qint64 produced = kDeflateChunk - z.avail_out;
                append(out, produced);
                packed += quint64(produced);
            } while (z.avail_out == 0 || (atEnd && rc != Z_STREAM_END));
            if (n > 0) {
                done += quint64(n);
                if (progress)
                    progress(qint64(done));
            }
        }
        e.crc = quint32(crc);
        e.size = done;
        e.compressedSize = packed;
        if (!zip64Sizes && (e.size >= k32Max || e.compressedSize >= k32Max))
            throw Error(readError(sourcePath, QStringLiteral("die Datei wurde während des Packens größer")));

        // No data descriptor: the finished values go back into the local header.
        QByteArray fields;
        put32(fields, e.crc);
        patch(start + 14, fields);
        fields.clear();
        if (zip64Sizes) {
            put64(fields, e.size);
            put64(fields, e.compressedSize);
            patch(start + kLocalHeaderSize + quint64(e.name.size()) + 4, fields);
        } else {
            put32(fields, quint32(e.compressedSize));
            put32(fields, quint32(e.size));
            patch(start + 18, fields);
        }
    } catch (...) {
        rollBack(start);
        throw;
    }
    m_entries.push_back(e);
}

void ZipWriter::close() {
    if (m_closed)
        return;
    m_closed = true;
    try {
        finish();
    } catch (...) {
        m_file.close();
        throw;
    }
    m_file.close();
}

void ZipWriter::finish() {
    const quint64 cdOffset = m_flushed + quint64(m_buffer.size());
    for (const Entry& e : m_entries) {
        QByteArray extra;
        if (e.size >= k32Max || e.compressedSize >= k32Max || e.offset >= k32Max) {
            // Only the fields that overflow, in the order of the application note.
            put16(extra, 0x0001);
            put16(extra, 0);
            if (e.size >= k32Max)
                put64(extra, e.size);
            if (e.compressedSize >= k32Max)
                put64(extra, e.compressedSize);
            if (e.offset >= k32Max)
                put64(extra, e.offset);
            const quint16 len = quint16(extra.size() - 4);
            extra[2] = char(len & 0xFF);
            extra[3] = char(len >> 8);
        }
        const bool zip64 = e.zip64 || !extra.isEmpty();
        QByteArray h;
        h.reserve(46 + e.name.size() + extra.size());
        put32(h, 0x02014b50);
        put16(h, zip64 ? kVersionZip64 : kVersionPlain); // made by, host 0 (MS-DOS)
        put16(h, zip64 ? kVersionZip64 : kVersionPlain); // needed
        put16(h, kFlagUtf8);
        put16(h, e.method);
        put16(h, e.dosTime);
        put16(h, e.dosDate);
        put32(h, e.crc);
        put32(h, clamp32(e.compressedSize));
        put32(h, clamp32(e.size));
        put16(h, quint16(e.name.size()));
        put16(h, quint16(extra.size()));
        put16(h, 0); // comment
        put16(h, 0); // disk
        put16(h, 0); // internal attributes
        put32(h, e.folder ? kDosDirectory : 0);
        put32(h, clamp32(e.offset));
        h.append(e.name);
        h.append(extra);
        append(h);
    }
    const quint64 cdEnd = m_flushed + quint64(m_buffer.size());
    const quint64 cdSize = cdEnd - cdOffset;
    const quint64 count = m_entries.size();

    QByteArray end;
    if (count >= 0xFFFF || cdSize >= k32Max || cdOffset >= k32Max) {
        put32(end, 0x06064b50);
        put64(end, 44);
        put16(end, kVersionZip64);
        put16(end, kVersionZip64);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, cdSize);
        put64(end, cdOffset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, cdEnd);
        put32(end, 1);
    }
    const quint16 count16 = count >= 0xFFFF ? quint16(0xFFFF) : quint16(count);
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, count16);
    put16(end, count16);
    put32(end, clamp32(cdSize));
    put32(end, clamp32(cdOffset));
    put16(end, 0);
    append(end);
    flush();
    // A failed truncation after an error must not leave old bytes behind the end record.
    if (m_file.size() > qint64(m_flushed) && !m_file.resize(qint64(m_flushed)))
        writeFailed();
}

} // namespace qm
