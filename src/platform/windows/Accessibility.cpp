#include "../Accessibility.h"

namespace qm::platform {

bool ScreenReadersHearValueChanges() {
    return true;
}

} // namespace qm::platform
