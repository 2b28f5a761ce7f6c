#pragma once
// Search for a running instance of the order-processing product.
#include <optional>
#include <string>

namespace qm::platform {

inline constexpr const wchar_t* kProductWindowClass = L"ShellWindow";
inline constexpr const wchar_t* kProductWindowTitles[] = {
    L"Orvan v3.4 - Auftragsabwicklung",
    L"Orvan v3.5 - Auftragsabwicklung",
    L"Orvan v4.0 - Auftragsabwicklung",
};

// True when a top-level window of exactly this class and title exists.
bool FindTopLevelWindow(const std::wstring& className, const std::wstring& title);

// The first of the product's titles (in the order above) whose window exists.
std::optional<std::wstring> FindProductWindow();

} // namespace qm::platform
