#pragma once
// Progress of the transfer mirrored on the program's taskbar button.
// Every call is safe without the shell interface; it then returns false.
#include <cstdint>

namespace qm::platform {

// Native handle of the main window (HWND on Windows). Asked for at each call,
// so a re-created window handle is always the current one.
using WindowHandle = void*;
using WindowHandleProvider = WindowHandle (*)();
void TaskbarSetWindowProvider(WindowHandleProvider provider);

bool TaskbarInit();
bool TaskbarAvailable();
bool TaskbarSetState(std::uint8_t state);
bool TaskbarSetValue(std::uint64_t completed, std::uint64_t total);
// Drops the interface at program end.
void TaskbarRelease();

// Shell flag for one of the program's states: 1 indeterminate (1), 2 normal (2),
// 3 error (4), 4 paused (8), anything else no progress (0).
int TaskbarFlagForState(std::uint8_t state);

} // namespace qm::platform
