#include "SendQueue.h"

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

} // namespace qm::net
