#pragma once
// Parameter lists too large for the fixture folder, written at run time: the shapes
// that once blocked the start (record size 1, hundreds of thousands of descriptors,
// no "Typ" column, megabytes of fields that never match). Shared by the pre-fill test
// and the start-up benchmark.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace qm::test {

struct DbfColumnSpec {
    QByteArray name; // at most 10 bytes
    char type = 'C';
    quint8 length = 0;
};

inline QByteArray dbfDescriptor(const DbfColumnSpec& c) {
    QByteArray d(32, '\0');
    d.replace(0, qMin<qsizetype>(c.name.size(), 10), c.name.left(10));
    d[11] = c.type;
    d[16] = static_cast<char>(c.length);
    return d;
}

// The 32-byte header: dBASE III, record count, header size, record size.
inline QByteArray dbfHeader(quint32 recordCount, quint16 headerSize, quint16 recordSize) {
    QByteArray h(32, '\0');
    h[0] = 0x03;
    h[1] = 114;
    h[2] = 4;
    h[3] = 8;
    for (int i = 0; i < 4; ++i)
        h[4 + i] = static_cast<char>(recordCount >> (8 * i));
    h[8] = static_cast<char>(headerSize);
    h[9] = static_cast<char>(headerSize >> 8);
    h[10] = static_cast<char>(recordSize);
    h[11] = static_cast<char>(recordSize >> 8);
    return h;
}

// Writes header, descriptors, 0x0D and `bodyBytes` bytes that `body` produces in
// pieces (it is called with the offset into the body and the piece to fill). The
// header size is the true one, cut to 16 bits as the field holds it.
inline bool writeDbf(const QString& path, const QList<DbfColumnSpec>& columns, quint32 recordCount,
                     quint16 recordSize, qint64 bodyBytes,
                     const std::function<void(qint64 at, QByteArray& piece)>& body) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 headerSize = 32 + 32 * qint64(columns.size()) + 1;
    QByteArray head = dbfHeader(recordCount, static_cast<quint16>(headerSize), recordSize);
    for (const DbfColumnSpec& c : columns) {
        head += dbfDescriptor(c);
        if (head.size() >= (1 << 20)) {
            if (f.write(head) != head.size())
                return false;
            head.clear();
        }
    }
    head += '\r';
    if (f.write(head) != head.size())
        return false;
    QByteArray piece;
    for (qint64 at = 0; at < bodyBytes; at += piece.size()) {
        piece.resize(qMin<qint64>(bodyBytes - at, 1 << 20));
        body(at, piece);
        if (f.write(piece) != piece.size())
            return false;
    }
    return true;
}

// A body made of one record repeated.
inline std::function<void(qint64, QByteArray&)> repeated(const QByteArray& record) {
    return [record](qint64 at, QByteArray& piece) {
        for (qsizetype i = 0; i < piece.size(); ++i)
            piece[i] = record.at(qsizetype((at + i) % record.size()));
    };
}

// The parameter list's columns and one of its records.
inline QList<DbfColumnSpec> paraColumns() {
    return {{"NR", 'N', 3}, {"TYP", 'C', 12}, {"INHALTNAME", 'C', 40}};
}
inline QByteArray paraRecord(const QByteArray& typ, const QByteArray& value) {
    return QByteArray(" ") + QByteArray("  1") + typ.leftJustified(12, ' ', true) +
           value.leftJustified(40, ' ', true);
}

// Record size 1 over `bytes` of ordinary records of another type: every byte starts
// a record whose fields overlap the following ones. Without `typColumn` the columns
// are NAME and WERT.
inline bool writeRecordSize1(const QString& path, qint64 bytes, bool typColumn = true) {
    const QList<DbfColumnSpec> columns =
        typColumn ? paraColumns() : QList<DbfColumnSpec>{{"NAME", 'C', 10}, {"WERT", 'C', 10}};
    const qint64 body = qMax<qint64>(1, bytes - 32 - 32 * columns.size() - 1);
    return writeDbf(path, columns, quint32(body), 1, body, repeated(paraRecord("SONSTIGES", "x")));
}

// `count` descriptors: filler columns (all named "TYP" when `sameName`, else each its
// own name), then TYP and INHALTNAME, and one record with the customer number "4711".
// The 16-bit header size cannot hold the true one, so the fillers' lengths add up to
// what it lacks: the record is then found where it lies.
inline bool writeManyColumns(const QString& path, qint32 count, bool sameName = false) {
    const qint64 headerSize = 32 + 32 * qint64(count) + 1;
    const qint64 lacking = headerSize - (headerSize & 0xFFFF);
    const qint32 fillers = count - 2;
    QList<DbfColumnSpec> columns;
    columns.reserve(count);
    for (qint32 i = 0; i < fillers; ++i) {
        const qint64 length = lacking / fillers + (i < lacking % fillers ? 1 : 0);
        Q_ASSERT(length <= 255);
        columns.append({sameName ? QByteArray("TYP") : "C" + QByteArray::number(i).rightJustified(9, '0'),
                        'C', static_cast<quint8>(length)});
    }
    columns.append({"TYP", 'C', 12});
    columns.append({"INHALTNAME", 'C', 40});
    const QByteArray record =
        QByteArray(" ") + QByteArray("V_KDNNR").leftJustified(12) + QByteArray("4711").leftJustified(40);
    return writeDbf(path, columns, 1, quint16(record.size()), record.size(), repeated(record));
}

// Fields of 255 bytes (or `typLength`) for "Typ" and "Inhaltname", record size 1, and
// `bytes` of a body whose "Typ" never matches: blanks only, bytes of every value, near
// misses ("V_KDNNAMX" between runs of blanks), or "V " again and again, so that every
// field begins like a type and is as long as one.
enum class NeverMatching { Blanks, AnyBytes, NearMisses, VAndBlank };

inline bool writeNeverMatching(const QString& path, qint64 bytes, NeverMatching fill,
                               quint8 typLength = 255) {
    const QList<DbfColumnSpec> columns{{"TYP", 'C', typLength}, {"INHALTNAME", 'C', 255}};
    const qint64 body = qMax<qint64>(1, bytes - 32 - 32 * columns.size() - 1);
    std::function<void(qint64, QByteArray&)> make;
    switch (fill) {
    case NeverMatching::Blanks:
        make = repeated(QByteArray(" "));
        break;
    case NeverMatching::NearMisses:
        make = repeated(QByteArray(255, ' ') + "V_KDNNAMX");
        break;
    case NeverMatching::VAndBlank:
        make = repeated(QByteArray("V "));
        break;
    case NeverMatching::AnyBytes:
        make = [](qint64 at, QByteArray& piece) {
            for (qsizetype i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<char>((quint64(at + i) * 2654435761u) >> 13);
        };
        break;
    }
    return writeDbf(path, columns, quint32(body), 1, body, make);
}

// Every record's "Typ" is V_KDNNR and its "Inhaltname" empty: each record reads both.
inline bool writeEveryTypMatches(const QString& path, qint64 bytes) {
    const QByteArray record(" V_KDNNR ");
    const qint64 records = qMax<qint64>(1, bytes / record.size());
    return writeDbf(path, {{"TYP", 'C', 7}, {"INHALTNAME", 'C', 1}}, quint32(records), quint16(record.size()),
                    records * record.size(), repeated(record));
}

// An ordinary parameter list of `bytes` whose four parameters are its last records.
inline bool writeOrdinary(const QString& path, qint64 bytes) {
    const QByteArray filler = paraRecord("SONSTIGES", "x");
    const QList<QByteArray> last{paraRecord("V_KDNNR", "4711"), paraRecord("V_KDNNAME", "Letzte GmbH"),
                                 paraRecord("DATAAKTUELL", "C:\\ORVAN2000\\DATEN\\"),
                                 paraRecord("DBMASTER", "C:\\ORVAN2000\\PARA.DBF")};
    const qint64 records = qMax<qint64>(4, bytes / filler.size());
    const qint64 tail = records - 4;
    return writeDbf(path, paraColumns(), quint32(records), quint16(filler.size()), records * filler.size(),
                    [&](qint64 at, QByteArray& piece) {
                        for (qsizetype i = 0; i < piece.size(); ++i) {
                            const qint64 r = (at + i) / filler.size();
                            const QByteArray& rec = r < tail ? filler : last.at(qsizetype(r - tail));
                            piece[i] = rec.at(qsizetype((at + i) % filler.size()));
                        }
                    });
}

} // namespace qm::test
