#include "../ProductWindow.h"

#include "WinApi.h"

namespace qm::platform {

void SetX11Session(bool) {}

std::optional<std::wstring> FindFirstTopLevelWindow(const std::wstring& className,
                                                    const std::vector<std::wstring>& titles) {
    // Class and the whole title must match; hidden windows count, child windows do not.
    for (const std::wstring& title : titles) {
        if (FindWindowW(className.c_str(), title.c_str()) != nullptr)
            return title;
    }
    return std::nullopt;
}

} // namespace qm::platform
