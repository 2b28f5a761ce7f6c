#include "../SystemInfo.h"

#include "WinApi.h"

namespace qm::platform {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// GetVersionEx answers with the version the program's manifest claims to know, so a program
// without one would report Windows 8 on Windows 11; ntdll tells the truth.
bool readTrueVersion(OSVERSIONINFOEXW& info) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return false;
    const FARPROC proc = GetProcAddress(ntdll, "RtlGetVersion");
    if (!proc)
        return false;
    // Through a generic function pointer type, which compilers accept without a cast warning.
    const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(proc));
    info = {};
    info.dwOSVersionInfoSize = sizeof info;
    return rtlGetVersion(&info) == 0; // STATUS_SUCCESS
}

bool isSystem64Bit() {
    if constexpr (sizeof(void*) == 8) {
        return true;
    } else {
        BOOL wow64 = FALSE;
        return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
    }
}

} // namespace

std::wstring GetComputerNameText() {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buffer, &size))
        return {};
    return std::wstring(buffer, size);
}

std::wstring GetEnvVarValue(const std::wstring& name) {
    DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    // The value may change between asking for its length and reading it; ask again then.
    while (needed > 0) {
        std::wstring value(needed, L'\0');
        const DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), needed);
        if (got == 0)
            return {};
        if (got < needed) {
            value.resize(got);
            return value;
        }
        needed = got;
    }
    return {};
}

OsVersion CurrentOsVersion() {
    OsVersion v;
    v.is64Bit = isSystem64Bit();
    OSVERSIONINFOEXW info{};
    if (!readTrueVersion(info)) {
        v.name = WindowsVersionName(0, 0, 0, false, false);
        return v;
    }
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    v.build = info.dwBuildNumber;
    v.servicePack = info.wServicePackMajor;
    const bool isServer = info.wProductType != VER_NT_WORKSTATION;
    const bool isR2 = GetSystemMetrics(SM_SERVERR2) != 0;
    v.name = WindowsVersionName(v.major, v.minor, v.build, isServer, isR2);
    return v;
}

} // namespace qm::platform
