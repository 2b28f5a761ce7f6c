#include "WinText.h"

#include "WinApi.h"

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

// "C:\..." or "\\server\share\...".
bool isAbsolute(const std::wstring& p) {
    if (p.size() >= 3 && p[1] == L':' && isSeparator(p[2]))
        return true;
    return p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]);
}

// A part "." or "..", which only the system's own path rules resolve.
bool hasDotPart(const std::wstring& p) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || isSeparator(p[i])) {
            const std::wstring part = p.substr(start, i - start);
            if (part == L"." || part == L"..")
                return true;
            start = i + 1;
        }
    }
    return false;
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
    std::wstring full = isAbsolute(path) && !hasDotPart(path) ? path : fullPath(path);
    // One "\" between parts; a UNC path keeps its two at the start.
    std::wstring clean;
    clean.reserve(full.size() + 8);
    const bool unc = full.size() >= 2 && isSeparator(full[0]) && isSeparator(full[1]);
    for (std::size_t i = unc ? 2 : 0; i < full.size(); ++i) {
        const wchar_t c = isSeparator(full[i]) ? L'\\' : full[i];
        if (c == L'\\' && !clean.empty() && clean.back() == L'\\')
            continue;
        clean.push_back(c);
    }
    if (unc)
        return L"\\\\?\\UNC\\" + clean;
    if (clean.size() >= 2 && clean[1] == L':')
        return L"\\\\?\\" + clean;
    return clean; // neither a drive nor a share: left to the system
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
