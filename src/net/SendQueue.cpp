#include "SendQueue.h"

#include <algorithm>

#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace qm::net {

qint64 unsentBytes(curl_socket_t socket) {
#if defined(__linux__)
    if (socket == CURL_SOCKET_BAD)
        return 0;
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0)
        return queued;
#else
    (void)socket;
#endif
    return 0;
}

void InFlightLimit::reset() {
    m_started = false;
    m_rate = 0;
    m_deliveredSince = 0;
}

qint64 InFlightLimit::update(qint64 delivered) {
    const auto now = Clock::now();
    if (!m_started) {
        m_started = true;
        m_since = now;
        m_deliveredSince = delivered;
    }
    const double seconds = std::chrono::duration<double>(now - m_since).count();
    if (seconds >= 0.1) {
        const double rate = double(delivered - m_deliveredSince) / seconds;
        m_rate = m_rate == 0 ? rate : (m_rate + rate) / 2;
        m_since = now;
        m_deliveredSince = delivered;
    }
    return std::max(kFloor, qint64(m_rate / 2));
}

} // namespace qm::net
