#pragma once
// How screen readers learn of a changed status line.

namespace qm::platform {

// True where a value change that carries text reaches screen readers: the Windows
// bridge turns it into a UI Automation notification, which they speak wherever the
// focus is. The AT-SPI bridge has no such event and only logs one it cannot forward;
// screen readers there read the status bar's text on demand.
bool ScreenReadersHearValueChanges();

} // namespace qm::platform
