#include "Clock.h"

namespace qm {

namespace {
std::function<QDateTime()>& clockFn() {
    static std::function<QDateTime()> fn;
    return fn;
}
} // namespace

QDateTime now() {
    const auto& fn = clockFn();
    return fn ? fn() : QDateTime::currentDateTime();
}

void setClock(std::function<QDateTime()> clock) {
    clockFn() = std::move(clock);
}

} // namespace qm
