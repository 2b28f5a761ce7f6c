#include "ThreadGroup.h"

#include <condition_variable>
#include <mutex>

namespace qm {

// Shared with the threads, so that a thread let go still finds it when it ends.
struct ThreadGroup::Count {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

ThreadGroup::ThreadGroup() : m_count(std::make_shared<Count>()) {}

ThreadGroup::~ThreadGroup() {
    endWithin(std::chrono::milliseconds(0));
}

void ThreadGroup::start(std::function<void()> work) {
    m_threads.reserve(m_threads.size() + 1); // no allocation left once the thread runs
    {
        std::lock_guard lock(m_count->mutex);
        ++m_count->running;
    }
    try {
        m_threads.emplace_back([count = m_count, work = std::move(work)] {
            work();
            std::lock_guard lock(count->mutex);
            --count->running;
            count->ended.notify_all();
        });
    } catch (...) {
        std::lock_guard lock(m_count->mutex);
        --m_count->running;
        throw;
    }
}

bool ThreadGroup::endWithin(std::chrono::milliseconds patience) {
    bool allEnded = false;
    {
        std::unique_lock lock(m_count->mutex);
        allEnded = m_count->ended.wait_for(lock, patience, [&] { return m_count->running == 0; });
    }
    // A thread that ended is gone whether joined or let go; only a joined one has surely
    // left the work function's last statement behind.
    for (std::thread& t : m_threads) {
        if (allEnded)
            t.join();
        else
            t.detach();
    }
    m_threads.clear();
    return allEnded;
}

void ThreadGroup::join() {
    for (std::thread& t : m_threads)
        t.join();
    m_threads.clear();
}

} // namespace qm
