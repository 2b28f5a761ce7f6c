#pragma once
// Windows only: how often the taskbar object was asked for. The Wine test uses it to show
// that a failed TaskbarInit is not tried again.

namespace qm::platform {

unsigned TaskbarCreateAttempts();

} // namespace qm::platform
