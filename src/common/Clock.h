#pragma once
// The one source of the current time, so that tests can set it.
#include <QDateTime>
#include <functional>

namespace qm {

// Local date and time now.
QDateTime now();

// Replaces the clock (tests); an empty function restores the system clock.
void setClock(std::function<QDateTime()> clock);

} // namespace qm
