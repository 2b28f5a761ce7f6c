// The Windows platform sources on a Windows API (Wine in CI). Plain C++ so that it builds with
// MinGW alone; prints one line per check and "N passed, M failed".
#include "platform/AnsiCodePage.h"
#include "platform/ProductWindow.h"
#include "platform/SystemInfo.h"
#include "platform/Taskbar.h"
#include "platform/WinPath.h"
#include "platform/windows/TaskbarAttempts.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <ole2.h>

#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>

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
    } else {
        info("code page is not 1252: sharp s and euro not checked");
    }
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
    check(ResolveWindowsPath("C:\\ORVAN2000\\PARA.DBF") == "C:\\ORVAN2000\\PARA.DBF",
          "Windows paths are used as written");
    std::printf("%d passed, %d failed\n", gPassed, gFailed);
    return gFailed == 0 ? 0 : 1;
}
