#include "../Threads.h"

#include "WinApi.h"

#include <new>

namespace qm::platform {

namespace {

SRWLOCK* lockOf(unsigned char* storage) {
    return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}

CONDITION_VARIABLE* condOf(unsigned char* storage) {
    return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(storage));
}

} // namespace

static_assert(sizeof(SRWLOCK) <= 64 && sizeof(CONDITION_VARIABLE) <= 64);

// Neither needs releasing: both are a pointer's worth of state.
Mutex::Mutex() {
    InitializeSRWLock(new (m_storage) SRWLOCK);
}
Mutex::~Mutex() = default;
void Mutex::lock() {
    AcquireSRWLockExclusive(lockOf(m_storage));
}
void Mutex::unlock() {
    ReleaseSRWLockExclusive(lockOf(m_storage));
}
bool Mutex::try_lock() {
    return TryAcquireSRWLockExclusive(lockOf(m_storage)) != 0;
}

CondVar::CondVar() {
    InitializeConditionVariable(new (m_storage) CONDITION_VARIABLE);
}
CondVar::~CondVar() = default;

void CondVar::wait(std::unique_lock<Mutex>& lock) {
    SleepConditionVariableSRW(condOf(m_storage), lockOf(lock.mutex()->m_storage), INFINITE, 0);
}

bool CondVar::waitFor(std::unique_lock<Mutex>& lock, std::chrono::milliseconds timeout) {
    const DWORD ms = timeout.count() <= 0            ? 0
                     : timeout.count() >= 0x7FFFFFFF ? 0x7FFFFFFE
                                                     : DWORD(timeout.count());
    return SleepConditionVariableSRW(condOf(m_storage), lockOf(lock.mutex()->m_storage), ms, 0) != 0;
}

void CondVar::notify_one() {
    WakeConditionVariable(condOf(m_storage));
}
void CondVar::notify_all() {
    WakeAllConditionVariable(condOf(m_storage));
}

} // namespace qm::platform
