#include "../Process.h"

#include "WinApi.h"

namespace qm::platform {

namespace {
int gAwakeHolds = 0; // the window's thread's
} // namespace

void LowerThisThreadsPriority() {}

void ReturnLargeBlocksAtOnce() {}

void ReturnFreeMemory() {}

void HoldSystemAwake() {
    // The system, not the display: a long upload must survive the idle timer, while the
    // screen may go dark as usual.
    if (gAwakeHolds++ == 0)
        SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

void ReleaseSystemAwake() {
    if (gAwakeHolds > 0 && --gAwakeHolds == 0)
        SetThreadExecutionState(ES_CONTINUOUS);
}

int SystemAwakeHolds() {
    return gAwakeHolds;
}

} // namespace qm::platform
