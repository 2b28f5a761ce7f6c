// The dBASE reader on well-formed tables: layout, values, lookups, messages.
#include "common/AppInfo.h"
#include "common/Error.h"
#include "productdata/DbfRead.h"
#include "support/HostTool.h"
#include "support/RecordingHooks.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qm;

namespace {

// Folder of the fixture tables, ending in a slash so it can be used directly as DBPath.
const QString kFixtures = QStringLiteral(QM_TEST_SOURCE_DIR "/fixtures/dbf/");

// Sets path and name, which dbfOpen joins to find the file, and opens the table under QVERIFY.
void openFixture(dbf_type& t, const QString& name) {
    t.DBPath = kFixtures;
    t.DBName = name;
    QVERIFY(dbfOpen(t));
}

} // namespace

// Data-driven QTest class for reads that succeed or are refused with a message.
class TestDbfRead : public QObject {
    Q_OBJECT

private slots:
    void layout();
    void readByNumber_data();
    void readByNumber();
    void readByName_data();
    void readByName();
    void badNumbers_data();
    void badNumbers();
    void missingFile();
    void otherWriter();
};

// three_columns.dbf holds three records: NAME C 20, TYP C 10 and WERT N 8 with 2 decimals.
void TestDbfRead::layout() {
    dbf_type t;
    openFixture(t, QStringLiteral("three_columns.dbf"));
    QCOMPARE(t.RecordCount, 3u);
    // 129 bytes: the 32-byte main header, 32 bytes per descriptor and one terminating byte.
    QCOMPARE(t.HeaderSize, 32u + 3 * 32 + 1);
    // 39 = 1 leading byte per record + 20 + 10 + 8.
    QCOMPARE(t.RecordSize, 39u);
    QCOMPARE(t.FieldCount, 3);
    const QStringList names{QStringLiteral("NAME"), QStringLiteral("TYP"), QStringLiteral("WERT")};
    const QList<QChar> types{u'C', u'C', u'N'};
    // Offsets count from the byte after the record's leading byte: 0, 0 + 20, 20 + 10.
    const QList<qint32> lengths{20, 10, 8}, decimals{0, 0, 2}, offsets{0, 20, 30};
    for (int i = 0; i < 3; ++i) {
        // Column numbers start at 1.
        const dbf_field_type field = dbfField(t, i + 1);
        QCOMPARE(field.FieldName, names[i]);
        QCOMPARE(field.FieldType, types[i]);
        QCOMPARE(field.FieldLength, lengths[i]);
        QCOMPARE(field.Dezimals, decimals[i]);
        QCOMPARE(field.OffSet, offsets[i]);
    }
    // Out-of-range columns 0 and 4 give an empty default field instead of a message or an
    // exception.
    QCOMPARE(dbfField(t, 0).FieldName, QString());
    QCOMPARE(dbfField(t, 4).FieldLength, 0);
    dbfClose(t);
    // dbfClose closes the file held in t.f.
    QVERIFY(!t.f.isOpen());
}

void TestDbfRead::readByNumber_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<quint32>("rec");
    QTest::addColumn<qint32>("col");
    QTest::addColumn<QString>("expected");
    const QString three = QStringLiteral("three_columns.dbf");
    QTest::newRow("first column") << three << 1u << 1 << QStringLiteral("Alpha");
    QTest::newRow("offset 20") << three << 1u << 2 << QStringLiteral("typ_a");
    QTest::newRow("offset 30, numeric") << three << 1u << 3 << QStringLiteral("12.50");
    // Blanks and NUL bytes on both sides of a value are trimmed.
    QTest::newRow("blanks and NULs around abc") << three << 2u << 1 << QStringLiteral("abc");
    // Bytes decode as ISO 8859-1, so a stored umlaut byte comes back as the umlaut.
    QTest::newRow("ISO 8859-1") << three << 2u << 2 << QStringLiteral("Größe");
    QTest::newRow("negative number") << three << 2u << 3 << QStringLiteral("-1.25");
    // A record marked deleted is still read; the mark is not checked.
    QTest::newRow("deleted record") << three << 3u << 1 << QStringLiteral("Gelöscht");
    QTest::newRow("last field of last record") << three << 3u << 3 << QStringLiteral("3.00");
    QTest::newRow("field length 0") << QStringLiteral("fieldlength_zero.dbf") << 1u << 1 << QString();
    QTest::newRow("after a field of length 0")
        << QStringLiteral("fieldlength_zero.dbf") << 1u << 2 << QStringLiteral("hello");
    QTest::newRow("field length 255")
        << QStringLiteral("fieldlength_255.dbf") << 1u << 1 << QString(QString(254, u'x') + u'y');
    // 16777217 is 2^24 + 1; per the row name, the expected value depends on the record's byte
    // position wrapping at 2^32.
    QTest::newRow("position wraps at 2^32")
        << QStringLiteral("wrap.dbf") << 16777217u << 1 << QStringLiteral("wrap");
}

void TestDbfRead::readByNumber() {
    QFETCH(QString, file);
    QFETCH(quint32, rec);
    QFETCH(qint32, col);
    QFETCH(QString, expected);
    dbf_type t;
    openFixture(t, file);
    qm::test::RecordingHooks hooks;
    // "old" proves the value is overwritten: for the length-0 field it must become empty.
    QString value = QStringLiteral("old");
    dbfReadStrByColNo(t, rec, col, value, hooks);
    QCOMPARE(value, expected);
    // No message for any read in range.
    QCOMPARE(hooks.texts(), QStringList());
    dbfClose(t);
}

void TestDbfRead::readByName_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("message");
    const QString three = QStringLiteral("three_columns.dbf");
    const QString names = QStringLiteral("names.dbf");
    // Refusals append the requested name as given, so an empty name leaves just the prefix.
    const QString unknown = QStringLiteral("dbfReadStrByColName: Ungültige Bezeichnung: ");
    QTest::newRow("exact") << three << QStringLiteral("TYP") << QStringLiteral("typ_a") << QString();
    // Case is ignored for ASCII letters.
    QTest::newRow("lower case") << three << QStringLiteral("typ") << QStringLiteral("typ_a") << QString();
    QTest::newRow("mixed case") << three << QStringLiteral("wErT") << QStringLiteral("12.50") << QString();
    // The whole stored name must match; a prefix does not.
    QTest::newRow("prefix only") << three << QStringLiteral("TY") << QString()
                                 << unknown + QStringLiteral("TY");
    QTest::newRow("empty name") << three << QString() << QString() << unknown;
    // With two columns of the same name the later one is used.
    QTest::newRow("same name twice: the later")
        << names << QStringLiteral("name") << QStringLiteral("second") << QString();
    QTest::newRow("umlaut as stored") << names << QStringLiteral("ÄBC") << QStringLiteral("xyz") << QString();
    // An umlaut is matched only as stored: case folding covers ASCII letters alone.
    QTest::newRow("umlaut case differs")
        << names << QStringLiteral("äbc") << QString() << unknown + QStringLiteral("äbc");
    // NUL bytes between a stored name's letters are skipped, so the letters alone match.
    QTest::newRow("NULs inside a name skipped")
        << names << QStringLiteral("abcd") << QStringLiteral("gap") << QString();
    // A NUL inside the stored name does not end it, so the part before the NUL alone is an unknown
    // name.
    QTest::newRow("name does not end at NUL")
        << names << QStringLiteral("AB") << QString() << unknown + QStringLiteral("AB");
}

void TestDbfRead::readByName() {
    QFETCH(QString, file);
    QFETCH(QString, column);
    QFETCH(QString, expected);
    QFETCH(QString, message);
    dbf_type t;
    openFixture(t, file);
    qm::test::RecordingHooks hooks;
    QString value = QStringLiteral("old");
    // Always record 1; only the column lookup varies.
    dbfReadStrByColName(t, 1, column, value, hooks);
    QCOMPARE(value, expected);
    // Only an unknown name raises a message, and then the value is empty instead of "old".
    QCOMPARE(hooks.texts(), message.isEmpty() ? QStringList() : QStringList{message});
    dbfClose(t);
}

void TestDbfRead::badNumbers_data() {
    QTest::addColumn<quint32>("rec");
    QTest::addColumn<qint32>("col");
    QTest::addColumn<QString>("message");
    const QString badCol = QStringLiteral("dbfReadStrByColNo: Ungültige Spaltennummer: ");
    const QString badRec = QStringLiteral("dbfReadStrByColNo: Ungültige RecordNumber: ");
    QTest::newRow("record 0") << 0u << 1 << badRec + u'0';
    QTest::newRow("record past the end") << 4u << 1 << badRec + u'4';
    // The largest quint32 is refused, not wrapped into range, and is printed unsigned.
    QTest::newRow("largest record number") << 4294967295u << 2 << badRec + QStringLiteral("4294967295");
    QTest::newRow("column 0") << 1u << 0 << badCol + u'0';
    QTest::newRow("column past the end") << 1u << 4 << badCol + u'4';
    QTest::newRow("negative column") << 1u << -1 << badCol + QStringLiteral("-1");
    // With both numbers bad only the column message appears: the column is checked first and one
    // call raises one message.
    QTest::newRow("column checked before record") << 0u << 0 << badCol + u'0';
}

void TestDbfRead::badNumbers() {
    QFETCH(quint32, rec);
    QFETCH(qint32, col);
    QFETCH(QString, message);
    dbf_type t;
    openFixture(t, QStringLiteral("three_columns.dbf"));
    qm::test::RecordingHooks hooks;
    QString value = QStringLiteral("old");
    dbfReadStrByColNo(t, rec, col, value, hooks);
    // A refused read empties the value.
    QCOMPARE(value, QString());
    QCOMPARE(hooks.messages.size(), 1);
    const MessageRequest& m = hooks.messages.first();
    QCOMPARE(m.text, message);
    QCOMPARE(m.caption, kAppTitle);
    // The message uses no icon and a single OK button.
    QCOMPARE(m.icon, MsgIcon::None);
    QCOMPARE(m.buttons, MsgButtons::Ok);
    // The table stays usable.
    dbfReadStrByColNo(t, 1, 1, value, hooks);
    QCOMPARE(value, QStringLiteral("Alpha"));
    dbfClose(t);
}

// A missing table throws instead of returning false.
void TestDbfRead::missingFile() {
    dbf_type t;
    t.DBPath = kFixtures;
    t.DBName = QStringLiteral("no_such_table.dbf");
    try {
        dbfOpen(t);
        QFAIL("no error raised");
    } catch (const IoError& e) {
        QCOMPARE(e.code(), ENOENT);
        // The message is "E/A-Fehler " followed by the numeric code, the same form the probe's
        // error lines match.
        QCOMPARE(e.message(), QStringLiteral("E/A-Fehler %1").arg(ENOENT));
    }
}

// A table from python3-dbf, read back field by field.
void TestDbfRead::otherWriter() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Writes p.dbf into the temporary folder by running the Python script; the path is handed over
    // through test::hostPath.
    const test::ToolResult python = test::runHostTool(
        QStringLiteral(QM_PYTHON3), {QStringLiteral(QM_TEST_SOURCE_DIR "/productdata/write_python_dbf.py"),
                                     test::hostPath(dir.filePath(QStringLiteral("p.dbf")))});
    // On failure the tool's output is shown.
    QVERIFY2(python.exitCode == 0, python.out.constData());

    dbf_type t;
    t.DBPath = dir.path() + u'/';
    t.DBName = QStringLiteral("p.dbf");
    QVERIFY(dbfOpen(t));
    QCOMPARE(t.RecordCount, 40u);
    QCOMPARE(t.FieldCount, 5);
    // 48 = 1 leading byte + field lengths 20, 10, 8, 8 and 1.
    QCOMPARE(t.RecordSize, 1u + 20 + 10 + 8 + 8 + 1);
    QCOMPARE(dbfField(t, 3).FieldType, u'N');
    QCOMPARE(dbfField(t, 3).Dezimals, 2);
    QCOMPARE(dbfField(t, 4).FieldType, u'D');
    // 46 = 20 + 10 + 8 + 8, counted from the byte after the leading byte.
    QCOMPARE(dbfField(t, 5).OffSet, 46);

    qm::test::RecordingHooks hooks;
    // Each call starts from an empty value; messages gather in hooks and are checked once at the
    // end.
    const auto read = [&](quint32 rec, const char* column) {
        QString value;
        dbfReadStrByColName(t, rec, QString::fromLatin1(column), value, hooks);
        return value;
    };
    // "Name" in mixed case finds the NAME column.
    QCOMPARE(read(1, "Name"), QStringLiteral("Müller"));
    // The stored text comes back unchanged, lower case kept.
    QCOMPARE(read(1, "TYP"), QStringLiteral("v_kdnnr"));
    QCOMPARE(read(1, "WERT"), QStringLiteral("12.50"));
    // A date field comes back as its raw eight digits, not reformatted.
    QCOMPARE(read(1, "DATUM"), QStringLiteral("20140408"));
    // A logical field comes back as the stored letter.
    QCOMPARE(read(1, "OK"), QStringLiteral("T"));
    // Record 2 is marked deleted.
    QCOMPARE(read(2, "NAME"), QStringLiteral("Zweiter"));
    QCOMPARE(read(2, "WERT"), QStringLiteral("-3.00"));
    QCOMPARE(read(2, "DATUM"), QStringLiteral("19991231"));
    QCOMPARE(read(2, "OK"), QStringLiteral("F"));
    // Records 3 to 40 follow a pattern; WERT is i * 1.25 with two decimals, e.g. 3 gives 3.75.
    for (quint32 i = 3; i <= 40; ++i) {
        QCOMPARE(read(i, "NAME"), QStringLiteral("Name%1").arg(i));
        QCOMPARE(read(i, "TYP"), QStringLiteral("T%1").arg(i));
        QCOMPARE(read(i, "WERT"), QString::number(i * 1.25, 'f', 2));
    }
    QCOMPARE(hooks.texts(), QStringList());
    dbfClose(t);
}

QTEST_GUILESS_MAIN(TestDbfRead)
#include "tst_dbfread.moc"
