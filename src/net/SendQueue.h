#pragma once
// What an upload's socket still holds: libcurl counts a byte as sent once the kernel has
// taken it, but on a slow line megabytes can wait in the send queue. Progress shown to
// the customer counts what the network has taken instead, and the end of an upload waits
// for the queue to drain, so that it is not reported seconds early.
#include <QtGlobal>
#include <curl/curl.h>

namespace qm::net {

// Bytes in the socket's send queue that the peer has not acknowledged; 0 where the
// system cannot tell (there the send buffer is sized to the link by the system).
qint64 unsentBytes(curl_socket_t socket);

// False once the connection can no longer deliver what waits (reset or closed by the peer);
// true while it can, and where the system cannot tell.
bool connectionOpen(curl_socket_t socket);

} // namespace qm::net
