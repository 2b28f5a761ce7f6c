// Platform layer as built here: the shared formatting and mapping code, and the stand-ins for
// the Windows facilities (taskbar, computer name, code page, drive letters through Wine's prefix).
#include "platform/AnsiCodePage.h"
#include "platform/NativeFiles.h"
#include "platform/ProductWindow.h"
#include "platform/SystemInfo.h"
#include "platform/Taskbar.h"
#include "platform/WinPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm::platform;

namespace {

// Sets or unsets an environment variable for one test and puts the old value back.
class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<QByteArray> value)
        : name_(name), old_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        set(value);
    }
    ~EnvOverride() { set(old_); }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    void set(const std::optional<QByteArray>& value) {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }
    const char* name_;
    std::optional<QByteArray> old_;
};

void writeFile(const QString& path) {
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

std::wstring wide(const QString& s) {
    return s.toStdWString();
}

WindowHandle someWindow() {
    static int fake = 0;
    return &fake;
}

} // namespace

class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void taskbarFlagForState_data();
    void taskbarFlagForState();
    void taskbarCallsAreFalseHere_data();
    void taskbarCallsAreFalseHere();
    void formatOsDescription_data();
    void formatOsDescription();
    void windowsVersionName_data();
    void windowsVersionName();
    void currentOsVersionHasReportForm();
    void toAnsiCodePage_data();
    void toAnsiCodePage();
    void toAnsiCodePageSurrogatePair();
    void computerName();
    void envVarValue_data();
    void envVarValue();
    void productWindowNotFoundHere();
    void resolveWindowsPath_data();
    void resolveWindowsPath();
    void resolveWindowsPathDefaultPrefix();
    void readableName_data();
    void readableName();
    void openNativeFileOnlyOpensFiles();
    void nativeKinds();
};

void TestPlatform::taskbarFlagForState_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("flag");
    QTest::newRow("0 no progress") << 0 << 0;
    QTest::newRow("1 indeterminate") << 1 << 1;
    QTest::newRow("2 normal") << 2 << 2;
    QTest::newRow("3 error") << 3 << 4;
    QTest::newRow("4 paused") << 4 << 8;
    QTest::newRow("5 unknown") << 5 << 0;
    QTest::newRow("255 unknown") << 255 << 0;
}

void TestPlatform::taskbarFlagForState() {
    QFETCH(int, state);
    QFETCH(int, flag);
    QCOMPARE(TaskbarFlagForState(static_cast<std::uint8_t>(state)), flag);
}

void TestPlatform::taskbarCallsAreFalseHere_data() {
    QTest::addColumn<bool>("init");
    QTest::newRow("without TaskbarInit") << false;
    QTest::newRow("after TaskbarInit") << true;
}

void TestPlatform::taskbarCallsAreFalseHere() {
    QFETCH(bool, init);
    TaskbarSetWindowProvider(someWindow);
    if (init)
        QVERIFY(!TaskbarInit());
    QVERIFY(!TaskbarAvailable());
    QVERIFY(!TaskbarSetState(2));
    QVERIFY(!TaskbarSetState(3));
    QVERIFY(!TaskbarSetValue(50, 100));
    TaskbarRelease();
    QVERIFY(!TaskbarAvailable());
    TaskbarSetWindowProvider(nullptr);
}

void TestPlatform::formatOsDescription_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("major");
    QTest::addColumn<uint>("minor");
    QTest::addColumn<uint>("build");
    QTest::addColumn<uint>("servicePack");
    QTest::addColumn<bool>("is64Bit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("service pack, 64 bit")
        << QStringLiteral("Windows 7") << 6u << 1u << 7601u << 1u << true
        << QStringLiteral("Windows 7 Service Pack 1 (Version 6.1, Build 7601, 64-Bit-Edition)");
    QTest::newRow("service pack, 32 bit")
        << QStringLiteral("Windows XP") << 5u << 1u << 2600u << 3u << false
        << QStringLiteral("Windows XP Service Pack 3 (Version 5.1, Build 2600, 32-Bit-Edition)");
    QTest::newRow("no service pack, 64 bit")
        << QStringLiteral("Windows 11") << 10u << 0u << 22631u << 0u << true
        << QStringLiteral("Windows 11 (Version 10.0, Build 22631, 64-Bit-Edition)");
    QTest::newRow("no service pack, 32 bit")
        << QStringLiteral("Windows 8") << 6u << 2u << 9200u << 0u << false
        << QStringLiteral("Windows 8 (Version 6.2, Build 9200, 32-Bit-Edition)");
    QTest::newRow("other system, non-ASCII name")
        << QStringLiteral("Syst\u00E8me") << 6u << 12u << 0u << 0u << true
        << QStringLiteral("Syst\u00E8me (Version 6.12, Build 0, 64-Bit-Edition)");
}

void TestPlatform::formatOsDescription() {
    QFETCH(QString, name);
    QFETCH(uint, major);
    QFETCH(uint, minor);
    QFETCH(uint, build);
    QFETCH(uint, servicePack);
    QFETCH(bool, is64Bit);
    QFETCH(QString, expected);
    OsVersion v;
    v.name = wide(name);
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.servicePack = servicePack;
    v.is64Bit = is64Bit;
    QCOMPARE(QString::fromStdWString(FormatOsDescription(v)), expected);
}

void TestPlatform::windowsVersionName_data() {
    QTest::addColumn<uint>("major");
    QTest::addColumn<uint>("minor");
    QTest::addColumn<uint>("build");
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("r2");
    QTest::addColumn<QString>("name");
    auto row = [](const char* tag, uint major, uint minor, uint build, bool server, bool r2,
                  const char* name) {
        QTest::newRow(tag) << major << minor << build << server << r2 << QString::fromUtf8(name);
    };
    row("2000", 5, 0, 2195, false, false, "Windows 2000");
    row("XP", 5, 1, 2600, false, false, "Windows XP");
    row("XP x64 (5.2 workstation)", 5, 2, 3790, false, false, "Windows XP");
    row("Server 2003", 5, 2, 3790, true, false, "Windows Server 2003");
    row("Server 2003 R2", 5, 2, 3790, true, true, "Windows Server 2003 R2");
    row("Vista", 6, 0, 6002, false, false, "Windows Vista");
    row("Server 2008", 6, 0, 6002, true, false, "Windows Server 2008");
    row("7", 6, 1, 7601, false, false, "Windows 7");
    row("Server 2008 R2", 6, 1, 7601, true, false, "Windows Server 2008 R2");
    row("8", 6, 2, 9200, false, false, "Windows 8");
    row("Server 2012", 6, 2, 9200, true, false, "Windows Server 2012");
    row("8.1", 6, 3, 9600, false, false, "Windows 8.1");
    row("Server 2012 R2", 6, 3, 9600, true, false, "Windows Server 2012 R2");
    row("10 first", 10, 0, 10240, false, false, "Windows 10");
    row("10 last", 10, 0, 19045, false, false, "Windows 10");
    row("11 first", 10, 0, 22000, false, false, "Windows 11");
    row("11 24H2", 10, 0, 26100, false, false, "Windows 11");
    row("Server 2016", 10, 0, 14393, true, false, "Windows Server 2016");
    row("Server 2019", 10, 0, 17763, true, false, "Windows Server 2019");
    row("Server 2022", 10, 0, 20348, true, false, "Windows Server 2022");
    row("Server 2025", 10, 0, 26100, true, false, "Windows Server 2025");
    row("NT 4", 4, 0, 1381, false, false, "Windows");
    row("unknown 6.4", 6, 4, 9841, false, false, "Windows");
    row("unknown 11.0", 11, 0, 30000, false, false, "Windows");
    row("all zero", 0, 0, 0, false, false, "Windows");
}

void TestPlatform::windowsVersionName() {
    QFETCH(uint, major);
    QFETCH(uint, minor);
    QFETCH(uint, build);
    QFETCH(bool, server);
    QFETCH(bool, r2);
    QFETCH(QString, name);
    QCOMPARE(QString::fromStdWString(WindowsVersionName(major, minor, build, server, r2)), name);
}

void TestPlatform::currentOsVersionHasReportForm() {
    const OsVersion v = CurrentOsVersion();
    QVERIFY(!v.name.empty());
    const QString text = QString::fromStdWString(OsDescription());
    const QString tail =
        QStringLiteral(" (Version %1.%2, Build %3, %4)")
            .arg(v.major)
            .arg(v.minor)
            .arg(v.build)
            .arg(sizeof(void*) == 8 ? QStringLiteral("64-Bit-Edition") : QStringLiteral("32-Bit-Edition"));
    QVERIFY2(text.endsWith(tail), qPrintable(text));
    QVERIFY2(text.startsWith(QString::fromStdWString(v.name)), qPrintable(text));
}

void TestPlatform::toAnsiCodePage_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ASCII with report line break")
        << QStringLiteral("Kundennummer: 1234\n\r") << QByteArray("Kundennummer: 1234\n\r");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("sharp s") << QStringLiteral("Gru\u00DF") << QByteArray("Gru\xDF");
    QTest::newRow("umlauts") << QStringLiteral("\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC")
                             << QByteArray("\xC4\xD6\xDC\xE4\xF6\xFC");
    QTest::newRow("euro") << QStringLiteral("5 \u20AC") << QByteArray("5 \x80");
    QTest::newRow("typographic quotes and dash")
        << QStringLiteral("\u201EHallo\u201C \u2013") << QByteArray("\x84Hallo\x93 \x96");
    QTest::newRow("CJK") << QStringLiteral("a\u4E2Db") << QByteArray("a?b");
    QTest::newRow("Latin Extended-A") << QStringLiteral("\u0100") << QByteArray("?");
    QTest::newRow("emoji is one character") << QString::fromUtf8("x\xF0\x9F\x98\x80y") << QByteArray("x?y");
}

void TestPlatform::toAnsiCodePage() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    const std::string out = ToAnsiCodePage(wide(text));
    QCOMPARE(QByteArray(out.data(), static_cast<qsizetype>(out.size())), bytes);
}

void TestPlatform::toAnsiCodePageSurrogatePair() {
    // A wide string filled from UTF-16 data holds the emoji as two units.
    const std::wstring text = {L'x', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), L'y'};
    QCOMPARE(ToAnsiCodePage(text), std::string("x?y"));
}

void TestPlatform::computerName() {
    const QString name = QString::fromStdWString(GetComputerNameText());
    QVERIFY(!name.isEmpty());
    QVERIFY2(name.size() <= 15, qPrintable(name));
    QVERIFY2(QSysInfo::machineHostName().startsWith(name), qPrintable(name));
}

void TestPlatform::envVarValue_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unset") << false << QByteArray() << QString();
    QTest::newRow("empty") << true << QByteArray("") << QString();
    QTest::newRow("ASCII path") << true << QByteArray("/tmp/quelmark") << QStringLiteral("/tmp/quelmark");
    QTest::newRow("UTF-8") << true
                           << QByteArray("Gr\xC3\xBC\xC3\x9F"
                                         "e \xE4\xB8\xAD \xF0\x9F\x98\x80")
                           << QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                "e \xE4\xB8\xAD \xF0\x9F\x98\x80");
}

void TestPlatform::envVarValue() {
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    const EnvOverride env("QM_PLATFORM_TEST_VAR", set ? std::optional(value) : std::nullopt);
    QCOMPARE(QString::fromStdWString(GetEnvVarValue(L"QM_PLATFORM_TEST_VAR")), expected);
}

void TestPlatform::productWindowNotFoundHere() {
    QVERIFY(!FindTopLevelWindow(kProductWindowClass, kProductWindowTitles[0]));
    QVERIFY(!FindProductWindow());
}

void TestPlatform::resolveWindowsPath_data() {
    QTest::addColumn<QString>("path");
    // Relative to the prefix when it starts with "dosdevices/"; otherwise expected as is.
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("exists");
    QTest::newRow("parameter list, other case") << QStringLiteral("C:\\ORVAN2000\\PARA.DBF")
                                                << QStringLiteral("dosdevices/c:/orvan2000/Para.dbf") << true;
    QTest::newRow("lower-case drive, forward slashes")
        << QStringLiteral("c:/Orvan2000/para.dbf") << QStringLiteral("dosdevices/c:/orvan2000/Para.dbf")
        << true;
    QTest::newRow("doubled separators") << QStringLiteral("C:\\\\ORVAN2000\\\\PARA.DBF")
                                        << QStringLiteral("dosdevices/c:/orvan2000/Para.dbf") << true;
    QTest::newRow("exact case wins over another match")
        << QStringLiteral("C:\\ORVAN2000\\REPORT\\LISTE.RPT")
        << QStringLiteral("dosdevices/c:/orvan2000/report/LISTE.RPT") << true;
    QTest::newRow("other case picks the existing entry")
        << QStringLiteral("C:\\ORVAN2000\\REPORT\\liste.rpt")
        << QStringLiteral("dosdevices/c:/orvan2000/report/liste.rpt") << true;
    QTest::newRow("missing file kept as written")
        << QStringLiteral("C:\\ORVAN2000\\KUNDEN.DBF") << QStringLiteral("dosdevices/c:/orvan2000/KUNDEN.DBF")
        << false;
    QTest::newRow("missing folder and below kept as written")
        << QStringLiteral("C:\\NEU\\Orvan2000\\Para.DBF")
        << QStringLiteral("dosdevices/c:/NEU/Orvan2000/Para.DBF") << false;
    QTest::newRow("folder itself") << QStringLiteral("C:\\ORVAN2000")
                                   << QStringLiteral("dosdevices/c:/orvan2000") << true;
    QTest::newRow("drive root") << QStringLiteral("C:\\") << QStringLiteral("dosdevices/c:") << true;
    QTest::newRow("drive d:") << QStringLiteral("D:\\DATEN\\Kunde.dbf")
                              << QStringLiteral("dosdevices/d:/Daten/KUNDE.DBF") << true;
    QTest::newRow("drive without mapping")
        << QStringLiteral("E:\\Daten\\x.dbf") << QStringLiteral("dosdevices/e:/Daten/x.dbf") << false;
    QTest::newRow("native absolute path") << QStringLiteral("/tmp/x") << QStringLiteral("/tmp/x") << false;
    QTest::newRow("relative path") << QStringLiteral("ORVAN2000\\PARA.DBF")
                                   << QStringLiteral("ORVAN2000\\PARA.DBF") << false;
    QTest::newRow("relative native path")
        << QStringLiteral("daten/para.dbf") << QStringLiteral("daten/para.dbf") << false;
}

void TestPlatform::resolveWindowsPath() {
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QFETCH(bool, exists);

    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const QString root = prefix.path();
    writeFile(root + QStringLiteral("/drive_c/orvan2000/Para.dbf"));
    writeFile(root + QStringLiteral("/drive_c/orvan2000/report/LISTE.RPT"));
    writeFile(root + QStringLiteral("/drive_c/orvan2000/report/liste.rpt"));
    writeFile(root + QStringLiteral("/data/Daten/KUNDE.DBF"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/dosdevices")));
    // Wine's own layout: relative links from dosdevices to the drive folders.
    QVERIFY(QFile::link(QStringLiteral("../drive_c"), root + QStringLiteral("/dosdevices/c:")));
    QVERIFY(QFile::link(QStringLiteral("../data"), root + QStringLiteral("/dosdevices/d:")));

    const EnvOverride env("WINEPREFIX", root.toUtf8());
    const QString resolved = QString::fromStdString(ResolveWindowsPath(path.toStdString()));
    const QString want =
        expected.startsWith(QStringLiteral("dosdevices/")) ? root + u'/' + expected : expected;
    QCOMPARE(resolved, want);
    if (want != expected)
        QCOMPARE(QFileInfo::exists(resolved), exists);
}

void TestPlatform::resolveWindowsPathDefaultPrefix() {
    QTemporaryDir home;
    QVERIFY(home.isValid());
    writeFile(home.path() + QStringLiteral("/.wine/drive_c/orvan2000/PARA.DBF"));
    QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/.wine/dosdevices")));
    QVERIFY(QFile::link(QStringLiteral("../drive_c"), home.path() + QStringLiteral("/.wine/dosdevices/c:")));

    const EnvOverride unsetPrefix("WINEPREFIX", std::nullopt);
    const EnvOverride homeDir("HOME", home.path().toUtf8());
    const QString resolved = QString::fromStdString(ResolveWindowsPath("C:\\Orvan2000\\para.dbf"));
    QCOMPARE(resolved, home.path() + QStringLiteral("/.wine/dosdevices/c:/orvan2000/PARA.DBF"));
    QVERIFY(QFileInfo::exists(resolved));
}

// UTF-8 stays as it is; every byte that is not part of a well-formed sequence is read as
// code page 1252.
void TestPlatform::readableName_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("readable");
    QTest::addColumn<bool>("exact");
    QTest::newRow("ASCII") << QByteArray("Rechnung.txt") << QStringLiteral("Rechnung.txt") << true;
    QTest::newRow("UTF-8") << QByteArray("Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\xF0\x9F\x93\x84")
                           << QStringLiteral("Grüß€\U0001F4C4") << true;
    QTest::newRow("Latin-1") << QByteArray("Rechnung-\xFC.txt") << QStringLiteral("Rechnung-ü.txt") << false;
    QTest::newRow("code page 1252 only")
        << QByteArray("\x80\x84\x9F\x81") << QStringLiteral("€„Ÿ\u0081") << false;
    QTest::newRow("UTF-8 and Latin-1 mixed") << QByteArray("\xC3\xA4-\xE4") << QStringLiteral("ä-ä") << false;
    QTest::newRow("overlong form") << QByteArray("\xC0\xAF") << QStringLiteral("À¯") << false;
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QStringLiteral("í\u00A0€") << false;
    QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QStringLiteral("ô\u0090€€") << false;
    QTest::newRow("cut short at the end") << QByteArray("a\xE2\x82") << QStringLiteral("aâ‚") << false;
}

void TestPlatform::readableName() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, readable);
    QFETCH(bool, exact);
    bool wasUtf8 = !exact;
    QCOMPARE(QString::fromStdString(ReadableName(bytes.toStdString(), &wasUtf8)), readable);
    QCOMPARE(wasUtf8, exact);
}

// Something else in a file's place is refused at once: a FIFO without a writer would
// otherwise hold the open, a device be read without end.
void TestPlatform::openNativeFileOnlyOpensFiles() {
    QTemporaryDir dir;
    const std::string folder = QFile::encodeName(dir.path()).toStdString();
    const std::string file = folder + "/datei-\xFC"; // no UTF-8: only its bytes reach it
    const std::string fifo = folder + "/rohr";
    const int fd = ::creat(file.c_str(), 0600);
    QCOMPARE(::write(fd, "0123456789", 10), ssize_t(10));
    QCOMPARE(::close(fd), 0);
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    FileError error;
    const NativeFile f = OpenNativeFile(file, error);
    QVERIFY2(f != kNoNativeFile, error.words.c_str());
    char buffer[16] = {};
    std::size_t got = 0;
    QVERIFY(ReadNativeFile(f, 7, buffer, sizeof buffer, got, error));
    QCOMPARE(QByteArray(buffer, qsizetype(got)), QByteArray("789")); // short only at the end
    NativeFacts facts;
    QVERIFY(NativeFileFacts(f, facts, error));
    QCOMPARE(facts.size, 10u);
    QVERIFY(CloseNativeFile(f, error));
    for (const std::string& other : {fifo, std::string("/dev/zero"), folder}) {
        error = {};
        QCOMPARE(OpenNativeFile(other, error), kNoNativeFile);
        QVERIFY(error.noRegularFile);
        QVERIFY(!error.words.empty());
    }
    error = {};
    QCOMPARE(OpenNativeFile(file + "x", error), kNoNativeFile);
    QVERIFY(!error.noRegularFile);
    QCOMPARE(error.number, ENOENT);
    QCOMPARE(QString::fromStdString(error.words), QStringLiteral("No such file or directory"));
    QCOMPARE(::unlink(file.c_str()), 0); // QTemporaryDir reaches names by text only
}

// The kinds a folder listing and a path's facts tell apart: links to files lead to the
// file, links to folders are never taken for folders.
void TestPlatform::nativeKinds() {
    QTemporaryDir dir;
    const std::string folder = QFile::encodeName(dir.path()).toStdString();
    const auto at = [&](const char* name) { return folder + "/" + name; };
    QCOMPARE(::close(::creat(at("datei").c_str(), 0600)), 0);
    QCOMPARE(::truncate(at("datei").c_str(), 1234), 0);
    QCOMPARE(::mkdir(at("ordner").c_str(), 0700), 0);
    QCOMPARE(::symlink("datei", at("zur-datei").c_str()), 0);
    QCOMPARE(::symlink("ordner", at("zum-ordner").c_str()), 0);
    QCOMPARE(::symlink("fehlt", at("ins-leere").c_str()), 0);
    QCOMPARE(::mkfifo(at("rohr").c_str(), 0600), 0);
    const std::map<std::string, std::pair<NativeKind, std::uint64_t>> expected = {
        {"datei", {NativeKind::File, 1234}},          {"ordner", {NativeKind::Folder, 0}},
        {"zur-datei", {NativeKind::File, 1234}},      {"zum-ordner", {NativeKind::FolderLink, 0}},
        {"ins-leere", {NativeKind::DanglingLink, 0}}, {"rohr", {NativeKind::Other, 0}},
    };
    std::map<std::string, std::pair<NativeKind, std::uint64_t>> listed;
    QVERIFY(ListNativeFolder(folder, [&](const NativeEntry& e) {
                listed[e.name] = {e.kind, e.size};
                return true;
            }) == Listing::Whole);
    QVERIFY(listed == expected);
    for (const auto& [name, kind] : expected) {
        const NativeFacts facts = DescribeNativePath(at(name.c_str()));
        QCOMPARE(int(facts.kind), int(kind.first));
        QCOMPARE(facts.size, kind.second);
    }
    QCOMPARE(int(DescribeNativePath(at("nichts")).kind), int(NativeKind::Missing));
    QVERIFY(ListNativeFolder(at("nichts"), [](const NativeEntry&) { return true; }) == Listing::Unreadable);
    QCOMPARE(JoinNativePath(folder, "a"), folder + "/a");
    QCOMPARE(JoinNativePath(folder + "/", "a"), folder + "/a");
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
