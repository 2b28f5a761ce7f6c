// An archive beyond 4 GiB: an entry of 4.5 GiB from a sparse file gets ZIP64 fields,
// the small entry behind it keeps the plain format.
#include "ArchiveCheck.h"
#include "archive/ZipWriter.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

class TestZipLarge : public QObject {
    Q_OBJECT

private slots:
    void entryBeyond4GiB();
};

void TestZipLarge::entryBeyond4GiB() {
    QTemporaryDir dir;
    const qint64 big = 4LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024;
    const QString bigFile = dir.filePath(QStringLiteral("gross.bin"));
    const QString smallFile = dir.filePath(QStringLiteral("klein.txt"));
    {
        QFile f(bigFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(big)); // sparse: zeros without using the disk
        QFile s(smallFile);
        QVERIFY(s.open(QIODevice::WriteOnly));
        s.write("klein\r\n");
    }
    const QDateTime when(QDate(2014, 4, 8), QTime(9, 41, 6));
    const QString archive = dir.filePath(QStringLiteral("gross.zip"));
    {
        qm::ZipWriter zip(archive);
        zip.addFile(bigFile, QStringLiteral("Daten\\gross.bin"), when);
        zip.addFile(smallFile, QStringLiteral("Daten\\klein.txt"), when);
        zip.close();
    }

    const QJsonObject zip = zipCheck(archive, QStringLiteral("--quick"));
    const QJsonArray entries = zip.value(QStringLiteral("entries")).toArray();
    QCOMPARE(entries.size(), 2);
    const QJsonObject e = entries[0].toObject();
    const QJsonObject local = e[QStringLiteral("local")].toObject();
    QCOMPARE(e[QStringLiteral("file_size")].toDouble(), double(big));
    QCOMPARE(e[QStringLiteral("version_needed")].toInt(), 45);
    QCOMPARE(local[QStringLiteral("version_needed")].toInt(), 45);
    QCOMPARE(e[QStringLiteral("flags")].toInt(), 0x800);
    const auto le64 = [](quint64 v) {
        QByteArray b;
        for (int i = 0; i < 8; ++i)
            b.append(char((v >> (8 * i)) & 0xFF));
        return QString::fromLatin1(b.toHex());
    };
    const quint64 packed = quint64(e[QStringLiteral("compress_size")].toDouble());
    QVERIFY(packed < 0xFFFFFFFFu);
    // Central directory: only the uncompressed size overflows, so only it is in the field.
    QCOMPARE(e[QStringLiteral("extra_hex")].toString(), QStringLiteral("01000800") + le64(quint64(big)));
    // Local header: both sizes, as the application note demands there.
    QCOMPARE(local[QStringLiteral("file_size")].toDouble(), double(0xFFFFFFFFu));
    QCOMPARE(local[QStringLiteral("compress_size")].toDouble(), double(0xFFFFFFFFu));
    QCOMPARE(local[QStringLiteral("extra_hex")].toString(),
             QStringLiteral("01001000") + le64(quint64(big)) + le64(packed));
    QCOMPARE(local[QStringLiteral("crc")].toDouble(), e[QStringLiteral("crc")].toDouble());

    const QJsonObject small = entries[1].toObject();
    QCOMPARE(small[QStringLiteral("version_needed")].toInt(), 20);
    QCOMPARE(small[QStringLiteral("extra_hex")].toString(), QString());
    QCOMPARE(small[QStringLiteral("local")].toObject()[QStringLiteral("extra_hex")].toString(), QString());

    QByteArray out;
    QVERIFY2(unzipTestPasses(archive, &out), out.constData());
}

QTEST_GUILESS_MAIN(TestZipLarge)
#include "tst_ZipLarge.moc"
