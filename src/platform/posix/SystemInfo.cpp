#include "../SystemInfo.h"

#include "Utf8.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace qm::platform {

namespace {

std::wstring widen(const std::string& ascii) {
    // Host names, kernel releases and os-release names are ASCII; other bytes are
    // passed through as Latin-1 rather than dropped.
    std::wstring out;
    out.reserve(ascii.size());
    for (unsigned char c : ascii)
        out.push_back(static_cast<wchar_t>(c));
    return out;
}

std::string unquote(std::string s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return s;
}

std::string prettyOsName(const char* fallback) {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string v = unquote(line.substr(12));
            if (!v.empty())
                return v;
        }
    }
    return fallback;
}

} // namespace

std::wstring GetComputerNameText() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    std::string name(buf);
    // The NetBIOS name is the host name's first label.
    if (auto dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    if (name.size() > 15)
        name.resize(15);
    return widen(name);
}

std::wstring GetEnvVarValue(const std::wstring& name) {
    std::string narrow;
    for (wchar_t c : name)
        narrow.push_back(static_cast<char>(c));
    const char* v = std::getenv(narrow.c_str());
    if (!v)
        return {};
    return DecodeUtf8(v);
}

OsVersion CurrentOsVersion() {
    OsVersion v;
    utsname u{};
    if (uname(&u) != 0) {
        v.name = L"Unbekanntes System";
        return v;
    }
    v.name = widen(prettyOsName(u.sysname));
    // Kernel release such as "6.1.0-18-amd64": version 6.1, build 0.
    unsigned parts[3] = {0, 0, 0};
    const char* s = u.release;
    for (int i = 0; i < 3 && *s; ++i) {
        char* end = nullptr;
        parts[i] = static_cast<unsigned>(std::strtoul(s, &end, 10));
        if (end == s || *end != '.') {
            break;
        }
        s = end + 1;
    }
    v.major = parts[0];
    v.minor = parts[1];
    v.build = parts[2];
    const std::string machine = u.machine;
    v.is64Bit = machine.find("64") != std::string::npos || sizeof(void*) == 8;
    return v;
}

} // namespace qm::platform
