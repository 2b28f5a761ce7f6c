#include "SendQueue.h"

#if defined(__linux__)
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

bool connectionOpen(curl_socket_t socket) {
#if defined(__linux__)
    if (socket == CURL_SOCKET_BAD)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
        return info.tcpi_state == TCP_ESTABLISHED;
#else
    (void)socket;
#endif
    return true;
}

} // namespace qm::net
