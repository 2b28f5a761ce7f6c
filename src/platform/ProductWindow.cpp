#include "ProductWindow.h"

namespace qm::platform {

bool FindTopLevelWindow(const std::wstring& className, const std::wstring& title) {
    return FindFirstTopLevelWindow(className, {title}).has_value();
}

std::optional<std::wstring> FindProductWindow() {
    return FindFirstTopLevelWindow(
        kProductWindowClass,
        std::vector<std::wstring>(std::begin(kProductWindowTitles), std::end(kProductWindowTitles)));
}

} // namespace qm::platform
