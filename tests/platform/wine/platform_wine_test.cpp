// The Windows platform sources on a Windows API (Wine in CI). Plain C++ so that it builds with
// MinGW alone; prints one line per check and "N passed, M failed".
// Winsock first: <mutex> brings <windows.h>, after which <winsock2.h> may not come.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>

#include "platform/Accessibility.h"
#include "platform/AnsiCodePage.h"
#include "platform/NativeFiles.h"
#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/ProductWindow.h"
#include "platform/SystemInfo.h"
#include "platform/Taskbar.h"
#include "platform/Threads.h"
#include "platform/WinPath.h"
#include "platform/windows/ListedAttributes.h"
#include "platform/windows/TaskbarAttempts.h"
#include "platform/windows/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>
#include <objidl.h>
#include <ole2.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <map>
#include <optional>
#include <string>
#include <thread>

using namespace qm::platform;

namespace {

int gPassed = 0;
int gFailed = 0;

// Set by the command line when the run is prepared so that the shell object cannot be created
// (its DLL disabled), or the system claims a given Windows version.
bool gExpectNoTaskbar = false;
std::wstring gExpectedOsName;

bool startsWith(const std::wstring& s, const std::wstring& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string hexBytes(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

void check(bool ok, const std::string& what, const std::string& detail = {}) {
    (ok ? gPassed : gFailed)++;
    std::string line = (ok ? "PASS " : "FAIL ") + what;
    if (!detail.empty())
        line += " [" + detail + "]";
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void info(const std::string& text) {
    const std::string line = "INFO " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string shown(const std::optional<std::wstring>& v) {
    return v ? "\"" + utf8(*v) + "\"" : "none";
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(hwnd, msg, wp, lp);
}

const wchar_t* const kOtherClass = L"QmPlatformTestOther";

bool registerClass(const wchar_t* name) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name;
    return RegisterClassW(&wc) != 0;
}

HWND makeWindow(const wchar_t* className, const std::wstring& title) {
    return CreateWindowExW(0, className, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

void pumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void testProductWindow() {
    const std::wstring v34 = kProductWindowTitles[0];
    const std::wstring v35 = kProductWindowTitles[1];
    const std::wstring v40 = kProductWindowTitles[2];

    check(registerClass(kProductWindowClass) && registerClass(kOtherClass), "window classes registered");
    check(!FindProductWindow(), "no product window before any exists", shown(FindProductWindow()));

    HWND wrongClass = makeWindow(kOtherClass, v35);
    HWND wrongTitle = makeWindow(kProductWindowClass, L"Orvan v3.6 - Auftragsabwicklung");
    check(wrongClass && wrongTitle, "decoy windows created");
    check(!FindTopLevelWindow(kProductWindowClass, v35), "right title, other class: not found");
    check(FindTopLevelWindow(kOtherClass, v35), "the decoy itself is found under its own class");
    check(!FindTopLevelWindow(kProductWindowClass, v34), "right class, other title: not found");
    check(!FindProductWindow(), "decoys do not count as the product", shown(FindProductWindow()));

    HWND w35 = makeWindow(kProductWindowClass, v35);
    check(w35 != nullptr, "window ShellWindow/v3.5 created");
    check(FindTopLevelWindow(kProductWindowClass, v35), "ShellWindow with exact title: found");
    check(!FindTopLevelWindow(kProductWindowClass, L"Orvan v3.5"), "leading part of the title: not found");
    check(!FindTopLevelWindow(kProductWindowClass, v35 + L" "), "title with a trailing blank: not found");
    std::wstring upper35 = v35;
    for (wchar_t& c : upper35)
        c = static_cast<wchar_t>(towupper(c));
    // FindWindowW does not regard letter case; the X11 search matches the same way.
    check(FindTopLevelWindow(kProductWindowClass, upper35), "title in other letter case: found");
    const auto only35 = FindProductWindow();
    check(only35 && *only35 == v35, "product found by its second title", shown(only35));

    HWND w40 = makeWindow(kProductWindowClass, v40);
    HWND w34 = makeWindow(kProductWindowClass, v34);
    check(w40 && w34, "windows ShellWindow/v4.0 and v3.4 created");
    const auto all = FindProductWindow();
    check(all && *all == v34, "all three titles: the first title is reported (one warning)", shown(all));

    DestroyWindow(w34);
    const auto without34 = FindProductWindow();
    check(without34 && *without34 == v35, "after closing v3.4 the next title in order", shown(without34));

    for (HWND w : {wrongClass, wrongTitle, w35, w40})
        DestroyWindow(w);
    check(!FindProductWindow(), "no product window after all are closed", shown(FindProductWindow()));
}

HWND gTaskbarWindow = nullptr;
WindowHandle taskbarWindow() {
    return gTaskbarWindow;
}
WindowHandle noWindow() {
    return nullptr;
}

void testTaskbar() {
    for (int state = 0; state <= 255; ++state) {
        const int expected = state == 1 ? 1 : state == 2 ? 2 : state == 3 ? 4 : state == 4 ? 8 : 0;
        if (TaskbarFlagForState(static_cast<std::uint8_t>(state)) != expected) {
            check(false, "state mapping", "state " + std::to_string(state));
            return;
        }
    }
    check(true, "state mapping 1->1, 2->2, 3->4, 4->8, every other of 0..255 -> 0");

    gTaskbarWindow = makeWindow(kOtherClass, L"Quelmark Taskbar Test");
    check(gTaskbarWindow != nullptr, "taskbar window created");
    ShowWindow(gTaskbarWindow, SW_SHOWNOACTIVATE);
    pumpMessages();
    TaskbarSetWindowProvider(taskbarWindow);

    check(!TaskbarAvailable(), "before init: not available");
    check(!TaskbarSetState(2), "before init: SetState false");
    check(!TaskbarSetValue(1, 2), "before init: SetValue false");
    check(TaskbarCreateAttempts() == 0, "before init: shell not asked");

    // The GUI toolkit has COM (OLE) running on this thread before the window asks for the taskbar.
    const HRESULT ole = OleInitialize(nullptr);
    check(SUCCEEDED(ole), "OleInitialize as the GUI toolkit does");

    const bool first = TaskbarInit();
    info(std::string("TaskbarInit returned ") + (first ? "true" : "false"));
    if (gExpectNoTaskbar)
        check(!first, "shell object disabled: TaskbarInit false");
    check(TaskbarAvailable() == first, "TaskbarAvailable agrees with TaskbarInit");
    const bool second = TaskbarInit();
    check(second == first, "second TaskbarInit gives the same answer");
    check(TaskbarCreateAttempts() == 1, "shell asked exactly once for two TaskbarInit calls",
          std::to_string(TaskbarCreateAttempts()) + " attempts");

    if (first) {
        bool allStates = true;
        for (std::uint8_t state : {2, 4, 8 /* unknown: no progress */, 3, 1, 0, 2})
            allStates = TaskbarSetState(state) && allStates;
        check(allStates, "held: SetState accepted for every state with a real window");
        check(TaskbarSetValue(0, 100) && TaskbarSetValue(50, 100) && TaskbarSetValue(100, 100),
              "held: SetValue accepted");
        check(TaskbarSetValue(5368709120ull, 10737418240ull), "held: SetValue with values beyond 32 bits");
        TaskbarSetWindowProvider(noWindow);
        check(!TaskbarSetState(2) && !TaskbarSetValue(1, 2), "held but no window: calls false");
        TaskbarSetWindowProvider(taskbarWindow);
    } else {
        check(!TaskbarSetState(2) && !TaskbarSetState(3), "not held: SetState false");
        check(!TaskbarSetValue(1, 2), "not held: SetValue false");
    }

    TaskbarRelease();
    check(!TaskbarAvailable(), "after release: not available");
    check(!TaskbarSetState(2) && !TaskbarSetValue(1, 2), "after release: calls false");
    check(!TaskbarInit() && TaskbarCreateAttempts() == 1, "after release: not obtained again");
    TaskbarRelease(); // a second release is harmless

    DestroyWindow(gTaskbarWindow);
    if (SUCCEEDED(ole))
        OleUninitialize();
}

// "<name> (Version x.y, Build n, 64-Bit-Edition)" or "<name> Service Pack k (...)".
bool hasDescriptionForm(const std::wstring& text, const OsVersion& v) {
    const std::wstring tail = L"(Version " + std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) +
                              L", Build " + std::to_wstring(v.build) + L", " +
                              (v.is64Bit ? L"64-Bit-Edition" : L"32-Bit-Edition") + L")";
    std::wstring head = v.name + L" ";
    if (v.servicePack > 0)
        head += L"Service Pack " + std::to_wstring(v.servicePack) + L" ";
    return text == head + tail;
}

void testSystemInfo() {
    const std::wstring name = GetComputerNameText();
    check(!name.empty() && name.size() <= 15, "computer name non-empty, at most 15 characters",
          "\"" + utf8(name) + "\"");

    check(GetEnvVarValue(L"QM_WINE_TEST_UNSET").empty(), "unset environment variable: empty");
    SetEnvironmentVariableW(L"QM_WINE_TEST_EMPTY", L"");
    check(GetEnvVarValue(L"QM_WINE_TEST_EMPTY").empty(), "empty environment variable: empty");
    const std::wstring value = L"Gr\u00FC\u00DFe \u4E2D C:\\ORVAN2000";
    SetEnvironmentVariableW(L"QM_WINE_TEST_VALUE", value.c_str());
    check(GetEnvVarValue(L"QM_WINE_TEST_VALUE") == value, "environment value read back without terminator",
          utf8(GetEnvVarValue(L"QM_WINE_TEST_VALUE")));
    const std::wstring longValue(5000, L'x');
    SetEnvironmentVariableW(L"QM_WINE_TEST_LONG", longValue.c_str());
    check(GetEnvVarValue(L"QM_WINE_TEST_LONG") == longValue, "long environment value read whole");

    const OsVersion v = CurrentOsVersion();
    const std::wstring description = FormatOsDescription(v);
    info("OS description: " + utf8(description));
    OSVERSIONINFOW shimmed{};
    shimmed.dwOSVersionInfoSize = sizeof shimmed;
    if (GetVersionExW(&shimmed))
        info("for comparison, GetVersionEx says " + std::to_string(shimmed.dwMajorVersion) + "." +
             std::to_string(shimmed.dwMinorVersion) + "." + std::to_string(shimmed.dwBuildNumber));
    check(v.major >= 5 && v.build > 0, "version read from the system",
          std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build));
    check(startsWith(v.name, L"Windows"), "system name starts with Windows", utf8(v.name));
    if (!gExpectedOsName.empty())
        check(v.name == gExpectedOsName, "system name is the configured one (true version, not the shim)",
              utf8(v.name));
    check(v.is64Bit, "64-bit program reports a 64-bit system");
    check(hasDescriptionForm(description, v), "description has the report's form", utf8(description));
    check(OsDescription() == description, "OsDescription is FormatOsDescription(CurrentOsVersion())");
}

void testAnsiCodePage() {
    const UINT acp = GetACP();
    info("ANSI code page " + std::to_string(acp));
    check(ToAnsiCodePage(L"Kundennummer: 1234\n\r") == "Kundennummer: 1234\n\r", "ASCII unchanged");
    check(ToAnsiCodePage(L"").empty(), "empty text gives no bytes");
    const std::string cjk = ToAnsiCodePage(L"a\u4E2Db");
    if (acp == CP_UTF8)
        check(cjk == "a\xE4\xB8\xAD"
                     "b",
              "UTF-8 code page keeps U+4E2D", hexBytes(cjk));
    else
        check(cjk == "a?b", "U+4E2D outside the code page becomes ?", hexBytes(cjk));
    if (acp == 1252) {
        check(ToAnsiCodePage(L"Gru\u00DF \u20AC") == "Gru\xDF \x80", "1252: sharp s 0xDF, euro 0x80",
              hexBytes(ToAnsiCodePage(L"Gru\u00DF \u20AC")));
        // No best-fit letters, as on Linux: what the code page lacks is marked, not guessed.
        const std::string city = ToAnsiCodePage(L"\u0141\u00F3d\u017A \uFF0F \u2215");
        check(city == "?\xF3"
                      "d? ? ?",
              "1252: characters it lacks become ?, never look-alikes", hexBytes(city));
    } else {
        info("code page is not 1252: sharp s and euro not checked");
    }
}

// ---- files and folders

const IID kIidShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID kClsidShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A shortcut as Explorer makes one: a .lnk file that names `target`.
bool makeShortcut(const std::wstring& lnk, const std::wstring& target) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, kIidShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return false;
    IPersistFile* file = nullptr;
    const bool ok = SUCCEEDED(link->SetPath(target.c_str())) &&
                    SUCCEEDED(link->QueryInterface(kIidPersistFile, reinterpret_cast<void**>(&file))) &&
                    SUCCEEDED(file->Save(lnk.c_str(), TRUE));
    if (file)
        file->Release();
    link->Release();
    return ok;
}

bool writeBytes(const std::wstring& path, std::size_t size) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const std::string data(size, 'x');
    DWORD written = 0;
    const bool ok = WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr) && written == size;
    CloseHandle(h);
    return ok;
}

std::uint64_t sizeOnDisk(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return ~0ull;
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Removes a folder and what it holds; `path` is in the long form.
void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path + L"\\" + name);
            else
                DeleteFileW((path + L"\\" + name).c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

const char* kindName(NativeKind k) {
    switch (k) {
    case NativeKind::File:
        return "file";
    case NativeKind::Folder:
        return "folder";
    case NativeKind::FolderLink:
        return "folder link";
    case NativeKind::DanglingLink:
        return "dangling link";
    case NativeKind::Other:
        return "other";
    case NativeKind::Missing:
        return "missing";
    }
    return "?";
}

void testWtf8() {
    const std::wstring text = L"Gr\u00FC\u00DF \U0001F4C4 \u4E2D";
    check(ToWtf8(text) == "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x93\x84 \xE4\xB8\xAD",
          "WTF-8 of valid UTF-16 is UTF-8", hexBytes(ToWtf8(text)));
    const std::wstring lone = {L'a', wchar_t(0xD800), L'b', wchar_t(0xDC01)};
    check(ToWtf8(lone) == "a\xED\xA0\x80"
                          "b\xED\xB0\x81",
          "an unpaired surrogate keeps its number", hexBytes(ToWtf8(lone)));
    check(FromWtf8(ToWtf8(lone)) == lone && FromWtf8(ToWtf8(text)) == text, "WTF-8 gives every name back");
    check(FromWtf8("a\xFF"
                   "b\xC0\xAF") == L"a\uFFFDb\uFFFD\uFFFD",
          "bytes that start no sequence: U+FFFD");
}

// What a listing's attributes and reparse tag say of an entry, as Windows' cloud files and
// links show them, which Wine cannot make: decided without opening anything.
void testListedAttributes() {
    constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    constexpr DWORD recallOnOpen = 0x00040000, recallOnData = 0x00400000;
    constexpr DWORD pinned = 0x00080000, unpinned = 0x00100000;
    constexpr DWORD cloud = 0x9000001A, cloudVariant = 0x9000601A, cloudLast = 0x9000F01A;
    const struct {
        DWORD attributes;
        DWORD tag;
        bool link;
        bool onlineOnly;
        const char* what;
    } cases[] = {
        {FILE_ATTRIBUTE_ARCHIVE, 0, false, false, "a plain file"},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0, false, false, "a hidden system file"},
        {FILE_ATTRIBUTE_ARCHIVE, 0xA000000C, false, false, "a tag without the reparse attribute"},
        {FILE_ATTRIBUTE_OFFLINE, 0, false, true, "a file in offline storage"},
        {reparse | recallOnData | unpinned, cloud, false, true, "a cloud file not on this PC"},
        {reparse | recallOnData, cloudVariant, false, true, "a cloud file of another provider"},
        {reparse | recallOnOpen, cloudLast, false, true, "a cloud file recalled on open"},
        {recallOnData, 0, false, true, "a cloud file shown without its reparse point"},
        {reparse, cloud, false, false, "a cloud file downloaded whole"},
        {reparse | pinned, cloudVariant, false, false, "a cloud file kept on this PC"},
        {FILE_ATTRIBUTE_DIRECTORY | reparse | recallOnOpen, cloud, false, false, "a cloud folder"},
        {reparse, IO_REPARSE_TAG_SYMLINK, true, false, "a symbolic link"},
        {FILE_ATTRIBUTE_DIRECTORY | reparse, IO_REPARSE_TAG_MOUNT_POINT, true, false, "a junction"},
        {reparse | recallOnData, 0, true, false, "a reparse point without a tag (Wine's host links)"},
        {reparse, 0x80000013, false, false, "a deduplicated file"},
    };
    for (const auto& c : cases) {
        const ListedAttributes got = ReadListedAttributes(c.attributes, c.tag);
        check(got.link == c.link && got.onlineOnly == c.onlineOnly,
              std::string("listed attributes: ") + c.what,
              std::string(got.link ? "link" : "no link") + (got.onlineOnly ? ", online only" : ""));
    }
}

// The long form of a path: the system takes it as it stands, so it is made here.
void testLongPath() {
    const struct {
        const wchar_t* path;
        const wchar_t* expected;
        const char* what;
    } cases[] = {
        {L"C:/Daten//Kunden\\x.txt", L"\\\\?\\C:\\Daten\\Kunden\\x.txt", "a drive path"},
        {L"C:\\", L"\\\\?\\C:\\", "a drive's root keeps its separator"},
        {L"C:\\Daten\\", L"\\\\?\\C:\\Daten\\", "a separator at the end stays"},
        {L"C:\\a\\..\\b\\.\\c", L"\\\\?\\C:\\b\\c", "dot parts resolved"},
        {L"C:\\..\\..\\x", L"\\\\?\\C:\\x", "\"..\" stops at the drive's root"},
        {L"C:\\Daten\\x.", L"\\\\?\\C:\\Daten\\x.", "a name ending in a dot keeps it"},
        {L"C:\\Daten\\y ", L"\\\\?\\C:\\Daten\\y ", "a name ending in a blank keeps it"},
        {L"C:\\a\\..\\x. .", L"\\\\?\\C:\\x. .", "dots and blanks kept beside dot parts"},
        {L"C:\\Ordner.\\z", L"\\\\?\\C:\\Ordner.\\z", "a folder ending in a dot keeps it"},
        {L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x", "a share path"},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share", "a share itself"},
        {L"\\\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x", "a share after one separator too many"},
        {L"//server/share/a/./x.", L"\\\\?\\UNC\\server\\share\\a\\x.", "a share with forward slashes"},
        {L"\\\\server\\share\\a\\..\\..\\x", L"\\\\?\\UNC\\server\\share\\x", "\"..\" stops at the share"},
        {L"\\\\?\\C:\\x.", L"\\\\?\\C:\\x.", "a long form stays as it is"},
    };
    for (const auto& c : cases) {
        const std::wstring got = LongPath(c.path);
        check(got == c.expected, std::string("long form: ") + c.what, utf8(got));
    }
    // Relative paths start from the process's current folder, and keep their names too.
    wchar_t current[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH, current);
    std::wstring here = current;
    if (here.back() != L'\\')
        here += L'\\';
    const std::wstring relative = LongPath(L"sub\\..\\x.");
    check(relative == L"\\\\?\\" + here + L"x.", "long form of a relative path", utf8(relative));
}

// A folder like a customer's desktop: shortcuts to a file, to a folder and to nothing
// beside the files themselves, and a folder deeper than 260 characters.
void testNativeFiles() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring root = std::wstring(temp) + L"qm-native-" + std::to_wstring(GetCurrentProcessId());
    const std::string rootBytes = ToWtf8(root);
    check(CreateDirectoryW(root.c_str(), nullptr), "test folder made", utf8(root));
    const std::wstring target = root + L"\\Ziel.bin";
    const std::wstring folder = root + L"\\Ordner";
    const std::wstring gone = root + L"\\weg.txt";
    check(writeBytes(target, 3 << 20) && CreateDirectoryW(folder.c_str(), nullptr) && writeBytes(gone, 10),
          "target file, folder and a file to remove made");
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const bool shortcuts = makeShortcut(root + L"\\Ziel.lnk", target) &&
                           makeShortcut(root + L"\\Ordner.lnk", folder) &&
                           makeShortcut(root + L"\\Weg.lnk", gone);
    if (SUCCEEDED(com))
        CoUninitialize();
    DeleteFileW(gone.c_str());
    check(shortcuts, "three shortcuts made");

    std::map<std::string, std::pair<NativeKind, std::uint64_t>> listed;
    const bool read = ListNativeFolder(rootBytes, [&](const NativeEntry& e) {
                          listed[e.name] = {e.kind, e.size};
                          return true;
                      }) == Listing::Whole;
    check(read && listed.size() == 5, "folder listed", std::to_string(listed.size()) + " entries");
    check(ListNativeFolder(rootBytes + "\\nichts", [](const NativeEntry&) { return true; }) ==
              Listing::Unreadable,
          "a folder that is not there is told apart from an empty one");
    for (const char* name : {"Ziel.lnk", "Ordner.lnk", "Weg.lnk"}) {
        const std::wstring lnk = root + L"\\" + FromWtf8(name);
        const auto it = listed.find(name);
        const std::uint64_t own = sizeOnDisk(lnk);
        const bool asFile =
            it != listed.end() && it->second.first == NativeKind::File && it->second.second == own;
        check(asFile, std::string("shortcut ") + name + " listed as a file of its own size",
              it == listed.end()
                  ? "not listed"
                  : std::string(kindName(it->second.first)) + ", " + std::to_string(it->second.second) +
                        " bytes, on disk " + std::to_string(own));
        const NativeFacts facts = DescribeNativePath(ToWtf8(lnk));
        check(facts.kind == NativeKind::File && facts.size == own && own < 4096,
              std::string("shortcut ") + name + ": its own facts, not its target's", kindName(facts.kind));
    }
    check(listed["Ziel.bin"] == std::make_pair(NativeKind::File, std::uint64_t(3 << 20)),
          "file with its size");
    check(listed["Ordner"].first == NativeKind::Folder, "folder");

    // A shortcut is read as its own bytes.
    FileError error;
    const NativeFile lnk = OpenNativeFile(rootBytes + "\\Ziel.lnk", error);
    char head[4] = {};
    std::size_t got = 0;
    check(lnk != kNoNativeFile && ReadNativeFile(lnk, 0, head, 4, got, error) && got == 4 && head[0] == 0x4C,
          "a shortcut opens as its own bytes (header 4C 00 00 00)", error.words);
    NativeFacts facts;
    check(lnk != kNoNativeFile && NativeFileFacts(lnk, facts, error) &&
              facts.size == sizeOnDisk(root + L"\\Ziel.lnk"),
          "the open shortcut's size is its own");
    if (lnk != kNoNativeFile)
        CloseNativeFile(lnk, error);
    const NativeFile big = OpenNativeFile(ToWtf8(target), error);
    char tail[16] = {};
    check(big != kNoNativeFile && ReadNativeFile(big, (3 << 20) - 5, tail, sizeof tail, got, error) &&
              got == 5,
          "a read at a position falls short only where the file ends", std::to_string(got));
    if (big != kNoNativeFile)
        CloseNativeFile(big, error);

    // A safe save of the product while the file is read: a new file renamed over it, then the
    // old one's clean-up. The open file reads on as it was.
    const std::wstring saved = root + L"\\gesichert.dbf";
    const std::wstring fresh = root + L"\\gesichert.neu";
    const std::wstring old = root + L"\\gesichert.alt";
    const NativeFile reading = writeBytes(saved, 4096) && writeBytes(fresh, 10)
                                   ? OpenNativeFile(ToWtf8(saved), error)
                                   : kNoNativeFile;
    const bool renamedAway = reading != kNoNativeFile && MoveFileExW(saved.c_str(), old.c_str(), 0);
    const bool replaced = renamedAway && MoveFileExW(fresh.c_str(), saved.c_str(), 0);
    const bool deleted = replaced && DeleteFileW(old.c_str());
    char piece[16] = {};
    check(deleted && ReadNativeFile(reading, 4000, piece, sizeof piece, got, error) && got == sizeof piece,
          "a file being read can be renamed, replaced and deleted by the product",
          "renamed " + std::to_string(renamedAway) + ", replaced " + std::to_string(replaced) + ", deleted " +
              std::to_string(deleted) + ", last error " + std::to_string(GetLastError()));
    if (reading != kNoNativeFile)
        CloseNativeFile(reading, error);
    DeleteFileW(saved.c_str());

    error = {};
    check(OpenNativeFile(ToWtf8(folder), error) == kNoNativeFile && error.noRegularFile,
          "a folder is refused as no regular file");
    error = {};
    check(OpenNativeFile(rootBytes + "\\fehlt.txt", error) == kNoNativeFile && !error.noRegularFile &&
              error.number == ERROR_FILE_NOT_FOUND && !error.words.empty(),
          "a missing file: the system's number and words", std::to_string(error.number) + " " + error.words);
    check(DescribeNativePath(rootBytes + "\\fehlt.txt").kind == NativeKind::Missing, "missing path: Missing");
    check(JoinNativePath(rootBytes, "a") == rootBytes + "\\a" &&
              JoinNativePath(rootBytes + "/", "a") == rootBytes + "/a" &&
              JoinNativePath("D:\\", "a") == "D:\\a",
          "names joined with a backslash, one also after a drive's root");

    // Deeper than MAX_PATH: reached through the long form.
    std::wstring deep = root;
    bool made = true;
    for (int i = 0; i < 6 && made; ++i) {
        deep += L"\\" + std::wstring(50, wchar_t(L'a' + i));
        made = CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr);
    }
    made = made && writeBytes(L"\\\\?\\" + deep + L"\\tief.txt", 7);
    check(made && deep.size() > MAX_PATH, "folders deeper than 260 characters made",
          std::to_string(deep.size()));
    int deepEntries = 0;
    ListNativeFolder(ToWtf8(deep), [&](const NativeEntry& e) {
        deepEntries += e.name == "tief.txt" && e.size == 7;
        return true;
    });
    const NativeFile deepFile = OpenNativeFile(ToWtf8(deep + L"\\tief.txt"), error);
    check(deepEntries == 1 && deepFile != kNoNativeFile, "a deep folder is listed and its file opened");
    if (deepFile != kNoNativeFile)
        CloseNativeFile(deepFile, error);

    // A name with an unpaired surrogate, where the file system takes one.
    const std::wstring odd = root + L"\\x" + wchar_t(0xD800) + L"y.txt";
    if (writeBytes(odd, 3)) {
        bool found = false;
        ListNativeFolder(rootBytes, [&](const NativeEntry& e) {
            if (FromWtf8(e.name) == L"x" + std::wstring(1, wchar_t(0xD800)) + L"y.txt") {
                found = true;
                const NativeFile f = OpenNativeFile(JoinNativePath(rootBytes, e.name), error);
                found = f != kNoNativeFile;
                if (found)
                    CloseNativeFile(f, error);
            }
            return true;
        });
        check(found, "a name with an unpaired surrogate is listed and reached by its bytes");
    } else {
        info("the file system takes no name with an unpaired surrogate: not checked");
    }

    // Names ending in dots or blanks (made on a share by another system, or through the long
    // form): each is listed, described, opened and read as itself, not as "x" beside it.
    const struct {
        const wchar_t* name;
        std::size_t size;
    } ends[] = {{L"x", 13}, {L"x.", 11}, {L"y ", 12}, {L"z. .", 14}};
    bool endsMade = true;
    for (const auto& e : ends)
        endsMade = writeBytes(L"\\\\?\\" + root + L"\\" + e.name, e.size) && endsMade;
    if (!endsMade) {
        info("the file system takes no name ending in a dot or a blank: not checked");
    } else {
        std::map<std::wstring, std::uint64_t> sizes;
        ListNativeFolder(rootBytes, [&](const NativeEntry& e) {
            sizes[FromWtf8(e.name)] = e.size;
            return true;
        });
        for (const auto& e : ends) {
            const std::string path = JoinNativePath(rootBytes, ToWtf8(e.name));
            const NativeFacts described = DescribeNativePath(path);
            const NativeFile f = OpenNativeFile(path, error);
            std::string bytes(64, '\0');
            got = 0;
            const bool read =
                f != kNoNativeFile && ReadNativeFile(f, 0, bytes.data(), bytes.size(), got, error);
            if (f != kNoNativeFile)
                CloseNativeFile(f, error);
            check(sizes.count(e.name) && sizes[e.name] == e.size && described.size == e.size && read &&
                      got == e.size,
                  "\"" + utf8(e.name) + "\" listed, described, opened and read as itself",
                  "listed " + std::to_string(sizes.count(e.name) ? sizes[e.name] : 0) + ", described " +
                      std::to_string(described.size) + ", read " + std::to_string(got) + " " + error.words);
        }
    }

    // Files kept only online: Windows' cloud filter and offline storage set their attributes
    // themselves. Where this system keeps them when asked to, the listing must tell them.
    const std::wstring cloud = root + L"\\online.txt";
    const DWORD online = FILE_ATTRIBUTE_OFFLINE | 0x00400000;
    const bool set =
        writeBytes(cloud, 5) && SetFileAttributesW(cloud.c_str(), FILE_ATTRIBUTE_ARCHIVE | online);
    WIN32_FIND_DATAW found{};
    const HANDLE findCloud =
        FindFirstFileExW(cloud.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (findCloud != INVALID_HANDLE_VALUE)
        FindClose(findCloud);
    const DWORD kept = findCloud != INVALID_HANDLE_VALUE ? found.dwFileAttributes & online : 0;
    std::map<std::string, bool> onlineListed;
    ListNativeFolder(rootBytes, [&](const NativeEntry& e) {
        onlineListed[e.name] = e.onlineOnly;
        return true;
    });
    if (set && kept != 0) {
        check(onlineListed["online.txt"] && DescribeNativePath(ToWtf8(cloud)).onlineOnly,
              "a file kept only online is told so by its listing and its facts");
    } else {
        char attributes[32];
        std::snprintf(attributes, sizeof attributes, "0x%08lX", found.dwFileAttributes);
        info(std::string("offline and recall attributes ") + (set ? "accepted but not kept" : "refused") +
             " here (listed with " + attributes + "): told only from given values");
    }
    check(!onlineListed["Ziel.bin"] && !onlineListed["Ordner"] && !onlineListed["x."],
          "files and folders on the disk are not online only");

    removeTree(L"\\\\?\\" + root);
}

// Whether the system is asked to stay awake, as the execution state of this thread
// tells (a call without ES_CONTINUOUS asks without changing it).
EXECUTION_STATE executionState() {
    return SetThreadExecutionState(0);
}

void testSystemAwake() {
    check(SystemAwakeHolds() == 0, "no hold at first");
    HoldSystemAwake();
    const EXECUTION_STATE held = executionState();
    HoldSystemAwake();
    ReleaseSystemAwake();
    const EXECUTION_STATE stillHeld = executionState();
    check(SystemAwakeHolds() == 1, "holds nest");
    ReleaseSystemAwake();
    const EXECUTION_STATE released = executionState();
    ReleaseSystemAwake(); // one too many is harmless
    info("execution state held " + std::to_string(held) + ", released " + std::to_string(released));
    check(held == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED), "held: the system, not the display, required");
    check(stillHeld == held, "an inner release keeps the outer hold");
    check(released == ES_CONTINUOUS && SystemAwakeHolds() == 0, "the last release lets go");
}

// The lock and condition variable the pipelines hand work over with (the system's own).
void testThreads() {
    Mutex m;
    CondVar cv;
    int turn = 0;
    std::thread other([&] {
        for (int i = 0; i < 1000; ++i) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return turn == 1; });
            turn = 0;
            cv.notify_one();
        }
    });
    bool inTurn = true;
    for (int i = 0; i < 1000 && inTurn; ++i) {
        std::unique_lock lock(m);
        turn = 1;
        cv.notify_one();
        inTurn = cv.wait_for(lock, std::chrono::milliseconds(5000), [&] { return turn == 0; });
    }
    other.join();
    check(inTurn, "1000 hand-overs between two threads");
    std::unique_lock lock(m);
    const auto before = std::chrono::steady_clock::now();
    const bool woken = cv.wait_for(lock, std::chrono::milliseconds(30), [] { return false; });
    const auto waited = std::chrono::steady_clock::now() - before;
    check(!woken && waited >= std::chrono::milliseconds(25), "a wait without a wake ends when its time is up",
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) + " ms");
    check(!m.try_lock(), "the held lock is not taken twice");
}

void testSockets() {
    WSADATA wsa{};
    check(WSAStartup(MAKEWORD(2, 2), &wsa) == 0, "Winsock started, as libcurl does");
    const SocketNumber s = OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    check(s != kNoSocket, "socket opened");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(2121);
    check(PortOfAddress(AF_INET, &address, sizeof address) == 2121, "port of an IPv4 address");
    check(PortOfAddress(AF_INET6, &address, sizeof address) == 0, "no port for another family");
    check(UnsentBytes(s) == 0 && ConnectionOpen(s), "the send queue is not told here");
    ShutdownSocket(s);
    check(CloseSocket(s, true) == 0, "socket closed with a reset");

    // A peer that says its last words and closes, and one that stays: the wait for the close
    // reads past the words and ends with the close, or when its time is up.
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener, 2) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    check(listening, "a listener on loopback");
    for (const bool closes : {true, false}) {
        const SocketNumber client = OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const bool connected =
            ::connect(SOCKET(client), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const SOCKET peer = ::accept(listener, nullptr, nullptr);
        ::send(peer, "221 Goodbye.\r\n", 14, 0);
        if (closes)
            ::closesocket(peer);
        const bool closed = AwaitPeerClose(client, closes ? 5000 : 100);
        check(connected && closed == closes, closes ? "the wait for the peer's close ends with its close"
                                                    : "a peer that stays: the wait ends in time");
        if (!closes)
            ::closesocket(peer);
        CloseSocket(client, false);
    }
    ::closesocket(listener);
    WSACleanup();
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const std::wstring osOption = L"--expect-os=";
        if (arg == L"--no-taskbar") {
            gExpectNoTaskbar = true;
        } else if (startsWith(arg, osOption)) {
            gExpectedOsName = arg.substr(osOption.size());
        } else {
            std::fprintf(stderr, "usage: platform_wine_test [--no-taskbar] [--expect-os=NAME]\n");
            return 2;
        }
    }
    testProductWindow();
    testTaskbar();
    testSystemInfo();
    testAnsiCodePage();
    testWtf8();
    testLongPath();
    testListedAttributes();
    testNativeFiles();
    testSystemAwake();
    testSockets();
    testThreads();
    check(ScreenReadersHearValueChanges(), "status changes go to screen readers as value changes");
    check(ResolveWindowsPath("C:\\ORVAN2000\\PARA.DBF") == "C:\\ORVAN2000\\PARA.DBF",
          "Windows paths are used as written");
    std::printf("%d passed, %d failed\n", gPassed, gFailed);
    return gFailed == 0 ? 0 : 1;
}
