#include "../AnsiCodePage.h"

#include "WinApi.h"

namespace qm::platform {

namespace {

// WideCharToMultiByte counts in int; longer texts go in pieces that never split a surrogate pair.
constexpr std::size_t kChunk = 1u << 20;

bool isHighSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

} // namespace

std::string ToAnsiCodePage(const std::wstring& text) {
    // Without best-fit letters ("Łódź" would become "Lódz"): a character the code page lacks
    // becomes "?", as everywhere, so that the reader sees that something is missing instead
    // of a name that was never typed. With the UTF-8 system code page (a Windows 10 option)
    // the call rejects both the flag and a default character, and UTF-8 holds every
    // character anyway.
    const UINT codePage = GetACP();
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* defaultChar = codePage == CP_UTF8 ? nullptr : "?";
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t count = text.size() - pos < kChunk ? text.size() - pos : kChunk;
        if (pos + count < text.size() && isHighSurrogate(text[pos + count - 1]))
            --count;
        const wchar_t* piece = text.data() + pos;
        const int wideLength = static_cast<int>(count);
        const int length =
            WideCharToMultiByte(CP_ACP, flags, piece, wideLength, nullptr, 0, defaultChar, nullptr);
        if (length > 0) {
            const std::size_t start = out.size();
            out.resize(start + static_cast<std::size_t>(length));
            WideCharToMultiByte(CP_ACP, flags, piece, wideLength, out.data() + start, length, defaultChar,
                                nullptr);
        }
        pos += count;
    }
    return out;
}

} // namespace qm::platform
