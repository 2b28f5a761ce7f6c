#pragma once
// Facts about this PC for the transfer report.
#include <string>

namespace qm::platform {

// NetBIOS name on Windows; elsewhere the host name. At most 15 characters.
std::wstring GetComputerNameText();

// Value of an environment variable; empty when it is unset or empty.
std::wstring GetEnvVarValue(const std::wstring& name);

struct OsVersion {
    std::wstring name; // "Windows 7", ...; on other systems the system's name
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    unsigned servicePack = 0; // 0: none installed
    bool is64Bit = false;
};

// "%s (Version %d.%d, Build %d, %s)" or, with a service pack,
// "%s Service Pack %d (Version %d.%d, Build %d, %s)"; the edition is
// "64-Bit-Edition" or "32-Bit-Edition".
std::wstring FormatOsDescription(const OsVersion& v);

// Name of a Windows version as the report lists it; "Windows" when unknown.
std::wstring WindowsVersionName(unsigned major, unsigned minor, unsigned build, bool isServer, bool isR2);

// The running system, read afresh.
OsVersion CurrentOsVersion();
inline std::wstring OsDescription() {
    return FormatOsDescription(CurrentOsVersion());
}

} // namespace qm::platform
