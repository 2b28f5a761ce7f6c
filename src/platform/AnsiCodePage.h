#pragma once
// The machine's 8-bit code page, used for the report file on the server.
#include <string>

namespace qm::platform {

// Converts to the ANSI code page (Windows: CP_ACP; elsewhere code page 1252).
// Characters the code page cannot hold become '?' on every system, never a look-alike
// letter: the report names files and customers, and a name changed to another that
// looks right would mislead (the mail carries the whole text). No byte-order mark.
std::string ToAnsiCodePage(const std::wstring& text);

} // namespace qm::platform
