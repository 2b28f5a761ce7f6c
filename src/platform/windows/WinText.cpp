#include "WinText.h"

#include "WinApi.h"

#include <vector>

namespace qm::platform {

namespace {

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

bool isHigh(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

std::wstring fullPath(const std::wstring& path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    while (size > 0) {
        std::wstring full(size, L'\0');
        const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
        if (n == 0)
            break;
        if (n < size) {
            full.resize(n);
            return full;
        }
        size = n;
    }
    return path;
}

// The long form of `root` ("C:\" or "\\server\share", its first `rootNames` names, which ".."
// keeps, as the system's rules do) with the parts of `rest` after it. "." and ".." parts are
// resolved here, never by GetFullPathNameW, which also cuts the dots and blanks a name may
// end in ("x." would reach "x").
std::wstring resolvedPath(const std::wstring& root, const std::wstring& rest, std::size_t rootNames) {
    std::vector<std::wstring> parts;
    const auto take = [&](const std::wstring& text) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && !isSeparator(text[i]))
                continue;
            std::wstring part = text.substr(start, i - start);
            start = i + 1;
            if (part.empty() || part == L".")
                continue;
            if (part == L"..") {
                if (parts.size() > rootNames)
                    parts.pop_back();
                continue;
            }
            parts.push_back(std::move(part));
        }
    };
    take(root);
    take(rest);
    const bool unc = root.size() >= 2 && isSeparator(root[0]) && isSeparator(root[1]);
    std::wstring full = unc ? L"\\\\?\\UNC" : L"\\\\?";
    for (const std::wstring& part : parts)
        full += L"\\" + part;
    // A drive's root keeps its "\" ("\\?\C:" names the volume, not its root folder), and so
    // does a path given with one at its end.
    if ((!unc && parts.size() == rootNames) || (!rest.empty() && isSeparator(rest.back())))
        full += L"\\";
    return full;
}

} // namespace

std::string ToWtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = char32_t(text[i]);
        if (isHigh(c) && i + 1 < text.size() && isLow(char32_t(text[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::wstring FromWtf8(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        std::size_t extra = 0;
        char32_t c = 0;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            c = b & 0x07;
        } else {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        bool ok = i + extra < n;
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms and numbers beyond U+10FFFF are no name's bytes.
        const char32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
        if (!ok || (extra > 0 && c < least) || c > 0x10FFFF) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(wchar_t(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(wchar_t(c));
        }
        i += extra + 1;
    }
    return out;
}

std::wstring LongPath(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0 || path.empty())
        return path;
    const auto sep = [&](std::size_t i) { return i < path.size() && isSeparator(path[i]); };
    const bool drive = path.size() >= 2 && path[1] == L':';
    if (drive && sep(2))
        return resolvedPath(path.substr(0, 3), path.substr(3), 1);
    if (sep(0) && sep(1)) {
        // "\\server\share\...": the server and the share are the root, which ".." keeps.
        std::size_t i = 0;
        while (sep(i))
            ++i;
        std::size_t end = i;
        for (int part = 0; part < 2; ++part) {
            while (end < path.size() && !sep(end))
                ++end;
            if (part == 0)
                while (sep(end))
                    ++end;
        }
        const std::wstring root = path.substr(i, end - i);
        if (root.empty())
            return path; // no server named: left to the system
        return resolvedPath(L"\\\\" + root, path.substr(end), 2);
    }
    // Relative to a current folder, which only the system knows: of the drive ("C:x"), the
    // current drive's root ("\x") or the process ("x"). Only that folder comes from it.
    const std::size_t own = drive ? 2 : sep(0) ? 1 : 0;
    const std::wstring base = fullPath(drive ? path.substr(0, 2) : own == 1 ? L"\\" : L".");
    if (base.size() >= 3 && base[1] == L':' && isSeparator(base[2]))
        return resolvedPath(base.substr(0, 3), base.substr(3) + L"\\" + path.substr(own), 1);
    if (base.size() >= 3 && isSeparator(base[0]) && isSeparator(base[1]))
        return LongPath(base + L"\\" + path.substr(own));
    return path; // neither a drive nor a share: left to the system
}

std::string SystemWords(unsigned long number) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(number), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text)
        LocalFree(text);
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L' '))
        words.pop_back();
    if (words.empty())
        return "Systemfehler " + std::to_string(number);
    return ToWtf8(words);
}

} // namespace qm::platform
