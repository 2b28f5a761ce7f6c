#pragma once
// UTF-8 as this system's text (environment, X11 window titles), decoded by hand to
// stay free of locale state.
#include <string>
#include <string_view>

namespace qm::platform {

// One wide character per code point; a broken sequence gives U+FFFD.
inline std::wstring DecodeUtf8(std::string_view text) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned cp = *p;
        int extra = 0;
        if (cp >= 0xF0 && cp < 0xF8) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            extra = 2;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            extra = 1;
        } else if (cp >= 0x80) {
            cp = 0xFFFD;
        }
        ++p;
        for (int i = 0; i < extra; ++i) {
            if (p == end || (*p & 0xC0) != 0x80) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
        }
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

} // namespace qm::platform
