#include "Taskbar.h"

namespace qm::platform {

int TaskbarFlagForState(std::uint8_t state) {
    switch (state) {
    case 1:
        return 1; // TBPF_INDETERMINATE
    case 2:
        return 2; // TBPF_NORMAL
    case 3:
        return 4; // TBPF_ERROR
    case 4:
        return 8; // TBPF_PAUSED
    default:
        return 0; // TBPF_NOPROGRESS
    }
}

} // namespace qm::platform
