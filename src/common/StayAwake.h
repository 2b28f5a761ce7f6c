#pragma once
// Keeps the system from falling asleep while the program packs or sends (the display may
// still go dark as usual), and lets go however the work ends. Holds of several objects
// nest. Used on the window's thread only: Windows keeps the request with its thread.
#include "platform/Process.h"

namespace qm {

class StayAwake {
public:
    // Holds at once unless told otherwise.
    explicit StayAwake(bool holdNow = true) {
        if (holdNow)
            hold();
    }
    ~StayAwake() { release(); }
    StayAwake(const StayAwake&) = delete;
    StayAwake& operator=(const StayAwake&) = delete;

    void hold() {
        if (!m_held)
            platform::HoldSystemAwake();
        m_held = true;
    }
    // Before anything that waits for the customer: the work has ended.
    void release() {
        if (m_held)
            platform::ReleaseSystemAwake();
        m_held = false;
    }

private:
    bool m_held = false;
};

} // namespace qm
