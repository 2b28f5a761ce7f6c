#include "../Accessibility.h"

namespace qm::platform {

bool ScreenReadersHearValueChanges() {
    return false;
}

} // namespace qm::platform
