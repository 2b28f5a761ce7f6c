#include "../WinPath.h"

// On Windows the fixed paths are the real ones.
namespace qm::platform {

std::string ResolveWindowsPath(const std::string& path) {
    return path;
}

} // namespace qm::platform
