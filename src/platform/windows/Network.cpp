#include "../Network.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace qm::platform {

SocketNumber OpenSocket(int family, int type, int protocol) {
    const SOCKET s = ::socket(family, type, protocol);
    return s == INVALID_SOCKET ? kNoSocket : SocketNumber(s);
}

int CloseSocket(SocketNumber socket, bool reset) {
    if (reset) {
        linger cut{1, 0};
        ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&cut), sizeof cut);
    }
    return ::closesocket(SOCKET(socket));
}

void ShutdownSocket(SocketNumber socket) {
    ::shutdown(SOCKET(socket), SD_BOTH);
}

int PortOfAddress(int family, const void* address, std::size_t length) {
    if (family != AF_INET || length < sizeof(sockaddr_in))
        return 0;
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return ntohs(in.sin_port);
}

// Windows sizes the send buffer to the line (send buffer auto-tuning), so little waits
// unseen there; it tells no queue length.
std::int64_t UnsentBytes(SocketNumber) {
    return 0;
}

bool AwaitPeerClose(SocketNumber socket, int milliseconds) {
    WSAPOLLFD p{};
    p.fd = SOCKET(socket);
    p.events = POLLRDNORM;
    while (::WSAPoll(&p, 1, milliseconds) == 1) {
        char buffer[512];
        const int n = ::recv(SOCKET(socket), buffer, sizeof buffer, 0);
        if (n == 0)
            return true;
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)
            return true;
    }
    return false;
}

bool ConnectionOpen(SocketNumber) {
    return true;
}

} // namespace qm::platform
