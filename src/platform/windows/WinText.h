#pragma once
// Windows only: UTF-16 names and paths as the platform's byte strings, and the system's
// words for an error.
#include <string>

namespace qm::platform {

// UTF-16 as WTF-8: UTF-8, with an unpaired surrogate as the three bytes of its number,
// so that FromWtf8 gives back every name exactly.
std::string ToWtf8(const std::wstring& text);
// WTF-8 (and so UTF-8) to UTF-16; a byte that starts no sequence becomes U+FFFD.
std::wstring FromWtf8(const std::string& bytes);

// The path in the form that lifts the 260-character limit ("\\?\C:\...",
// "\\?\UNC\server\share\..."). That form is taken as it stands, so separators are
// made "\", "." and ".." parts resolved, and a relative path is made whole from the
// system's current folder first. Names keep the dots and blanks they end in ("x.", "y ").
std::wstring LongPath(const std::wstring& path);

// FormatMessage's text for a system error number, in UTF-8, without the line break.
std::string SystemWords(unsigned long number);

} // namespace qm::platform
