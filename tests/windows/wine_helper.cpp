// Small Windows stand-ins for the end-to-end run of the real program under Wine
// (tests/windows/e2e_wine.py):
//   qm_wine_helper import-root-ca FILE.pem    trusts a CA the Windows way: the user's Root store
//   qm_wine_helper window CLASS TITLE         a top-level window, kept until it is closed
//   qm_wine_helper windows                    the titles of the visible top-level windows, a line
//                                             each, as hexadecimal handle, tab, title (UTF-8)
//   qm_wine_helper press HANDLE KEY           brings the window to the front and gives it a key
//                                             (return, escape) or asks it to close (close)
//   qm_wine_helper texts HANDLE               the texts of the window's controls, a line each
//   qm_wine_helper click HANDLE TEXT          clicks the window's button (or check box) of that text
//   qm_wine_helper pid HANDLE                 the Windows process id of the window's program
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

HWND parseHandle(const wchar_t* handle) {
    return reinterpret_cast<HWND>(static_cast<UINT_PTR>(wcstoull(handle, nullptr, 16)));
}

std::string utf8(const wchar_t* text, int n) {
    std::string out(size_t(n) * 4, '\0');
    const int m = WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), int(out.size()), nullptr, nullptr);
    out.resize(m > 0 ? size_t(m) : 0);
    return out;
}

int importRootCa(const wchar_t* file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    if (text.empty() || !CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64HEADER,
                                              nullptr, &size, nullptr, nullptr)) {
        std::fprintf(stderr, "no PEM certificate in the file\n");
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (!root) {
        std::fprintf(stderr, "Root store: error %lu\n", GetLastError());
        return 1;
    }
    const BOOL ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!ok)
        std::fprintf(stderr, "adding the certificate: error %lu\n", GetLastError());
    CertCloseStore(root, 0);
    return ok ? 0 : 1;
}

LRESULT CALLBACK standInProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    // Closing the window ends the process: the test ends what it started that way.
    if (message == WM_DESTROY)
        PostQuitMessage(0);
    return DefWindowProcW(w, message, wParam, lParam);
}

int standInWindow(const wchar_t* windowClass, const wchar_t* title) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = standInProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = windowClass;
    if (!RegisterClassW(&wc))
        return 1;
    HWND w = CreateWindowW(windowClass, title, WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
                           wc.hInstance, nullptr);
    if (!w)
        return 1;
    ShowWindow(w, SW_SHOWNOACTIVATE);
    std::printf("window ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

BOOL CALLBACK listWindow(HWND w, LPARAM) {
    if (!IsWindowVisible(w))
        return TRUE;
    wchar_t title[512];
    const int n = GetWindowTextW(w, title, 512);
    if (n <= 0)
        return TRUE;
    std::printf("%llx\t%s\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(w)),
                utf8(title, n).c_str());
    return TRUE;
}

int listWindows() {
    EnumWindows(listWindow, 0);
    std::fflush(stdout);
    return 0;
}

int press(const wchar_t* handle, const std::wstring& key) {
    HWND w = parseHandle(handle);
    if (!IsWindow(w))
        return 1;
    if (key == L"close")
        return PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 1;
    const WPARAM vk = key == L"escape" ? VK_ESCAPE : VK_RETURN;
    SetForegroundWindow(w);
    const UINT scan = MapVirtualKeyW(UINT(vk), MAPVK_VK_TO_VSC);
    PostMessageW(w, WM_KEYDOWN, vk, LPARAM(1 | (scan << 16)));
    PostMessageW(w, WM_KEYUP, vk, LPARAM(1 | (scan << 16) | (1u << 30) | (1u << 31)));
    return 0;
}

BOOL CALLBACK printText(HWND w, LPARAM) {
    wchar_t text[1024];
    const int n = GetWindowTextW(w, text, 1024);
    if (n > 0)
        std::printf("%s\n", utf8(text, n).c_str());
    return TRUE;
}

int texts(const wchar_t* handle) {
    HWND w = parseHandle(handle);
    if (!IsWindow(w))
        return 1;
    EnumChildWindows(w, printText, 0);
    std::fflush(stdout);
    return 0;
}

struct ButtonSearch {
    const wchar_t* text;
    HWND found;
};

BOOL CALLBACK findButton(HWND w, LPARAM search) {
    auto* s = reinterpret_cast<ButtonSearch*>(search);
    wchar_t text[1024];
    if (GetWindowTextW(w, text, 1024) > 0 && std::wstring(text) == s->text) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

int click(const wchar_t* handle, const wchar_t* text) {
    HWND w = parseHandle(handle);
    ButtonSearch search{text, nullptr};
    if (!IsWindow(w))
        return 1;
    EnumChildWindows(w, findButton, reinterpret_cast<LPARAM>(&search));
    if (!search.found) {
        std::fprintf(stderr, "no control of that text\n");
        return 1;
    }
    return PostMessageW(search.found, BM_CLICK, 0, 0) ? 0 : 1;
}

} // namespace

int processOf(const wchar_t* handle) {
    HWND w = parseHandle(handle);
    DWORD pid = 0;
    if (!IsWindow(w) || !GetWindowThreadProcessId(w, &pid))
        return 1;
    std::printf("%lu\n", static_cast<unsigned long>(pid));
    std::fflush(stdout);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"import-root-ca" && argc == 3)
        return importRootCa(argv[2]);
    if (command == L"window" && argc == 4)
        return standInWindow(argv[2], argv[3]);
    if (command == L"windows")
        return listWindows();
    if (command == L"press" && argc == 4)
        return press(argv[2], argv[3]);
    if (command == L"texts" && argc == 3)
        return texts(argv[2]);
    if (command == L"click" && argc == 4)
        return click(argv[2], argv[3]);
    if (command == L"pid" && argc == 3)
        return processOf(argv[2]);
    std::fprintf(stderr, "usage: qm_wine_helper import-root-ca FILE | window CLASS TITLE | windows | "
                         "press HANDLE KEY | texts HANDLE | click HANDLE TEXT | pid HANDLE\n");
    return 2;
}
