#include "ZipFormat.h"

#include "common/Error.h"

#include <QByteArrayView>

namespace qm::zipformat {

namespace {

constexpr quint16 kVersionPlain = 20;
constexpr quint16 kVersionZip64 = 45;
constexpr quint16 kFlagUtf8 = 0x0800;
constexpr quint32 kDosDirectory = 0x10;
constexpr int kLocalHeaderSize = 30;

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

} // namespace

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

QByteArray entryName(const QString& name) {
    QByteArray utf8 = name.toUtf8();
    if (utf8.size() > 0xFFFF)
        throw Error(QStringLiteral("Der Name \"%1\" ist zu lang für ein ZIP-Archiv.").arg(name));
    return utf8;
}

bool needsZip64Sizes(quint64 size) {
    return size >= k32Max || deflateWorstCase(size) >= k32Max;
}

Entry folderEntry(const QByteArray& name, const QDateTime& when, quint64 offset) {
    Entry e;
    e.name = name;
    e.method = kMethodStored;
    e.folder = true;
    dosDateTime(when, e.dosTime, e.dosDate);
    e.offset = offset;
    e.zip64 = e.offset >= k32Max;
    return e;
}

Entry fileEntry(const QByteArray& name, const QDateTime& when, quint64 offset, bool zip64Sizes) {
    Entry e;
    e.name = name;
    e.method = kMethodDeflate;
    dosDateTime(when, e.dosTime, e.dosDate);
    e.offset = offset;
    e.zip64 = zip64Sizes || e.offset >= k32Max;
    return e;
}

QByteArray localHeader(const Entry& e, bool zip64Sizes) {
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

void CentralDirectory::keep(const Entry& e) {
    Kept k;
    k.entry = e;
    k.entry.name = QByteArray(); // the length stays in nameSize
    k.nameAt = m_names.size();
    k.nameSize = quint16(e.name.size());
    m_names.append(e.name);
    m_entries.push_back(std::move(k));
}

void CentralDirectory::write(ByteSink& sink) const {
    const quint64 cdOffset = sink.position();
    for (const Kept& k : m_entries) {
        const Entry& e = k.entry;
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
        const QByteArrayView name = QByteArrayView(m_names).sliced(k.nameAt, k.nameSize);
        h.reserve(46 + name.size() + extra.size());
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
        put16(h, k.nameSize);
        put16(h, quint16(extra.size()));
        put16(h, 0); // comment
        put16(h, 0); // disk
        put16(h, 0); // internal attributes
        put32(h, e.folder ? kDosDirectory : 0);
        put32(h, clamp32(e.offset));
        h.append(name);
        h.append(extra);
        sink.append(h);
    }
    const quint64 cdEnd = sink.position();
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
    sink.append(end);
}

} // namespace qm::zipformat
