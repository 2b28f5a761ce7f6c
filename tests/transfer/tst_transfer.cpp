// Report text and bytes, server names and progress figures.
#include "transfer/Naming.h"
#include "transfer/Progress.h"
#include "transfer/Report.h"
#include "transfer/TransferRecord.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace qm;

namespace {

ReportValues sampleValues() {
    ReportValues v;
    v.customerNumber = QStringLiteral("1234");
    v.customerName = QStringLiteral("Müller & Söhne/GmbH");
    v.localPath = QStringLiteral("C:\\Temp\\daten.zip");
    v.remoteFolder = QStringLiteral("2014-04-08 1234 Müller  SöhneGmbH");
    v.sizeLabel = QStringLiteral("5242880 KB");
    v.sizeBytes = qint64(5) << 30;
    v.dateLabel = QStringLiteral("Di., 08.04.2014 - 14:03:22");
    v.timestamp = QStringLiteral("14-03-22");
    v.md5 = QString();
    v.computerName = QStringLiteral("KASSE-01");
    v.osDescription = QStringLiteral("Windows 7 Service Pack 1 (Version 6.1, Build 7601, 64-Bit-Edition)");
    return v;
}

TransferRecord sampleRecord(const QString& path) {
    TransferRecord r;
    r.host = QStringLiteral("ftp.example.com");
    r.port = 2121;
    r.user = QStringLiteral("kunde-1234");
    r.folder = QStringLiteral("2014-04-08 1234 Müller  SöhneGmbH");
    r.baseName = QStringLiteral("14-03-22 0123456789ABCDEF0123456789ABCDEF daten.zip");
    r.report = QByteArray("Kunde: M\xfcller\r\nMD5: 0123\r\n\x80\x00 end", 27);
    r.shownPath = path;
    r.size = qint64(5) << 30;
    r.modifiedMs = 1396958602000;
    r.md5 = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    r.started = QDateTime(QDate(2014, 4, 8), QTime(14, 3, 22, 125));
    r.timestamp = QStringLiteral("14-03-22");
    r.customerNumber = QStringLiteral("1234");
    r.customerName = QStringLiteral("Müller & Söhne/GmbH");
    r.message = QStringLiteral("Hallo\n\"Gruß\"\n");
    return r;
}

} // namespace

class TestTransfer : public QObject {
    Q_OBJECT
private slots:
    void reportLines();
    void reportFileBytes();
    void reportCodePage_data();
    void reportCodePage();
    void mailBody();
    void subject_data();
    void subject();
    void folderNames_data();
    void folderNames();
    void baseNames();
    void remaining_data();
    void remaining();
    void speed();
    void barScale_data();
    void barScale();
    void recordRoundTrip();
    void unreadableRecord_data();
    void unreadableRecord();
    void keptArchive();
    void oneProgramAtATime();
};

void TestTransfer::reportLines() {
    const QString report = TransferReport(sampleValues());
    QVERIFY(report.endsWith(QStringLiteral("--- Nachricht ---\n\r")));
    const QStringList lines = report.split(QStringLiteral("\n\r"));
    QCOMPARE(lines.size(), 14); // thirteen lines, each ended by the break
    QCOMPARE(lines[0], QStringLiteral("Kundennummer: 1234"));
    QCOMPARE(lines[1], QStringLiteral("Kundenname: Müller & Söhne/GmbH"));
    QCOMPARE(lines[2], QStringLiteral("Dateiname: C:\\Temp\\daten.zip"));
    QCOMPARE(lines[3], QStringLiteral("Ordner: 2014-04-08 1234 Müller  SöhneGmbH"));
    QCOMPARE(lines[4], QStringLiteral("Dateigröße: 5242880 KB (5368709120 bytes)"));
    QCOMPARE(lines[5], QStringLiteral("Erstellungsdatum: Di., 08.04.2014 - 14:03:22"));
    QCOMPARE(lines[6], QStringLiteral("Version: V1.24"));
    QCOMPARE(lines[7], QStringLiteral("Transfer-Timestamp: 14-03-22"));
    QCOMPARE(lines[8], QStringLiteral("MD5-Prüfsumme: "));
    QCOMPARE(lines[9], QStringLiteral("PC-Name: KASSE-01"));
    QCOMPARE(lines[10],
             QStringLiteral(
                 "Windows-Version: Windows 7 Service Pack 1 (Version 6.1, Build 7601, 64-Bit-Edition)"));
    QCOMPARE(lines[11], QString());
    QCOMPARE(lines[12], QStringLiteral("--- Nachricht ---"));
    QCOMPARE(lines[13], QString());
}

void TestTransfer::reportFileBytes() {
    const QString report = TransferReport(sampleValues());
    const QByteArray bytes = ReportFileBytes(report, QStringLiteral("Hallo\r\nGruß"));
    QVERIFY(bytes.endsWith(QByteArray("--- Nachricht ---\n\rHallo\r\nGru\xDF")));
    QVERIFY(bytes.startsWith("Kundennummer: 1234\n\rKundenname: M\xFCller & S\xF6hne/GmbH\n\r"));
    QVERIFY(bytes.contains("Dateigr\xF6\xDF"
                           "e: 5242880 KB"));
    QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
    // Empty message: the file ends right after the heading's break.
    QVERIFY(ReportFileBytes(report, QString()).endsWith("--- Nachricht ---\n\r"));
    // A character the code page cannot hold.
    QVERIFY(ReportFileBytes(QString(), QStringLiteral("\u4E2D")) == "?");
}

// The same rule on every system: a character the code page lacks becomes "?", never a
// letter that only looks like it (the reader would take it for the real name).
void TestTransfer::reportCodePage_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("letters the code page lacks") << QStringLiteral("\u0141\u00F3d\u017A")
                                                 << QByteArray("?\xF3"
                                                               "d?");
    QTest::newRow("no look-alike separators")
        << QStringLiteral("a\uFF0Fb\u2215c\uFF3Cd") << QByteArray("a?b?c?d");
    QTest::newRow("a letter and its accent joined first")
        << QStringLiteral("Mu\u0308ller") << QByteArray("M\xFCller");
    QTest::newRow("an accent without a joined letter") << QStringLiteral("q\u0301") << QByteArray("q?");
}

void TestTransfer::reportCodePage() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    if (ReportFileBytes(QString(), QStringLiteral("\u20AC")) != "\x80")
        QSKIP("the system's code page is not 1252");
    QCOMPARE(ReportFileBytes(QString(), text), bytes);
}

void TestTransfer::mailBody() {
    const QStringList entries =
        ReportMailBody(QStringLiteral("A: 1\n\rB: 2\n\r"), {QStringLiteral("Hallo"), QStringLiteral("Gruß")});
    QCOMPARE(entries.size(), 3);
    QCOMPARE(mailBodyText(entries), QStringLiteral("A: 1\n\rB: 2\n\r\r\nHallo\r\nGruß\r\n"));
}

void TestTransfer::subject_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("subject");
    QTest::newRow("name") << QStringLiteral("Müller")
                          << QStringLiteral("Datentransfer von \"Müller\" erfolgt: daten.zip");
    QTest::newRow("no name") << QString() << QStringLiteral("Datentransfer von erfolgt: daten.zip");
}

void TestTransfer::subject() {
    QFETCH(QString, name);
    QFETCH(QString, subject);
    QCOMPARE(NotificationSubject(name, QStringLiteral("daten.zip")), subject);
}

void TestTransfer::folderNames_data() {
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::newRow("both") << QStringLiteral("1234") << QStringLiteral("Müller & Söhne/GmbH")
                          << QStringLiteral("2014-04-08 1234 Müller  SöhneGmbH");
    QTest::newRow("number only") << QStringLiteral("1234") << QString() << QStringLiteral("2014-04-08 1234");
    QTest::newRow("name only") << QString() << QStringLiteral("Groß.Handel-Ü")
                               << QStringLiteral("2014-04-08 Groß.Handel-Ü");
    QTest::newRow("dropped characters")
        << QString() << QStringLiteral("a\\b:c*?\"<>|é\r\n") << QStringLiteral("2014-04-08 abc");
}

void TestTransfer::folderNames() {
    QFETCH(QString, number);
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QCOMPARE(RemoteFolder(QDate(2014, 4, 8), number, name), folder);
}

void TestTransfer::baseNames() {
    const QString md5 = QStringLiteral("D41D8CD98F00B204E9800998ECF8427E");
    const QString base =
        RemoteBaseName(QStringLiteral("14-03-22"), md5, QStringLiteral("C:\\Temp\\daten.zip"));
    QCOMPARE(base, QStringLiteral("14-03-22 ") + md5 + QStringLiteral(" daten.zip"));
    QCOMPARE(RemoteBaseName(QStringLiteral("14-03-22"), md5, QStringLiteral("/home/k/x y.pdf")),
             QStringLiteral("14-03-22 ") + md5 + QStringLiteral(" x y.pdf"));
    QCOMPARE(uploadingReportName(base), base + QStringLiteral(".UPLOADING.TXT"));
    QCOMPARE(finishedReportName(base), base + QStringLiteral(".TXT"));
    // A second copy: "(2)" before the extension of the file's own name, never in the MD5 or
    // the time stamp, and after a name without an extension.
    const QString head = QStringLiteral("14-03-22 ") + md5 + u' ';
    const QList<QPair<QString, QString>> copies{
        {QStringLiteral("daten.zip"), QStringLiteral("daten (2).zip")},
        {QStringLiteral("x y.pdf"), QStringLiteral("x y (2).pdf")},
        {QStringLiteral("archiv.tar.gz"), QStringLiteral("archiv.tar (2).gz")},
        {QStringLiteral("PARA"), QStringLiteral("PARA (2)")},
        {QStringLiteral(".profile"), QStringLiteral(".profile (2)")},
    };
    for (const auto& [name, copy] : copies)
        QCOMPARE(SecondCopyName(head + name), head + copy);
}

void TestTransfer::remaining_data() {
    QTest::addColumn<qint64>("secondsLeft"); // at 1 KB/s
    QTest::addColumn<QString>("text");
    QTest::newRow("179 s") << qint64(179) << QStringLiteral("179 Sekunden");
    QTest::newRow("180 s") << qint64(180) << QStringLiteral("4 Minuten");
    QTest::newRow("239 s") << qint64(239) << QStringLiteral("4 Minuten");
    QTest::newRow("240 s") << qint64(240) << QStringLiteral("5 Minuten");
    QTest::newRow("0 s") << qint64(0) << QStringLiteral("0 Sekunden");
    QTest::newRow("file grew") << qint64(-50) << QStringLiteral("0 Sekunden");
}

void TestTransfer::remaining() {
    QFETCH(qint64, secondsLeft);
    QFETCH(QString, text);
    const qint64 sent = 1'000'000;
    QCOMPARE(remainingText(sent + secondsLeft * 1024, sent, 1.0), text);
}

void TestTransfer::speed() {
    QCOMPARE(uploadSpeed(1024 * 356, 1.0), 356.0);
    QCOMPARE(uploadSpeed(5000, 0.0), 0.0);
    QCOMPARE(speedText(uploadSpeed(5000, 0.0)), QStringLiteral("0 KB/s"));
    QCOMPARE(remainingText(10000, 5000, uploadSpeed(5000, 0.0)), QStringLiteral("unbekannt"));
    QCOMPARE(speedText(355.5), QStringLiteral("356 KB/s"));
    QCOMPARE(speedText(1234567.4), QStringLiteral("1234567 KB/s"));
    // More than a day: the full elapsed time divides.
    QCOMPARE(speedText(uploadSpeed(qint64(90000) * 1024 * 2, 90000.0)), QStringLiteral("2 KB/s"));
}

void TestTransfer::barScale_data() {
    QTest::addColumn<qint64>("maximum");
    QTest::newRow("small") << qint64(1000);
    QTest::newRow("2 GiB - 1") << qint64(0x7FFFFFFF);
    QTest::newRow("2 GiB") << qint64(0x80000000);
    QTest::newRow("5 GiB") << (qint64(5) << 30);
    QTest::newRow("1 TiB + 3") << (qint64(1) << 40) + 3;
}

void TestTransfer::barScale() {
    QFETCH(qint64, maximum);
    const int shift = barShift(maximum);
    QVERIFY(barValue(maximum, shift) > 0);
    QVERIFY(qint64(barValue(maximum, shift)) <= 0x7FFFFFFF);
    QCOMPARE(shift == 0, maximum <= 0x7FFFFFFF);
    // Halfway stays halfway.
    const double half = double(barValue(maximum / 2, shift)) / barValue(maximum, shift);
    QVERIFY(qAbs(half - 0.5) < 0.01);
}

// What is written is read back field by field; a second save replaces the first whole, and
// nothing of the writing stays behind.
void TestTransfer::recordRoundTrip() {
    QTemporaryDir dir;
    TransferStore store(dir.filePath(QStringLiteral("Übertragung")));
    TransferRecord none;
    QCOMPARE(store.load(none), TransferStore::Loaded::None);
    TransferRecord r = sampleRecord(QStringLiteral("C:\\Temp\\daten.zip"));
    store.save(r);
    r.size = 17;
    r.archive = true;
    store.save(r);
    TransferRecord back;
    QCOMPARE(store.load(back), TransferStore::Loaded::Ok);
    QCOMPARE(back.host, r.host);
    QCOMPARE(back.port, r.port);
    QCOMPARE(back.user, r.user);
    QCOMPARE(back.folder, r.folder);
    QCOMPARE(back.baseName, r.baseName);
    QCOMPARE(back.report, r.report);
    QCOMPARE(back.shownPath, r.shownPath);
    QCOMPARE(back.size, qint64(17));
    QCOMPARE(back.modifiedMs, r.modifiedMs);
    QCOMPARE(back.md5, r.md5);
    QVERIFY(back.archive);
    QCOMPARE(back.started, r.started);
    QCOMPARE(back.timestamp, r.timestamp);
    QCOMPARE(back.customerNumber, r.customerNumber);
    QCOMPARE(back.customerName, r.customerName);
    QCOMPARE(back.message, r.message);
    QCOMPARE(QDir(store.folder()).entryList(QDir::Files), QStringList{QStringLiteral("Übertragung.json")});
}

void TestTransfer::unreadableRecord_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("problem");
    QTest::newRow("cut short") << QStringLiteral("cut") << QStringLiteral("unvollständig oder beschädigt");
    QTest::newRow("empty") << QStringLiteral("empty") << QStringLiteral("unvollständig oder beschädigt");
    QTest::newRow("folder changed by hand") << QStringLiteral("edit") << QStringLiteral("verändert");
    QTest::newRow("check removed") << QStringLiteral("uncheck") << QStringLiteral("verändert");
    QTest::newRow("other form") << QStringLiteral("format") << QStringLiteral("unbekannte Form");
    QTest::newRow("not a record") << QStringLiteral("array")
                                  << QStringLiteral("unvollständig oder beschädigt");
    QTest::newRow("too large") << QStringLiteral("huge") << QStringLiteral("zu groß");
}

// A record that is not as this program wrote it is never followed: it is told apart, with a
// reason, and set aside so that the next start is not asked about it again.
void TestTransfer::unreadableRecord() {
    QFETCH(QString, change);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    TransferStore store(dir.path());
    store.save(sampleRecord(QStringLiteral("/tmp/daten.zip")));
    const QString path = dir.filePath(QStringLiteral("Übertragung.json"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    f.close();
    if (change == QStringLiteral("cut"))
        bytes.truncate(bytes.size() / 2);
    else if (change == QStringLiteral("empty"))
        bytes.clear();
    else if (change == QStringLiteral("edit"))
        bytes.replace("2014-04-08 1234", "../../etc 1234");
    else if (change == QStringLiteral("uncheck"))
        bytes.replace("\"check\"", "\"chek\"");
    else if (change == QStringLiteral("format"))
        bytes.replace("\"format\": 1", "\"format\": 2");
    else if (change == QStringLiteral("array"))
        bytes = "[1, 2, 3]";
    else if (change == QStringLiteral("huge"))
        bytes.append(QByteArray(1024 * 1024, ' '));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();

    TransferRecord r;
    QString why;
    QCOMPARE(store.load(r, &why), TransferStore::Loaded::Unreadable);
    QVERIFY2(why.contains(problem), qPrintable(why));
    QVERIFY(r.folder.isEmpty());
    const QString aside = store.setAside();
    QVERIFY(QFile::exists(aside));
    QCOMPARE(store.load(r), TransferStore::Loaded::None);
}

// The archive a record keeps moves out of the temporary folder; dropping the record removes
// it, and never a file outside the record's folder, whatever the record names.
void TestTransfer::keptArchive() {
    QTemporaryDir temp;
    QTemporaryDir data;
    TransferStore store(data.filePath(QStringLiteral("Übertragung")));
    const QString made = temp.filePath(QStringLiteral("Orvan2000-140322.zip"));
    QFile f(made);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("PK archive");
    f.close();
    const QString kept = store.keepArchive(made);
    QVERIFY(!QFile::exists(made));
    QCOMPARE(QFileInfo(kept).absolutePath(), QFileInfo(store.folder()).absoluteFilePath());
    QFile k(kept);
    QVERIFY(k.open(QIODevice::ReadOnly));
    QCOMPARE(k.readAll(), QByteArray("PK archive"));
    k.close();
    TransferRecord r = sampleRecord(kept);
    r.archive = true;
    store.save(r);
    store.drop(r);
    QVERIFY(!QFile::exists(kept));
    QVERIFY(!store.exists());

    // A record that names a file elsewhere as its archive leaves that file alone.
    const QString customers = temp.filePath(QStringLiteral("eigene.zip"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("the customer's");
    f.close();
    QVERIFY(QFile::rename(made, customers));
    r.shownPath = customers;
    store.save(r);
    store.drop(r);
    QVERIFY(QFile::exists(customers));
    QVERIFY(!store.exists());
}

// Two copies of the program: the lock of the one that works on the record keeps the other off
// until it lets go.
void TestTransfer::oneProgramAtATime() {
    QTemporaryDir dir;
    TransferStore first(dir.path());
    TransferStore second(dir.path());
    QVERIFY(first.lock());
    QVERIFY(first.lock()); // taken already
    QVERIFY(!second.lock());
    QVERIFY(!second.locked());
    first.unlock();
    QVERIFY(second.lock());
    QVERIFY(!first.lock());
}

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
