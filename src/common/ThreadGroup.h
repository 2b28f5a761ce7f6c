#pragma once
// Threads that read files for the window: the packing, the folder scan and the checksum. A
// read from a network drive that went away may not return for minutes, or ever; the window
// must not wait for it when the customer ends the program. So the owner asks them to stop,
// waits a moment and lets those go that are still stuck. Everything such a thread touches
// must be its own: the function it runs holds it (a shared_ptr captured by value), never a
// reference into the owner.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qm {

class ThreadGroup {
public:
    // How long an owner waits for threads asked to stop before it lets them go: long enough for
    // any read from a disk that answers, short enough that closing the window feels immediate.
    static constexpr std::chrono::milliseconds kPatience{200};

    ThreadGroup();
    // Ends like endWithin(0) for those still running: never std::terminate for a joinable thread.
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Runs `work` on a new thread. Raises std::system_error when the system starts no more
    // threads, std::bad_alloc without memory; those started before keep running.
    void start(std::function<void()> work);
    // Threads started.
    int size() const { return int(m_threads.size()); }
    // Waits until every thread has ended, at most `patience`; ended ones are joined, the others
    // let go (detached). True when none was left running. The group can start threads again.
    bool endWithin(std::chrono::milliseconds patience);
    // Waits for every thread however long it takes.
    void join();

private:
    struct Count;
    std::shared_ptr<Count> m_count;
    std::vector<std::thread> m_threads;
};

} // namespace qm
