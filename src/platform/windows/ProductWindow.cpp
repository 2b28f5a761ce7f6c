#include "../ProductWindow.h"

#include "WinApi.h"

namespace qm::platform {

bool FindTopLevelWindow(const std::wstring& className, const std::wstring& title) {
    // Class and the whole title must match; hidden windows count, child windows do not.
    return FindWindowW(className.c_str(), title.c_str()) != nullptr;
}

} // namespace qm::platform
