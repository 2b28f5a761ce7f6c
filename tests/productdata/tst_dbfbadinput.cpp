// Damaged tables: every one gives the reader's message or an I/O error, never a
// crash or a read outside the file (the sanitizer build checks the latter).
#include "DbfProbe.h"
#include "common/AppInfo.h"
#include "common/Error.h"
#include "productdata/DbfRead.h"
#include "support/RecordingHooks.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace qm;

namespace {

// The fixtures folder is spliced from the build's source-dir macro and ends in a slash, so it
// serves directly as a table's DBPath with the file name as DBName.
const QString kFixtures = QStringLiteral(QM_TEST_SOURCE_DIR "/fixtures/dbf/");

// "value: x" for a value, "E/A-Fehler n" for an I/O error.
QString readOutcome(dbf_type& t, quint32 rec, qint32 col, UserHooks& hooks) {
    // The value starts as "old" so that a read which throws without clearing its out-parameter is
    // told apart: it gives "value not emptied", which no expected outcome contains.
    QString value = QStringLiteral("old");
    try {
        // A bad record or column number is reported through the hooks and returns normally, giving
        // "value: " plus whatever the value then holds; damaged checks separately that no message
        // was raised.
        dbfReadStrByColNo(t, rec, col, value, hooks);
        return QStringLiteral("value: ") + value;
    } catch (const IoError& e) {
        if (!value.isEmpty())
            return QStringLiteral("value not emptied");
        return e.message();
    }
}

// Every line of a probe is a value, an I/O error or the end of the opening; every
// message one of the reader's three with the program's title.
void checkProbe(const QStringList& log, const qm::test::RecordingHooks& hooks) {
    // Anchored at both ends with an optional minus sign, so any numeric code passes but no text
    // may follow it.
    static const QRegularExpression ioError(QStringLiteral("^error: E/A-Fehler -?\\d+$"));
    for (const QString& line : log) {
        // Lines starting "error: " come from an IoError during the probe; every other line must be
        // exactly "opened" or a value, so a line starting "unexpected: " fails here as it aborts
        // the fuzz target.
        if (line.startsWith(QLatin1String("error: ")))
            QVERIFY2(ioError.match(line).hasMatch(), qPrintable(line));
        else
            QVERIFY2(line == QLatin1String("opened") || line.startsWith(QLatin1String("value: ")),
                     qPrintable(line));
    }
    // Messages reach the hooks, not the log, so they are checked on their own: each one carries
    // kAppTitle and starts with one of the three prefixes, followed by whatever number or name was
    // rejected.
    for (const MessageRequest& m : hooks.messages) {
        QCOMPARE(m.caption, kAppTitle);
        QVERIFY2(m.text.startsWith(QStringLiteral("dbfReadStrByColNo: Ungültige Spaltennummer: ")) ||
                     m.text.startsWith(QStringLiteral("dbfReadStrByColNo: Ungültige RecordNumber: ")) ||
                     m.text.startsWith(QStringLiteral("dbfReadStrByColName: Ungültige Bezeichnung: ")),
                 qPrintable(m.text));
    }
}

} // namespace

// Data-driven QTest class: each *_data slot builds a table of rows and QTest runs the slot of the
// same name once per row.
class TestDbfBadInput : public QObject {
    Q_OBJECT

private slots:
    void damaged_data();
    void damaged();
    void shortFile_data();
    void shortFile();
    void notATable_data();
    void notATable();
    void replay_data();
    void replay();
};

// A row gives the fixture, the reads as "rec,col" strings and one expected outcome per read, in
// the same order.
void TestDbfBadInput::damaged_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("reads"); // "rec,col" each
    QTest::addColumn<QStringList>("outcomes");
    // The only I/O error text the damaged fixtures may give; shortFile and the prefill tests
    // expect the same one.
    const QString eof = QStringLiteral("E/A-Fehler 38");
    QTest::newRow("header size past the end")
        << QStringLiteral("header_past_end.dbf") << QStringList{QStringLiteral("1,1")} << QStringList{eof};
    QTest::newRow("record size past the end") << QStringLiteral("recordsize_past_end.dbf")
                                              << QStringList{QStringLiteral("1,1"), QStringLiteral("2,1")}
                                              << QStringList{QStringLiteral("value: Alpha"), eof};
    QTest::newRow("record count far beyond the file")
        << QStringLiteral("recordcount_huge.dbf")
        << QStringList{QStringLiteral("2,1"), QStringLiteral("100,3"), QStringLiteral("1,2")}
        << QStringList{eof, eof, QStringLiteral("value: typ_a")};
    // With a record size of 0 every record number lands on the first record's bytes, so even
    // record 4000000000 reads the first record's second and third fields.
    QTest::newRow("record size 0: every record is the first")
        << QStringLiteral("para_recordsize0.dbf")
        << QStringList{QStringLiteral("4000000000,2"), QStringLiteral("1,3")}
        << QStringList{QStringLiteral("value: V_KDNNR"), QStringLiteral("value: 4711")};
    // A field of length 0 needs no bytes and gives an empty value even far past the end, while the
    // next field of the same record needs bytes and fails.
    QTest::newRow("field length 0 beyond the end: nothing to read")
        << QStringLiteral("para_typlength0.dbf")
        << QStringList{QStringLiteral("1000,2"), QStringLiteral("1000,3")}
        << QStringList{QStringLiteral("value: "), eof};
    QTest::newRow("field length 255 past the end")
        << QStringLiteral("fieldlength_255.dbf") << QStringList{QStringLiteral("2,1")} << QStringList{eof};
    QTest::newRow("parameter list ending inside a record")
        << QStringLiteral("para_truncated.dbf") << QStringList{QStringLiteral("3,1"), QStringLiteral("3,2")}
        << QStringList{QStringLiteral("value: 3"), eof};
}

// Opening must succeed on every damaged fixture; the damage shows only when a read reaches it.
// Reads go on after an error on the same handle, e.g. after two errors in the huge-count row
// record 1 still gives typ_a.
void TestDbfBadInput::damaged() {
    QFETCH(QString, file);
    QFETCH(QStringList, reads);
    QFETCH(QStringList, outcomes);
    dbf_type t;
    t.DBPath = kFixtures;
    t.DBName = file;
    QVERIFY(dbfOpen(t));
    qm::test::RecordingHooks hooks;
    QStringList got;
    for (const QString& r : reads) {
        const QStringList parts = r.split(u',');
        got.append(readOutcome(t, parts[0].toUInt(), parts[1].toInt(), hooks));
    }
    QCOMPARE(got, outcomes);
    // Every number read lies within the header's own counts, so any failure must be an I/O error
    // and no message is expected.
    QCOMPARE(hooks.texts(), QStringList());
    dbfClose(t);
}

// Cut from a good table: every length up to the first descriptor byte fails while
// opening. A descriptor list without 0x0D fails the same way.
void TestDbfBadInput::shortFile_data() {
    // Rows cut three_columns.dbf to 0 through 32 bytes; a length of -1 keeps the whole file.
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("source");
    // n runs to 32 inclusive: 33 rows, the last keeping the full 32-byte main header but no
    // descriptor byte.
    for (int n = 0; n <= 32; ++n)
        QTest::addRow("%d bytes", n) << n << QStringLiteral("three_columns.dbf");
    QTest::newRow("no 0x0D after the descriptors") << -1 << QStringLiteral("no_terminator.dbf");
}

void TestDbfBadInput::shortFile() {
    QFETCH(int, length);
    QFETCH(QString, source);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile in(kFixtures + source);
    QVERIFY(in.open(QIODevice::ReadOnly));
    // read(length) gives at most length bytes, so every cut is a prefix of the good table.
    const QByteArray bytes = length < 0 ? in.readAll() : in.read(length);
    QFile out(dir.filePath(QStringLiteral("t.dbf")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(bytes), qint64(bytes.size()));
    out.close();

    dbf_type t;
    t.DBPath = dir.path() + u'/';
    t.DBName = QStringLiteral("t.dbf");
    try {
        // Must throw; returning false is not enough.
        dbfOpen(t);
        QFAIL("no error raised");
    } catch (const IoError& e) {
        QCOMPARE(e.message(), QStringLiteral("E/A-Fehler 38"));
    }
    // After the failed open FieldCount must still be 0, so no partly read descriptor list is left
    // behind.
    QCOMPARE(t.FieldCount, 0);
}

// Only a regular file is a table. Anything else is reported as a missing file,
// before any read that could wait for a FIFO's writer or go on for ever.
void TestDbfBadInput::notATable_data() {
    // kind picks what is placed at t.dbf; table says whether dbfTableExists and dbfOpen must
    // accept it.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("table");
    QTest::newRow("regular file") << QStringLiteral("file") << true;
#ifndef _WIN32
    // A link is followed: one to a regular file counts as a table, one to a FIFO does not.
    QTest::newRow("link to a regular file") << QStringLiteral("fileLink") << true;
    QTest::newRow("FIFO") << QStringLiteral("fifo") << false;
    QTest::newRow("link to a FIFO") << QStringLiteral("fifoLink") << false;
    QTest::newRow("link to /dev/zero") << QStringLiteral("zero") << false;
#endif
    QTest::newRow("folder") << QStringLiteral("folder") << false;
}

void TestDbfBadInput::notATable() {
    QFETCH(QString, kind);
    QFETCH(bool, table);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("t.dbf"));
    const QString other = dir.filePath(QStringLiteral("other"));
    // For "file" the copy is the table itself; for "fileLink" it goes to other, which the link
    // made below points at.
    if (kind.startsWith(QLatin1String("file")))
        QVERIFY(QFile::copy(kFixtures + QStringLiteral("three_columns.dbf"),
                            kind == QLatin1String("file") ? path : other));
#ifndef _WIN32
    // Same split for FIFOs: "fifo" at path, "fifoLink" at other.
    if (kind.startsWith(QLatin1String("fifo")))
        QCOMPARE(::mkfifo(QFile::encodeName(kind == QLatin1String("fifo") ? path : other).constData(), 0600),
                 0);
#endif
    // Both "Link" kinds make path a symbolic link to other.
    if (kind.endsWith(QLatin1String("Link")))
        QVERIFY(QFile::link(other, path));
    if (kind == QLatin1String("zero"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));

    // dbfTableExists judges from the path alone, before any open.
    QCOMPARE(dbfTableExists(path), table);
    dbf_type t;
    t.DBPath = dir.path() + u'/';
    t.DBName = QStringLiteral("t.dbf");
    if (table) {
        QVERIFY(dbfOpen(t));
        QCOMPARE(t.FieldCount, 3);
        return;
    }
    try {
        dbfOpen(t);
        QFAIL("no error raised");
    } catch (const IoError& e) {
        // Both checks together require the reader's kDbfNoTableFile to equal ENOENT, so anything
        // not a regular file is reported exactly as a missing file is in tst_dbfread.
        QCOMPARE(e.code(), kDbfNoTableFile);
        QCOMPARE(e.code(), ENOENT);
    }
    // The refused file must not be left open in t.
    QVERIFY(!t.f.isOpen());
}

// The fuzzer's corpus and every fixture through the fuzz target's code path.
void TestDbfBadInput::replay_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    const QDir fixtures(kFixtures);
    // Sorted by name, so row names and order stay stable between runs.
    for (const QString& name : fixtures.entryList({QStringLiteral("*.dbf")}, QDir::Files, QDir::Name))
        QTest::addRow("%s", qPrintable(name)) << kFixtures << name;
    const QDir corpus(kFixtures + QStringLiteral("corpus"));
    const QStringList inputs = corpus.entryList(QDir::Files, QDir::Name);
    // An empty corpus folder would add no rows; this fails the data function instead.
    QVERIFY(!inputs.isEmpty());
    for (const QString& name : inputs)
        QTest::addRow("corpus/%s", qPrintable(name)) << corpus.path() + u'/' << name;
}

void TestDbfBadInput::replay() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    qm::test::RecordingHooks hooks;
    // The same probe the fuzz target runs, here with recording hooks so the messages can be
    // checked.
    const QStringList log = probeDbf(folder, name, hooks);
    QVERIFY(!log.isEmpty());
    checkProbe(log, hooks);
    // The quick and plain pre-fill must agree on every input, as the fuzz target demands.
    QCOMPARE(prefillOutcome(folder, name), plainPrefillOutcome(folder, name));
}

QTEST_GUILESS_MAIN(TestDbfBadInput)
#include "tst_dbfbadinput.moc"
