#include "SystemInfo.h"

namespace qm::platform {

std::wstring FormatOsDescription(const OsVersion& v) {
    const std::wstring edition = v.is64Bit ? L"64-Bit-Edition" : L"32-Bit-Edition";
    std::wstring text = v.name;
    if (v.servicePack > 0)
        text += L" Service Pack " + std::to_wstring(v.servicePack);
    text += L" (Version " + std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) + L", Build " +
            std::to_wstring(v.build) + L", " + edition + L")";
    return text;
}

std::wstring WindowsVersionName(unsigned major, unsigned minor, unsigned build, bool isServer, bool isR2) {
    if (major == 5 && minor == 0)
        return L"Windows 2000";
    if (major == 5 && minor == 1)
        return L"Windows XP";
    if (major == 5 && minor == 2) {
        // 5.2 is also XP x64, which is a workstation system.
        if (!isServer)
            return L"Windows XP";
        return isR2 ? L"Windows Server 2003 R2" : L"Windows Server 2003";
    }
    if (major == 6 && minor == 0)
        return isServer ? L"Windows Server 2008" : L"Windows Vista";
    if (major == 6 && minor == 1)
        return isServer ? L"Windows Server 2008 R2" : L"Windows 7";
    if (major == 6 && minor == 2)
        return isServer ? L"Windows Server 2012" : L"Windows 8";
    if (major == 6 && minor == 3)
        return isServer ? L"Windows Server 2012 R2" : L"Windows 8.1";
    if (major == 10 && minor == 0) {
        if (!isServer)
            return build >= 22000 ? L"Windows 11" : L"Windows 10";
        if (build >= 26100)
            return L"Windows Server 2025";
        if (build >= 20348)
            return L"Windows Server 2022";
        if (build >= 17763)
            return L"Windows Server 2019";
        return L"Windows Server 2016";
    }
    return L"Windows";
}

} // namespace qm::platform
