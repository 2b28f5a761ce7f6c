#include "SendQueue.h"

#include "platform/Network.h"

namespace qm::net {

qint64 unsentBytes(curl_socket_t socket) {
    return platform::UnsentBytes(qint64(socket));
}

bool connectionOpen(curl_socket_t socket) {
    return platform::ConnectionOpen(qint64(socket));
}

} // namespace qm::net
