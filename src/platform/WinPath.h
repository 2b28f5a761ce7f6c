#pragma once
// Fixed Windows paths such as "C:\ORVAN2000\PARA.DBF" mapped onto this system.
#include <string>

namespace qm::platform {

// On Windows the path is returned unchanged. Elsewhere a path of the form
// "X:\..." (or "X:/...") is mapped the way Wine maps drives:
// $WINEPREFIX/dosdevices/x: (WINEPREFIX defaults to ~/.wine), each part matched
// without regard to letter case; parts that do not exist are kept as written.
// Any other path is returned unchanged. Paths are UTF-8.
std::string ResolveWindowsPath(const std::string& path);

} // namespace qm::platform
