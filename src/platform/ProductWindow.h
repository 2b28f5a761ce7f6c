#pragma once
// Search for a running instance of the order-processing product.
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

inline constexpr const wchar_t* kProductWindowClass = L"ShellWindow";
inline constexpr const wchar_t* kProductWindowTitles[] = {
    L"Orvan v3.4 - Auftragsabwicklung",
    L"Orvan v3.5 - Auftragsabwicklung",
    L"Orvan v4.0 - Auftragsabwicklung",
};

// Tells the search whether the program runs on an X11 display. On Linux the product
// runs under Wine, where its main window is an ordinary X11 top-level window; without
// X11 (Wayland, offscreen) there is no window list to search. Ignored on Windows.
void SetX11Session(bool x11);

// The first of `titles` (in their order) for which a top-level window exists, as
// FindWindowW finds it: the class and the whole title, letter case aside. On X11 the
// Windows class of a window is not known, so only the title counts there; elsewhere
// without X11 nothing is found.
std::optional<std::wstring> FindFirstTopLevelWindow(const std::wstring& className,
                                                    const std::vector<std::wstring>& titles);

// True when a top-level window of this class and title exists.
bool FindTopLevelWindow(const std::wstring& className, const std::wstring& title);

// The first of the product's titles (in the order above) whose window exists.
std::optional<std::wstring> FindProductWindow();

} // namespace qm::platform
