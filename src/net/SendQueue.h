#pragma once
// What an upload's socket still holds: libcurl counts a byte as sent once the kernel has
// taken it, but on a slow line megabytes can wait in the send queue. Progress shown to
// the customer counts what the network has taken instead, and the read side waits while
// more than a moment's worth is queued, so that an abort stops close to where it was
// asked for and the end of an upload is not reported seconds early.
#include <QtGlobal>
#include <chrono>
#include <curl/curl.h>

namespace qm::net {

// Bytes in the socket's send queue that the peer has not acknowledged; 0 where the
// system cannot tell (there the send buffer is sized to the link by the system).
qint64 unsentBytes(curl_socket_t socket);

// The queue allowed while data flows: half a second at the rate measured so far, at
// least kFloor, so that the line stays full on fast links.
class InFlightLimit {
public:
    static constexpr qint64 kFloor = 256 * 1024;

    void reset();
    // Feeds the bytes delivered so far; returns the current limit.
    qint64 update(qint64 delivered);

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_since{};
    qint64 m_deliveredSince = 0;
    double m_rate = 0; // bytes per second
    bool m_started = false;
};

} // namespace qm::net
