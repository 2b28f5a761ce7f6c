#include "../ProductWindow.h"

// Without the Windows window list the product cannot be running here.
namespace qm::platform {

bool FindTopLevelWindow(const std::wstring&, const std::wstring&) {
    return false;
}

} // namespace qm::platform
