#include "../WinPath.h"

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm::platform {

namespace {

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `dir` that matches `part` without regard to case; an exact match wins.
std::string matchPart(const std::string& dir, const std::string& part) {
    struct stat st {};
    if (lstat((dir + "/" + part).c_str(), &st) == 0)
        return part;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return part;
    std::string found = part;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (equalsIgnoringCase(name, part)) {
            found = name;
            break;
        }
    }
    closedir(d);
    return found;
}

std::string winePrefix() {
    if (const char* p = std::getenv("WINEPREFIX"); p && *p)
        return p;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.wine";
}

} // namespace

std::string ResolveWindowsPath(const std::string& path) {
    const bool hasDrive = path.size() >= 2 && path[1] == ':' &&
                          ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (!hasDrive)
        return path;
    std::vector<std::string> parts;
    std::string current;
    for (std::size_t i = 2; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\' || c == '/') {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        parts.push_back(current);

    std::string resolved = winePrefix() + "/dosdevices/" + std::string(1, asciiLower(path[0])) + ":";
    bool exists = isDirectory(resolved);
    for (const std::string& part : parts) {
        if (part == ".")
            continue;
        // Once a part is missing, the rest cannot be matched against anything.
        const std::string name = exists ? matchPart(resolved, part) : part;
        resolved += "/" + name;
        exists = exists && isDirectory(resolved);
    }
    return resolved;
}

} // namespace qm::platform
