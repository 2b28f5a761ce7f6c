#include "ProductWindow.h"

namespace qm::platform {

std::optional<std::wstring> FindProductWindow() {
    for (const wchar_t* title : kProductWindowTitles) {
        if (FindTopLevelWindow(kProductWindowClass, title))
            return std::wstring(title);
    }
    return std::nullopt;
}

} // namespace qm::platform
