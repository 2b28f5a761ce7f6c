#include "../Threads.h"

#include <condition_variable>
#include <new>

namespace qm::platform {

namespace {

std::mutex& mutexOf(unsigned char* storage) {
    return *std::launder(reinterpret_cast<std::mutex*>(storage));
}

std::condition_variable& condOf(unsigned char* storage) {
    return *std::launder(reinterpret_cast<std::condition_variable*>(storage));
}

} // namespace

static_assert(sizeof(std::mutex) <= 64 && sizeof(std::condition_variable) <= 64);

Mutex::Mutex() {
    new (m_storage) std::mutex;
}
Mutex::~Mutex() {
    mutexOf(m_storage).~mutex();
}
void Mutex::lock() {
    mutexOf(m_storage).lock();
}
void Mutex::unlock() {
    mutexOf(m_storage).unlock();
}
bool Mutex::try_lock() {
    return mutexOf(m_storage).try_lock();
}

CondVar::CondVar() {
    new (m_storage) std::condition_variable;
}
CondVar::~CondVar() {
    condOf(m_storage).~condition_variable();
}

// The caller's lock goes on holding the mutex: the inner one only lends it to the wait.
void CondVar::wait(std::unique_lock<Mutex>& lock) {
    std::unique_lock inner(mutexOf(lock.mutex()->m_storage), std::adopt_lock);
    condOf(m_storage).wait(inner);
    inner.release();
}

bool CondVar::waitFor(std::unique_lock<Mutex>& lock, std::chrono::milliseconds timeout) {
    std::unique_lock inner(mutexOf(lock.mutex()->m_storage), std::adopt_lock);
    const bool woken = condOf(m_storage).wait_for(inner, timeout) == std::cv_status::no_timeout;
    inner.release();
    return woken;
}

void CondVar::notify_one() {
    condOf(m_storage).notify_one();
}
void CondVar::notify_all() {
    condOf(m_storage).notify_all();
}

} // namespace qm::platform
