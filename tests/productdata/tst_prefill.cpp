// The parameter-list pre-fill, with the table at C:\ORVAN2000\PARA.DBF of a drive
// prefix made for the test.
#include "common/Error.h"
#include "productdata/Prefill.h"
#include "support/RecordingHooks.h"
#include "support/WinePrefix.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qm;

namespace {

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
    void init();
    void cleanup();
    void prefill_data();
    void prefill();
    void stopsAtIoError_data();
    void stopsAtIoError();

private:
    // Puts a fixture in place as C:\ORVAN2000\PARA.DBF; no fixture, no table.
    void installTable(const QString& fixture);

    std::unique_ptr<qm::test::WinePrefix> m_prefix;
};

void TestPrefill::init() {
    m_prefix = std::make_unique<qm::test::WinePrefix>();
    m_prefix->makeFolder(QStringLiteral("ORVAN2000"));
}

void TestPrefill::cleanup() {
    m_prefix.reset();
}

void TestPrefill::installTable(const QString& fixture) {
    if (fixture.isEmpty())
        return;
    QVERIFY(QFile::copy(QStringLiteral(QM_TEST_SOURCE_DIR "/fixtures/dbf/") + fixture,
                        m_prefix->driveC(QStringLiteral("ORVAN2000/PARA.DBF"))));
}

void TestPrefill::prefill_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("before"); // number, name, DataPath, DBMasterPath
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("messages");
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
    QTest::newRow("customer fields already filled, paths emptied first")
        << QStringLiteral("para.dbf") << preset
        << QStringList{QStringLiteral("1"), QStringLiteral("N"), dataPath, master} << QStringList();
    QTest::newRow("no table: nothing changes") << QString() << preset << preset << QStringList();
    QTest::newRow("no Typ column: a message per check of an empty target")
        << QStringLiteral("para_nocolumns.dbf") << preset
        << QStringList{QStringLiteral("1"), QStringLiteral("N"), QString(), QString()}
        << QStringList(4, unknown + QStringLiteral("Typ"));
    QTest::newRow("no Typ column, empty fields") << QStringLiteral("para_nocolumns.dbf") << empty << empty
                                                 << QStringList(8, unknown + QStringLiteral("Typ"));
    QTest::newRow("no Inhaltname column") << QStringLiteral("para_novalue.dbf") << empty << empty
                                          << QStringList(2, unknown + QStringLiteral("Inhaltname"));
}

void TestPrefill::prefill() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QStringList, messages);
    installTable(fixture);
    Fields fields;
    fields.number = before[0];
    fields.name = before[1];
    fields.DataPath = before[2];
    fields.DBMasterPath = before[3];
    qm::test::RecordingHooks hooks;
    PrefillFromParameterList(fields, hooks);
    QCOMPARE((QStringList{fields.number, fields.name, fields.DataPath, fields.DBMasterPath}), after);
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
    // Without the columns nothing is read from the records, so the count that
    // reaches far beyond the file must end the pre-fill as well.
    QTest::newRow("no columns, huge record count")
        << QStringLiteral("para_nocolumns_hugecount.dbf")
        << QStringList{QString(), QString(), QString(), QString()} << 8;
}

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
    QCOMPARE((QStringList{fields.number, fields.name, fields.DataPath, fields.DBMasterPath}), after);
    QCOMPARE(hooks.messages.size(), messageCount);
}

QTEST_GUILESS_MAIN(TestPrefill)
#include "tst_prefill.moc"
