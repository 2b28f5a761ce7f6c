#pragma once
// A mutex and a condition variable for the threads that hand work to each other (the
// archive's pipeline, the checksum, the folder scan), as std's: they work with
// std::unique_lock and std::lock_guard. Elsewhere they are std's own. On Windows they are
// the system's slim reader/writer lock and condition variable: the MinGW threads
// library builds std's on events and semaphores, so that each wait and wake is a trip
// through the kernel (under Wine through its server, six times slower per hand-over).
#include <chrono>
#include <cstddef>
#include <mutex>

namespace qm::platform {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();
    bool try_lock();

private:
    friend class CondVar;
    alignas(std::max_align_t) unsigned char m_storage[64];
};

class CondVar {
public:
    CondVar();
    ~CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Waits until notified (or woken spuriously); `lock` holds its mutex before and after.
    void wait(std::unique_lock<Mutex>& lock);
    // As wait; false when `timeout` passed first.
    bool waitFor(std::unique_lock<Mutex>& lock, std::chrono::milliseconds timeout);
    void notify_one();
    void notify_all();

    template <typename Predicate> void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready())
            wait(lock);
    }
    // True when `ready` holds at the end, as std::condition_variable::wait_for.
    template <typename Predicate>
    bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::milliseconds timeout, Predicate ready) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!ready()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0) || !waitFor(lock, left))
                return ready();
        }
        return true;
    }

private:
    alignas(std::max_align_t) unsigned char m_storage[64];
};

} // namespace qm::platform
