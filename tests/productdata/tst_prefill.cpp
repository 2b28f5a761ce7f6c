// The parameter-list pre-fill, with the table at C:\ORVAN2000\PARA.DBF of a drive
// prefix made for the test.
#include "DbfProbe.h"
#include "DbfShapes.h"
#include "common/Error.h"
#include "productdata/Prefill.h"
#include "support/RecordingHooks.h"
#include "support/WinePrefix.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace qm;

namespace {

// Into a table of writeNeverMatching with "Typ" of 12, halfway: V_KDNNR between
// blanks, so that the record starting 5 bytes before it is the first to match, and in
// that record's "Inhaltname" (255 bytes from 7 bytes after the type) "4711" alone.
bool plantCustomerNumber(const QString& path) {
    // Opened ReadWrite so the bytes are overwritten in place without truncating the file.
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    // Halfway point of the file; writing starts 12 bytes before it so the type sits exactly there.
    const qint64 at = f.size() / 2;
    // 12 + 7 + 12 + 4 = 35 bytes so far.
    QByteArray bytes = QByteArray(12, ' ') + "V_KDNNR" + QByteArray(12, ' ') + "4711";
    // Pads with 12 + 7 + 255 - 35 + 12 = 251 blanks, 286 bytes in all: 12 before the type, the
    // type and the 255-byte Inhaltname after it, then 12 more.
    bytes += QByteArray(12 + 7 + 255 - bytes.size() + 12, ' ');
    // The seek lets the type begin at the halfway byte.
    return f.seek(at - 12) && f.write(bytes) == bytes.size();
}

// Prefill target keeping the customer number and name in plain strings; DataPath and DBMasterPath
// are PrefillTarget's own members and are set directly.
struct Fields : PrefillTarget {
    QString number, name;
    QString customerNumber() const override { return number; }
    void setCustomerNumber(const QString& value) override { number = value; }
    QString customerName() const override { return name; }
    void setCustomerName(const QString& value) override { name = value; }
};

} // namespace

class TestPrefill : public QObject {
    Q_OBJECT

private slots:
    // init and cleanup run around every row, so each row gets a fresh prefix.
    void init();
    void cleanup();
    void prefill_data();
    void prefill();
    void stopsAtIoError_data();
    void stopsAtIoError();
    void notATable_data();
    void notATable();
    void largeShapes_data();
    void largeShapes();

private:
    // Puts a fixture in place as C:\ORVAN2000\PARA.DBF; no fixture, no table.
    void installTable(const QString& fixture);

    // Owns the prefix for the current row; cleanup releases it.
    std::unique_ptr<qm::test::WinePrefix> m_prefix;
};

void TestPrefill::init() {
    // Skips the current test where no usable prefix can be made.
    if (!qm::test::WinePrefix::usable())
        QSKIP("fills drive C: only in a Wine prefix made for the test");
    m_prefix = std::make_unique<qm::test::WinePrefix>();
    // The folder always exists, so a row without a fixture has a missing file, not a missing
    // folder.
    m_prefix->makeFolder(QStringLiteral("ORVAN2000"));
}

void TestPrefill::cleanup() {
    m_prefix.reset();
}

void TestPrefill::installTable(const QString& fixture) {
    // No fixture leaves PARA.DBF absent.
    if (fixture.isEmpty())
        return;
    // QFile::copy does not overwrite; the fresh prefix per row keeps the target free.
    QVERIFY(QFile::copy(QStringLiteral(QM_TEST_SOURCE_DIR "/fixtures/dbf/") + fixture,
                        m_prefix->driveC(QStringLiteral("ORVAN2000/PARA.DBF"))));
}

void TestPrefill::prefill_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("before"); // number, name, DataPath, DBMasterPath
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("messages");
    // Four empty values, in the order number, name, DataPath, DBMasterPath.
    const QStringList empty{QString(), QString(), QString(), QString()};
    const QStringList preset{QStringLiteral("1"), QStringLiteral("N"), QStringLiteral("X"),
                             QStringLiteral("Y")};
    const QString dataPath = QStringLiteral("C:\\ORVAN2000\\DATEN\\");
    const QString master = QStringLiteral("\\\\SERVER\\ORVAN\\PARA.DBF");
    const QString unknown = QStringLiteral("dbfReadStrByColName: Ungültige Bezeichnung: ");

    // Record 1 holds an empty V_KDNNR, record 2 "  12 34  " typed in lower case.
    QTest::newRow("parameter list") << QStringLiteral("para.dbf") << empty
                                    << QStringList{QStringLiteral("12 34"),
                                                   QStringLiteral("Müller & Söhne GmbH"), dataPath, master}
                                    << QStringList();
    // Customer fields already set are kept, while the two paths are replaced from the table.
    QTest::newRow("customer fields already filled, paths emptied first")
        << QStringLiteral("para.dbf") << preset
        << QStringList{QStringLiteral("1"), QStringLiteral("N"), dataPath, master} << QStringList();
    // Without a table even the paths keep their values, so they are emptied only after the table
    // opens.
    QTest::newRow("no table: nothing changes") << QString() << preset << preset << QStringList();
    // A missing column would fail the same way for every record: its message comes
    // once, where the first read needs it, and the pre-fill ends there.
    QTest::newRow("no Typ column: one message, customer fields kept")
        << QStringLiteral("para_nocolumns.dbf") << preset
        << QStringList{QStringLiteral("1"), QStringLiteral("N"), QString(), QString()}
        << QStringList{unknown + QStringLiteral("Typ")};
    QTest::newRow("no Typ column, empty fields") << QStringLiteral("para_nocolumns.dbf") << empty << empty
                                                 << QStringList{unknown + QStringLiteral("Typ")};
    // The column lookup comes before any record read, so a record count beyond the file causes no
    // I/O error.
    QTest::newRow("no Typ column, huge record count: the message, no read")
        << QStringLiteral("para_nocolumns_hugecount.dbf") << empty << empty
        << QStringList{unknown + QStringLiteral("Typ")};
    QTest::newRow("no Typ column, record size 1") << QStringLiteral("para_notyp_recordsize1.dbf") << empty
                                                  << empty << QStringList{unknown + QStringLiteral("Typ")};
    // The missing column is needed only once a record's Typ matches, and the message comes then.
    QTest::newRow("no Inhaltname column: one message at the first match")
        << QStringLiteral("para_novalue.dbf") << empty << empty
        << QStringList{unknown + QStringLiteral("Inhaltname")};
    // Records that are the first one again, or whose "Typ" has no bytes: the plain
    // reading goes through the count without a read past the end.
    QTest::newRow("record size 0, a count far beyond the file")
        << QStringLiteral("para_recordsize0.dbf") << empty
        << QStringList{QStringLiteral("4711"), QString(), QString(), QString()} << QStringList();
    // A Typ of no bytes never matches, so the whole count is passed without an error.
    QTest::newRow("Typ of length 0, a count beyond the file")
        << QStringLiteral("para_typlength0.dbf") << empty << empty << QStringList();
    // Reading stops once all four values are found, before the count reaches past the table.
    QTest::newRow("all four found: a count beyond the table is never read")
        << QStringLiteral("para_overcount.dbf") << empty
        << QStringList{QStringLiteral("4711"), QStringLiteral("Kunde"), QStringLiteral("C:\\D\\"),
                       QStringLiteral("C:\\M.DBF")}
        << QStringList();
}

void TestPrefill::prefill() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QStringList, messages);
    installTable(fixture);
    Fields fields;
    // Preset values go in the same order the expected lists use.
    fields.number = before[0];
    fields.name = before[1];
    fields.DataPath = before[2];
    fields.DBMasterPath = before[3];
    qm::test::RecordingHooks hooks;
    // An IoError here would escape and fail the row; these rows expect none.
    PrefillFromParameterList(fields, hooks);
    QCOMPARE((QStringList{fields.number, fields.name, fields.DataPath, fields.DBMasterPath}), after);
    // Messages are compared in order, and each must appear exactly once.
    QCOMPARE(hooks.texts(), messages);
}

void TestPrefill::stopsAtIoError_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("after"); // number, name, DataPath, DBMasterPath
    QTest::addColumn<int>("messageCount");
    // Two whole records, then the table ends inside record 3 of 5.
    QTest::newRow("table ends early")
        << QStringLiteral("para_truncated.dbf")
        << QStringList{QStringLiteral("4711"), QString(), QStringLiteral("C:\\D\\"), QString()} << 0;
    // Record size 1: the fields of record n begin n - 1 bytes into the body, so
    // "Typ" matches where a type stands alone in the bytes it covers; the reads go on
    // until a field reaches past the end.
    QTest::newRow("record size 1") << QStringLiteral("para_recordsize1.dbf")
                                   << QStringList{QStringLiteral("12 34"), QString(),
                                                  QStringLiteral("C:\\DATEN\\"), QString()}
                                   << 0;
    // Only the name is found before a 255-byte field reaches past the end.
    QTest::newRow("record size 1, fields of 255 bytes")
        << QStringLiteral("para_longfields.dbf")
        << QStringList{QString(), QStringLiteral("Lang GmbH"), QString(), QString()} << 0;
}

// Fields start empty; the error must propagate out of PrefillFromParameterList, not turn into a
// message.
void TestPrefill::stopsAtIoError() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, after);
    QFETCH(int, messageCount);
    installTable(fixture);
    Fields fields;
    qm::test::RecordingHooks hooks;
    try {
        PrefillFromParameterList(fields, hooks);
        QFAIL("no error raised");
    } catch (const IoError& e) {
        QCOMPARE(e.message(), QStringLiteral("E/A-Fehler 38"));
    }
    // Values set before the error stay.
    QCOMPARE((QStringList{fields.number, fields.name, fields.DataPath, fields.DBMasterPath}), after);
    QCOMPARE(hooks.messages.size(), messageCount);
}

// In place of the table something that is no regular file: it counts as missing,
// and nothing may wait for a FIFO's writer or read a device without end.
void TestPrefill::notATable_data() {
    QTest::addColumn<QString>("kind");
#ifndef _WIN32
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("link to /dev/zero") << QStringLiteral("zero");
#endif
    QTest::newRow("folder") << QStringLiteral("folder");
}

void TestPrefill::notATable() {
    QFETCH(QString, kind);
    // PARA.DBF inside the prefix's ORVAN2000 folder on drive C.
    const QString path = m_prefix->driveC(QStringLiteral("ORVAN2000/PARA.DBF"));
#ifndef _WIN32
    // On Windows the preprocessor drops the FIFO branch, leaving only the link and folder
    // branches, and the data has no link row there.
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
#endif
        if (kind == QLatin1String("zero"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    else
        QVERIFY(QDir().mkpath(path));
    // Preset number and DataPath must survive: a non-table is handled like a missing one, paths
    // not emptied and no message.
    Fields fields;
    fields.number = QStringLiteral("1");
    fields.DataPath = QStringLiteral("X");
    qm::test::RecordingHooks hooks;
    PrefillFromParameterList(fields, hooks);
    QCOMPARE((QStringList{fields.number, fields.name, fields.DataPath, fields.DBMasterPath}),
             (QStringList{QStringLiteral("1"), QString(), QStringLiteral("X"), QString()}));
    QCOMPARE(hooks.texts(), QStringList());
}

// The shapes that once blocked the start, written at run time. The outcome lists the
// four values, the messages and the error (see prefillOutcome). Where the plain
// reading is quick enough, it must agree.
void TestPrefill::largeShapes_data() {
    QTest::addColumn<QString>("shape");
    // Bytes for most shapes, the descriptor count for the two column shapes.
    QTest::addColumn<qint64>("size"); // bytes, or descriptors
    QTest::addColumn<QStringList>("outcome");
    QTest::addColumn<bool>("comparePlain");
    const QStringList none{QString(), QString(), QString(), QString()};
    const QString eof = QStringLiteral("error: E/A-Fehler 38");
    // 2 << 20 is 2 MB; the plain reading is skipped as too slow at this size, as at 8 MB below.
    QTest::newRow("record size 1, 2 MB")
        << QStringLiteral("recordsize1") << qint64(2 << 20) << (none + QStringList{eof}) << false;
    QTest::newRow("record size 1, 64 KB")
        << QStringLiteral("recordsize1") << qint64(64 << 10) << (none + QStringList{eof}) << true;
    QTest::newRow("300 000 descriptors")
        << QStringLiteral("columns") << qint64(300000)
        << QStringList{QStringLiteral("4711"), QString(), QString(), QString()} << true;
    // Of 300 000 columns named TYP the last is used, as with duplicate names in tst_dbfread.
    QTest::newRow("300 000 descriptors named TYP: the last one")
        << QStringLiteral("sameNamedColumns") << qint64(300000)
        << QStringList{QStringLiteral("4711"), QString(), QString(), QString()} << true;
    QTest::newRow("no Typ column, record size 1, 64 KB")
        << QStringLiteral("noTyp") << qint64(64 << 10)
        << (none + QStringList{QStringLiteral("dbfReadStrByColName: Ungültige Bezeichnung: Typ")}) << true;
    QTest::newRow("Typ never matches: blanks")
        << QStringLiteral("blanks") << qint64(16 << 10) << (none + QStringList{eof}) << true;
    QTest::newRow("Typ never matches: any bytes")
        << QStringLiteral("anyBytes") << qint64(16 << 10) << (none + QStringList{eof}) << true;
    QTest::newRow("Typ never matches: near misses")
        << QStringLiteral("nearMisses") << qint64(16 << 10) << (none + QStringList{eof}) << true;
    QTest::newRow("Typ never matches: \"V \" again and again")
        << QStringLiteral("vAndBlank") << qint64(64 << 10) << (none + QStringList{eof}) << true;
    QTest::newRow("Typ never matches: any bytes, Typ of 12")
        << QStringLiteral("anyBytes12") << qint64(64 << 10) << (none + QStringList{eof}) << true;
    // Only the planted number is found; the other three never appear, so reading goes on to the
    // end and fails there.
    QTest::newRow("one customer number among any bytes")
        << QStringLiteral("needle") << qint64(64 << 10)
        << QStringList{QStringLiteral("4711"), QString(), QString(), QString(), eof} << true;
    QTest::newRow("Typ never matches, 8 MB of blanks")
        << QStringLiteral("blanks") << qint64(8 << 20) << (none + QStringList{eof}) << false;
    // Every record matches but gives empty values, and the outcome has no error entry.
    QTest::newRow("every Typ matches, every value empty")
        << QStringLiteral("everyMatch") << qint64(256 << 10) << none << true;
    // The parameters sit in the last records and all four are found without an error.
    QTest::newRow("ordinary table, the parameters last")
        << QStringLiteral("ordinary") << qint64(1 << 20)
        << QStringList{QStringLiteral("4711"), QStringLiteral("Letzte GmbH"),
                       QStringLiteral("C:\\ORVAN2000\\DATEN\\"), QStringLiteral("C:\\ORVAN2000\\PARA.DBF")}
        << true;
}

void TestPrefill::largeShapes() {
    QFETCH(QString, shape);
    QFETCH(qint64, size);
    QFETCH(QStringList, outcome);
    QFETCH(bool, comparePlain);
    using namespace qm::test;
    // The folder with a trailing slash serves as the table path for both outcome functions.
    const QString folder = m_prefix->driveC(QStringLiteral("ORVAN2000/"));
    const QString path = folder + QStringLiteral("PARA.DBF");
    bool written = false;
    // An unknown shape leaves written false and fails at the check below.
    if (shape == QLatin1String("recordsize1"))
        written = writeRecordSize1(path, size);
    else if (shape == QLatin1String("noTyp"))
        written = writeRecordSize1(path, size, false);
    else if (shape == QLatin1String("columns"))
        written = writeManyColumns(path, qint32(size));
    else if (shape == QLatin1String("sameNamedColumns"))
        written = writeManyColumns(path, qint32(size), true);
    else if (shape == QLatin1String("blanks"))
        written = writeNeverMatching(path, size, NeverMatching::Blanks);
    else if (shape == QLatin1String("anyBytes"))
        written = writeNeverMatching(path, size, NeverMatching::AnyBytes);
    else if (shape == QLatin1String("nearMisses"))
        written = writeNeverMatching(path, size, NeverMatching::NearMisses);
    else if (shape == QLatin1String("anyBytes12"))
        written = writeNeverMatching(path, size, NeverMatching::AnyBytes, 12);
    else if (shape == QLatin1String("needle"))
        written = writeNeverMatching(path, size, NeverMatching::AnyBytes, 12) && plantCustomerNumber(path);
    else if (shape == QLatin1String("vAndBlank"))
        written = writeNeverMatching(path, size, NeverMatching::VAndBlank, 12);
    else if (shape == QLatin1String("everyMatch"))
        written = writeEveryTypMatches(path, size);
    else if (shape == QLatin1String("ordinary"))
        written = writeOrdinary(path, size);
    QVERIFY(written);
    // The quick outcome is always compared; the plain one only where comparePlain is set.
    QCOMPARE(prefillOutcome(folder, QStringLiteral("PARA.DBF")), outcome);
    if (comparePlain)
        QCOMPARE(plainPrefillOutcome(folder, QStringLiteral("PARA.DBF")), outcome);
}

QTEST_GUILESS_MAIN(TestPrefill)
#include "tst_prefill.moc"
