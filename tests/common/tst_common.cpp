// Text helpers, date patterns, settings and file facts.
#include "common/Clock.h"
#include "common/DateFormat.h"
#include "common/FileFacts.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "support/HostTool.h"
#include "support/RecordingHooks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <array>

using namespace qm;

namespace {

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// MD5 computed by Python's hashlib, an implementation independent of ours.
QString pythonMd5(const QString& path) {
    const test::ToolResult r = test::runHostTool(
        QStringLiteral(QM_PYTHON3),
        {QStringLiteral("-c"),
         QStringLiteral("import hashlib,sys; print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest())"),
         test::hostPath(path)},
        60000);
    return r.exitCode == 0 ? QString::fromLatin1(r.out).trimmed().toUpper() : QString();
}

} // namespace

class TestCommon : public QObject {
    Q_OBJECT
private slots:
    void trimText_data();
    void trimText();
    void textAfterAndNames_data();
    void textAfterAndNames();
    void replaceAllRemovesEveryBlank();
    void dateFormat_data();
    void dateFormat();
    void settingsParse();
    void settingsProblems();
    void settingsPathsInSystemSpelling();
    void settingsTooLong_data();
    void settingsTooLong();
    void sizeLabels_data();
    void sizeLabels();
    void megabytes_data();
    void megabytes();
    void dateLabelIsDosTime();
    void dateLabelOfVanishedFile();
    void md5KnownDigests_data();
    void md5KnownDigests();
    void md5OfLargeFileLetsWindowRun();
    void md5OfUnopenableFile();
    void md5ReadErrorIsRaised();
    void md5OfRememberedFile_data();
    void md5OfRememberedFile();
    void md5StopsWhenWindowCloses();
};

void TestCommon::trimText_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("blanks") << QStringLiteral("  abc  ") << QStringLiteral("abc");
    QTest::newRow("controls") << QStringLiteral("\t\r\n\x01"
                                                "abc\x1f\x00")
                              << QStringLiteral("abc");
    QTest::newRow("inner kept") << QStringLiteral(" 12 34 ") << QStringLiteral("12 34");
    QTest::newRow("nbsp kept") << QStringLiteral("\u00A0x\u00A0") << QStringLiteral("\u00A0x\u00A0");
    QTest::newRow("only blanks") << QStringLiteral(" \t ") << QString();
}

void TestCommon::trimText() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(qm::trimText(in), out);
}

void TestCommon::textAfterAndNames_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("relpath") << QStringLiteral("D:\\Daten\\Belege\\2013\\Jan.pdf")
                             << QStringLiteral("d:\\daten\\belege") << QStringLiteral("\\2013\\Jan.pdf")
                             << QStringLiteral("Jan.pdf") << QStringLiteral("Jan.pdf");
    QTest::newRow("absent") << QStringLiteral("C:\\x") << QStringLiteral("Y:") << QString()
                            << QStringLiteral("x") << QStringLiteral("x");
    QTest::newRow("first occurrence")
        << QStringLiteral("a-b-c") << QStringLiteral("-") << QStringLiteral("b-c") << QStringLiteral("a-b-c")
        << QStringLiteral("a-b-c");
    QTest::newRow("drive only") << QStringLiteral("C:daten.zip") << QStringLiteral("c:")
                                << QStringLiteral("daten.zip") << QStringLiteral("C:daten.zip")
                                << QStringLiteral("daten.zip");
    QTest::newRow("posix path") << QStringLiteral("/home/k/daten.zip") << QStringLiteral("/k/")
                                << QStringLiteral("daten.zip") << QStringLiteral("/home/k/daten.zip")
                                << QStringLiteral("daten.zip");
    QTest::newRow("trailing backslash") << QStringLiteral("C:\\ORVAN2000\\") << QStringLiteral("\\")
                                        << QStringLiteral("ORVAN2000\\") << QString() << QString();
}

void TestCommon::textAfterAndNames() {
    QFETCH(QString, text);
    QFETCH(QString, what);
    QFETCH(QString, after);
    QFETCH(QString, base);
    QFETCH(QString, fileName);
    QCOMPARE(qm::textAfter(text, what), after);
    QCOMPARE(qm::baseName(text), base);
    QCOMPARE(qm::fileNameOf(text), fileName);
}

void TestCommon::replaceAllRemovesEveryBlank() {
    QCOMPARE(qm::replaceAll(QStringLiteral(" 12 34 "), QStringLiteral(" "), QString()),
             QStringLiteral("1234"));
    QCOMPARE(qm::replaceAll(QStringLiteral("abc"), QString(), QStringLiteral("x")), QStringLiteral("abc"));
    QCOMPARE(qm::asciiUpper(QStringLiteral("v_kdnnr äö")), QStringLiteral("V_KDNNR äö"));
}

void TestCommon::dateFormat_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("expected");
    QTest::newRow("status") << QStringLiteral("HH:NN:SS ") << QStringLiteral("09:05:01 ");
    QTest::newRow("minutes after hour") << QStringLiteral("HH:MM:SS") << QStringLiteral("09:05:01");
    QTest::newRow("month elsewhere") << QStringLiteral("yyyy-mm-dd") << QStringLiteral("2014-04-08");
    QTest::newRow("timestamp") << QStringLiteral("hh-nn-ss") << QStringLiteral("09-05-01");
    QTest::newRow("archive") << QStringLiteral("HHNNSS") << QStringLiteral("090501");
    QTest::newRow("end time") << QStringLiteral("hh:nn:ss ") << QStringLiteral("09:05:01 ");
    QTest::newRow("file date") << QStringLiteral("ddd, dd.mm.yyyy - hh:nn:ss")
                               << QLocale().dayName(2, QLocale::ShortFormat) +
                                      QStringLiteral(", 08.04.2014 - 09:05:01");
}

void TestCommon::dateFormat() {
    QFETCH(QString, pattern);
    QFETCH(QString, expected);
    const QDateTime when(QDate(2014, 4, 8), QTime(9, 5, 1)); // a Tuesday
    QCOMPARE(qm::formatDateTime(pattern, when), expected);
}

void TestCommon::settingsParse() {
    const Settings s =
        parseSettings("; comment\n"
                      "[ftp]\nhost = ftp.example.net\nuser=kunde\npassword=ge;heim ; the secret\n"
                      "stall_timeout=30 ; seconds\nmax_rate=80\n"
                      "[SMTP]\nHost=mail.example.net\nport=2525\nfrom=a@example.net\n"
                      "to=b@example.net\nca_file=/etc/ca.pem\n"
                      "[support]\nphone=0123 / 456789\n"
                      "[other]\nhost=ignored\n");
    QCOMPARE(s.ftp.host, QStringLiteral("ftp.example.net"));
    QCOMPARE(s.ftp.port, 21);
    QCOMPARE(s.ftp.user, QStringLiteral("kunde"));
    QCOMPARE(s.ftp.password, QStringLiteral("ge;heim"));
    QCOMPARE(s.ftp.stallTimeoutSeconds, 30);
    QCOMPARE(s.ftp.maxRateKiB, 80);
    QCOMPARE(s.smtp.host, QStringLiteral("mail.example.net"));
    QCOMPARE(s.smtp.port, 2525);
    QCOMPARE(s.smtp.caFile, QDir::toNativeSeparators(QStringLiteral("/etc/ca.pem"))); // named in messages
    QCOMPARE(s.supportPhone, QStringLiteral("0123 / 456789"));
    QVERIFY(s.problems.isEmpty());
    QVERIFY(s.ftpProblem().isEmpty());
    QVERIFY(s.smtpProblem().isEmpty());
}

void TestCommon::settingsProblems() {
    const Settings empty = parseSettings("");
    QCOMPARE(empty.smtp.port, 587);
    QCOMPARE(empty.ftp.stallTimeoutSeconds, 120);
    QCOMPARE(empty.ftp.maxRateKiB, 0);
    QVERIFY(empty.ftpProblem().contains(QStringLiteral("kein FTP-Server")));
    QVERIFY(empty.smtpProblem().contains(QStringLiteral("kein SMTP-Server")));

    const Settings bad = parseSettings("[ftp]\nhost=h\nport=99999\n[smtp]\nhost=m\nport=abc\n");
    QCOMPARE(bad.ftp.port, 21);
    QVERIFY(bad.ftpProblem().contains(QStringLiteral("99999")));
    QVERIFY(bad.smtpProblem().contains(QStringLiteral("from und to")));
    QCOMPARE(bad.problems.size(), 2);

    // The cap: KiB a second, never negative, never words.
    for (const QByteArray& value :
         {QByteArrayLiteral("-5"), QByteArrayLiteral("viel"), QByteArrayLiteral("1,5")}) {
        const Settings cap = parseSettings("[ftp]\nhost=h\nmax_rate=" + value + '\n');
        QCOMPARE(cap.ftp.maxRateKiB, 0);
        QVERIFY2(cap.ftpProblem().contains(QStringLiteral("\"") + QString::fromLatin1(value) +
                                           QStringLiteral("\" für ftp/max_rate ist ungültig")),
                 qPrintable(cap.ftpProblem()));
    }
}

// The paths the settings messages name are spelled as the system spells them: a
// Windows user reads "C:\Users\...\QuelmarkUpload.ini", not Qt's "C:/Users/...".
void TestCommon::settingsPathsInSystemSpelling() {
    const QString given = QDir::tempPath() + QStringLiteral("/Einstellungen/QuelmarkUpload.ini");
    const QString systems = QDir::toNativeSeparators(given);
#ifdef Q_OS_WIN
    QVERIFY(systems.contains(u'\\') && !systems.contains(u'/'));
#else
    QCOMPARE(systems, given);
#endif
    const struct Unset {
        ~Unset() { qunsetenv("QUELMARK_UPLOAD_CONFIG"); }
    } unset;
    qputenv("QUELMARK_UPLOAD_CONFIG", given.toUtf8());
    QCOMPARE(settingsFilePath(), systems);
    const QString named = QStringLiteral("Einstellungsdatei \"") + systems + u'"';
    QVERIFY(parseSettings("").ftpProblem().contains(named));
    QVERIFY(parseSettings("[ftp]\nhost=h\n").smtpProblem().contains(named));

    qunsetenv("QUELMARK_UPLOAD_CONFIG");
    const QString own = settingsFilePath(); // the user's configuration folder
    QVERIFY2(own.endsWith(QDir::separator() + QStringLiteral("QuelmarkUpload.ini")), qPrintable(own));
    QCOMPARE(own, QDir::toNativeSeparators(own));

    const Settings withCa =
        parseSettings("[ftp]\nca_file=" + given.toUtf8() + "\n[smtp]\nca_file=" + given.toUtf8() + "\n");
    QCOMPARE(withCa.ftp.caFile, systems);
    QCOMPARE(withCa.smtp.caFile, systems);
}

// A value longer than any real one is refused with the settings message of its
// connection, before it connects, and the message never repeats the value.
void TestCommon::settingsTooLong_data() {
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("limit"); // 0: accepted
    QTest::addColumn<bool>("ftp");  // reported by ftpProblem, else by smtpProblem
    const auto row = [](const char* tag, const char* section, const char* key, int length, int limit,
                        bool ftp) {
        QTest::newRow(tag) << QString::fromLatin1(section) << QString::fromLatin1(key) << length << limit
                           << ftp;
    };
    const int mb = 1 << 20;
    row("1 MB FTP password", "ftp", "password", mb, 256, true);
    row("1 MB SMTP password", "smtp", "password", mb, 256, false);
    row("longest FTP password", "ftp", "password", 256, 0, true);
    row("FTP password one too long", "ftp", "password", 257, 256, true);
    row("host name of 253", "ftp", "host", 253, 0, true);
    row("host name of 254", "smtp", "host", 254, 253, false);
    row("1 MB port", "ftp", "port", mb, 20, true);
    row("1 MB TLS mode", "ftp", "tls", mb, 20, true);
    row("1 MB FTP CA file", "ftp", "ca_file", mb, 4096, true);
    row("1 MB user", "smtp", "user", mb, 256, false);
    row("1 MB recipient", "smtp", "to", mb, 254, false);
    row("1 MB CA file", "smtp", "ca_file", mb, 4096, false);
    row("1 MB telephone number", "support", "phone", mb, 64, false);
    row("1 MB key the program does not know", "ftp", "extra", mb, 4096, true);
}

void TestCommon::settingsTooLong() {
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(int, length);
    QFETCH(int, limit);
    QFETCH(bool, ftp);
    // Digits, so that a port of the right length is valid; '7' stands out in a message.
    const QByteArray value(length, '7');
    // Complete settings but for the key under test, which comes alone.
    QByteArray ini;
    const QList<std::array<const char*, 3>> base{{"ftp", "host", "ftp.example.net"},
                                                 {"smtp", "host", "mail.example.net"},
                                                 {"smtp", "from", "a@example.net"},
                                                 {"smtp", "to", "b@example.net"}};
    for (const auto& [sec, k, v] : base) {
        if (section != QLatin1String(sec) || key != QLatin1String(k))
            ini += QByteArray("[") + sec + "]\n" + k + "=" + v + "\n";
    }
    ini += "[" + section.toLatin1() + "]\n" + key.toLatin1() + "=" + value + " ; comment\n";
    const Settings s = parseSettings(ini);
    const QString problem = ftp ? s.ftpProblem() : s.smtpProblem();
    QCOMPARE(ftp ? s.smtpProblem() : s.ftpProblem(), QString());
    if (limit == 0) {
        QCOMPARE(problem, QString());
        QVERIFY(s.problems.isEmpty());
        return;
    }
    // Named as too long, also where a missing value would be named otherwise.
    QCOMPARE(problem, QStringLiteral("Der Wert für %1/%2 ist zu lang (erlaubt sind höchstens %3 Zeichen).")
                          .arg(section, key)
                          .arg(limit));
    QCOMPARE(s.problems.size(), 1);
    // Nothing of the refused value is kept.
    for (const QString& v : {s.ftp.host, s.ftp.password, s.smtp.host, s.smtp.password, s.smtp.user, s.smtp.to,
                             s.smtp.caFile, s.ftp.caFile, s.supportPhone})
        QVERIFY(!v.contains(QStringLiteral("7777")));
    QCOMPARE(s.ftp.port, 21);
}

void TestCommon::sizeLabels_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("label");
    QTest::newRow("1023 bytes") << qint64(1023) << QStringLiteral("0 KB");
    QTest::newRow("2048 bytes") << qint64(2048) << QStringLiteral("2 KB");
    QTest::newRow("5 GiB sparse") << (qint64(5) << 30) << QStringLiteral("5242880 KB");
}

void TestCommon::sizeLabels() {
    QFETCH(qint64, size);
    QFETCH(QString, label);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QVERIFY(f.resize(size)); // sparse: no blocks written
    f.close();
    QCOMPARE(GetFileSize(path), size);
    QCOMPARE(sizeLabel(GetFileSize(path)), label);
}

void TestCommon::megabytes_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << qint64(0) << QStringLiteral("0 KB");
    QTest::newRow("one byte") << qint64(1) << QStringLiteral("1 KB");
    QTest::newRow("just under a tenth of a MB") << qint64(100 * 1024 - 1) << QStringLiteral("100 KB");
    QTest::newRow("a tenth of a MB") << qint64(100 * 1024) << QStringLiteral("0,1 MB");
    QTest::newRow("an archive") << qint64(134637158) << QStringLiteral("128,4 MB");
    QTest::newRow("thousands") << (qint64(3) << 30) << QStringLiteral("3.072,0 MB");
}

void TestCommon::megabytes() {
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(megabytesText(size), text);
}

void TestCommon::dateLabelIsDosTime() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("d.txt"));
    writeFile(path, "x");
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    const QDateTime odd(QDate(2014, 4, 8), QTime(14, 3, 23, 700));
    QVERIFY(f.setFileTime(odd, QFileDevice::FileModificationTime));
    f.close();
    // DOS file dates have two-second steps: 23.7 s reads as 22 s.
    QCOMPARE(fileDateLabel(path),
             QLocale().dayName(2, QLocale::ShortFormat) + QStringLiteral(", 08.04.2014 - 14:03:22"));
}

void TestCommon::dateLabelOfVanishedFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gone.txt"));
    QCOMPARE(GetFileSize(path), qint64(0));
    QCOMPARE(fileDateLabel(path), QStringLiteral("-"));
}

void TestCommon::md5KnownDigests_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("D41D8CD98F00B204E9800998ECF8427E");
    QTest::newRow("abc") << QByteArray("abc") << QStringLiteral("900150983CD24FB0D6963F7D28E17F72");
}

void TestCommon::md5KnownDigests() {
    QFETCH(QByteArray, content);
    QFETCH(QString, digest);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("m"));
    writeFile(path, content);
    test::RecordingHooks hooks;
    QCOMPARE(MD5FromFile(path, hooks), digest);
    QVERIFY(hooks.messages.isEmpty());
}

void TestCommon::md5OfLargeFileLetsWindowRun() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big"));
    // Several blocks plus an odd tail, with content that differs per block.
    QByteArray data;
    for (int i = 0; data.size() < (9 << 20) + 12345; ++i)
        data += QByteArray::number(i) + ' ';
    writeFile(path, data);
    test::RecordingHooks hooks;
    QCOMPARE(MD5FromFile(path, hooks), pythonMd5(path));
    QVERIFY(hooks.pumps >= 2);
}

void TestCommon::md5OfUnopenableFile() {
    QTemporaryDir dir;
    test::RecordingHooks hooks;
    QCOMPARE(MD5FromFile(dir.filePath(QStringLiteral("missing")), hooks), QString());
    QCOMPARE(hooks.messages.size(), 1);
    QCOMPARE(hooks.messages[0].caption, QStringLiteral("Fehler"));
    QCOMPARE(hooks.messages[0].text, QStringLiteral("Unable to open file"));
    QCOMPARE(hooks.messages[0].icon, MsgIcon::Error);
    QCOMPARE(hooks.messages[0].buttons, MsgButtons::Ok);
}

void TestCommon::md5ReadErrorIsRaised() {
#ifdef Q_OS_LINUX
    // Opens, but reading at offset 0 fails (nothing is mapped there).
    test::RecordingHooks hooks;
    QVERIFY_THROWS_EXCEPTION(Error, MD5FromFile(QStringLiteral("/proc/self/mem"), hooks));
    QVERIFY(hooks.messages.isEmpty());
#else
    QSKIP("needs a file that opens but cannot be read");
#endif
}

void TestCommon::md5OfRememberedFile_data() {
    QTest::addColumn<int>("change"); // 0 none, 1 other time, 2 other size
    QTest::newRow("unchanged: not read again") << 0;
    QTest::newRow("other modification time") << 1;
    QTest::newRow("other size") << 2;
}

void TestCommon::md5OfRememberedFile() {
    QFETCH(int, change);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("archiv.zip"));
    writeFile(path, "PK-Inhalt");
    const QString remembered = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    rememberMD5(path, remembered);
    if (change != 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const QDateTime modified = f.fileTime(QFileDevice::FileModificationTime);
        if (change == 2)
            f.write("PK-Inhalt+");
        else
            QVERIFY(f.setFileTime(modified.addSecs(-60), QFileDevice::FileModificationTime));
    }
    test::RecordingHooks hooks;
    // A fake digest shows that the file was not read.
    QCOMPARE(MD5FromFile(path, hooks), change == 0 ? remembered : pythonMd5(path));
}

namespace {
struct ClosingHooks : test::RecordingHooks {
    bool stopRequested() const override { return pumps >= 1; }
};
} // namespace

void TestCommon::md5StopsWhenWindowCloses() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gross"));
    writeFile(path, QByteArray(64 << 20, 'x'));
    ClosingHooks hooks;
    QVERIFY_THROWS_EXCEPTION(Cancelled, MD5FromFile(path, hooks));
}

QTEST_GUILESS_MAIN(TestCommon)
#include "tst_common.moc"
