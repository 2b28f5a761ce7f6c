#include "../Network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace qm::platform {

SocketNumber OpenSocket(int family, int type, int protocol) {
    const int s = ::socket(family, type, protocol);
    return s < 0 ? kNoSocket : SocketNumber(s);
}

int CloseSocket(SocketNumber socket, bool reset) {
    if (reset) {
        linger cut{1, 0};
        ::setsockopt(int(socket), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    }
    return ::close(int(socket));
}

void ShutdownSocket(SocketNumber socket) {
    ::shutdown(int(socket), SHUT_RDWR);
}

int PortOfAddress(int family, const void* address, std::size_t length) {
    if (family != AF_INET || length < sizeof(sockaddr_in))
        return 0;
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return ntohs(in.sin_port);
}

bool AwaitPeerClose(SocketNumber socket, int milliseconds) {
    pollfd p{int(socket), POLLIN, 0};
    while (::poll(&p, 1, milliseconds) == 1) {
        char buffer[512];
        const ssize_t n = ::recv(int(socket), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return true;
        // (What came counts against no time: a server says little after its 221.)
    }
    return false;
}

std::int64_t UnsentBytes(SocketNumber socket) {
#if defined(__linux__)
    if (socket == kNoSocket)
        return 0;
    int queued = 0;
    if (::ioctl(int(socket), SIOCOUTQ, &queued) == 0 && queued > 0)
        return queued;
#else
    (void)socket;
#endif
    return 0;
}

bool ConnectionOpen(SocketNumber socket) {
#if defined(__linux__)
    if (socket == kNoSocket)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(int(socket), IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
        return info.tcpi_state == TCP_ESTABLISHED;
#else
    (void)socket;
#endif
    return true;
}

} // namespace qm::platform
