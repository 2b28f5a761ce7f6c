// The ZIP format and the joined Deflate pieces on their own, without the writer's
// threads and files: an archive assembled in memory from the format's pieces is judged
// by Python's zipfile and Info-ZIP unzip; pieces compressed apart must inflate (zlib)
// as one stream.
#include "ArchiveCheck.h"
#include "archive/DeflatePieces.h"
#include "archive/ZipFormat.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

using namespace qm;

namespace {

struct MemorySink : zipformat::ByteSink {
    QByteArray bytes;
    void append(const QByteArray& b) override { bytes.append(b); }
    quint64 position() const override { return quint64(bytes.size()); }
};

QByteArray text(qsizetype size) {
    QByteArray out;
    for (int i = 0; out.size() < size; ++i)
        out += "Rechnung " + QByteArray::number(i % 977) + " Müller GmbH, Lieferung offen\r\n";
    out.truncate(size);
    return out;
}

QByteArray noise(qsizetype size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    return data;
}

// The pieces compressed one by one and put one after the other.
QByteArray joined(const QList<QByteArray>& pieces) {
    PieceCompressor c;
    QByteArray stream, out;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (!c.compress(pieces[i].constData(), size_t(pieces[i].size()), i + 1 == pieces.size(), out))
            return {};
        stream += out;
    }
    return stream;
}

// zlib's raw inflate of the whole stream; `whole` when it ends exactly at its end.
QByteArray inflated(const QByteArray& stream, bool& whole) {
    z_stream z{};
    inflateInit2(&z, -15);
    QByteArray out, chunk(1 << 16, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    z.avail_in = uInt(stream.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = uInt(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk.constData(), chunk.size() - qsizetype(z.avail_out));
    }
    whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

} // namespace

class TestZipFormat : public QObject {
    Q_OBJECT
private slots:
    void formatAloneMakesAReadableArchive();
    void piecesJoinIntoOneStream_data();
    void piecesJoinIntoOneStream();
};

void TestZipFormat::formatAloneMakesAReadableArchive() {
    const QDateTime when(QDate(2013, 1, 15), QTime(10, 20, 30));
    const QByteArray data = text(100000);
    const QByteArray stream = joined({data.first(60000), data.sliced(60000)});
    MemorySink sink;
    zipformat::CentralDirectory directory;

    const zipformat::Entry folder =
        zipformat::folderEntry(zipformat::entryName(QStringLiteral("Belege\\")), when, sink.position());
    sink.append(zipformat::localHeader(folder, false));
    directory.keep(folder);

    const bool zip64Sizes = zipformat::needsZip64Sizes(quint64(data.size()));
    QVERIFY(!zip64Sizes);
    zipformat::Entry file = zipformat::fileEntry(
        zipformat::entryName(QStringLiteral("Belege\\Übersicht.txt")), when, sink.position(), zip64Sizes);
    file.crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
    file.size = quint64(data.size());
    file.compressedSize = quint64(stream.size());
    sink.append(zipformat::localHeader(file, zip64Sizes));
    sink.append(stream);
    directory.keep(file);
    directory.write(sink);
    QCOMPARE(directory.count(), 2);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("format.zip"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(sink.bytes), sink.bytes.size());
    f.close();
    const QJsonObject zip = zipCheck(path);
    QCOMPARE(entryNames(zip),
             (QStringList{QStringLiteral("Belege\\"), QStringLiteral("Belege\\Übersicht.txt")}));
    const QJsonArray entries = zip[u"entries"].toArray();
    QCOMPARE(entries[1][u"sha256"].toString(),
             QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(entries[1][u"date_time"].toArray(), (QJsonArray{2013, 1, 15, 10, 20, 30}));
    QVERIFY(entries[1][u"deflate_whole"].toBool());
    QVERIFY(zip[u"testzip"].isNull());
    QVERIFY(!zip[u"eocd64"].toBool());
    QVERIFY(unzipTestPasses(path));
}

// Whatever the pieces hold, and however they are cut, the stream inflates to the data
// and ends where its bytes end.
void TestZipFormat::piecesJoinIntoOneStream_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::newRow("one piece") << QList<QByteArray>{text(5000)};
    QTest::newRow("text pieces") << QList<QByteArray>{text(70000), text(1), text(300000)};
    QTest::newRow("already compressed pieces: stored blocks")
        << QList<QByteArray>{noise(200000, 1), noise(131072, 2)};
    QTest::newRow("mixed") << QList<QByteArray>{noise(100000, 3), text(100000), noise(65536 * 2 + 7, 4),
                                                text(9)};
    QTest::newRow("an empty last piece") << QList<QByteArray>{text(1000), QByteArray()};
    QTest::newRow("nothing") << QList<QByteArray>{QByteArray()};
}

void TestZipFormat::piecesJoinIntoOneStream() {
    QFETCH(QList<QByteArray>, pieces);
    const QByteArray stream = joined(pieces);
    QVERIFY(!stream.isEmpty());
    bool whole = false;
    QCOMPARE(inflated(stream, whole), pieces.join());
    QVERIFY(whole);
}

QTEST_GUILESS_MAIN(TestZipFormat)
#include "tst_ZipFormat.moc"
