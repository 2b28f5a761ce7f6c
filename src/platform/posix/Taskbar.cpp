#include "../Taskbar.h"

// No taskbar progress facility here: every call reports that nothing was done.
namespace qm::platform {

void TaskbarSetWindowProvider(WindowHandleProvider) {}
bool TaskbarInit() {
    return false;
}
bool TaskbarAvailable() {
    return false;
}
bool TaskbarSetState(std::uint8_t) {
    return false;
}
bool TaskbarSetValue(std::uint64_t, std::uint64_t) {
    return false;
}
void TaskbarRelease() {}

} // namespace qm::platform
