#pragma once
// The sockets of the network library's connections, which the FTP client opens and
// closes itself to watch them. A socket travels as a number: a SOCKET on Windows, a
// descriptor elsewhere; -1 is none.
#include <cstddef>
#include <cstdint>

namespace qm::platform {

using SocketNumber = std::int64_t;
inline constexpr SocketNumber kNoSocket = -1;

// socket(); kNoSocket when the system refuses.
SocketNumber OpenSocket(int family, int type, int protocol);
// Closes the socket; with `reset` the connection is reset instead of closed in order,
// so that what still waits in the send queue is dropped. 0, or not 0 on failure.
int CloseSocket(SocketNumber socket, bool reset);
// Ends both directions of the connection without closing the socket.
void ShutdownSocket(SocketNumber socket);
// The port of an IPv4 address (`family` and the address as the library gives them);
// 0 for any other.
int PortOfAddress(int family, const void* address, std::size_t length);

// What an upload's socket still holds: the network library counts a byte as sent once
// the system has taken it, but on a slow line megabytes can wait in the send queue.
// Bytes in the queue that the peer has not acknowledged; 0 where the system cannot tell
// (Windows sizes the send buffer to the line instead).
std::int64_t UnsentBytes(SocketNumber socket);
// Reads and drops what arrives on the socket for up to `milliseconds`: true once the peer has
// closed the connection (or it broke), false when the time ran out first. After its
// last reply (221 to QUIT) a server ends the session; waiting for that lets it free the
// session's place before the next login.
bool AwaitPeerClose(SocketNumber socket, int milliseconds);
// False once the connection can no longer deliver what waits (reset or closed by the
// peer); true while it can, and where the system cannot tell.
bool ConnectionOpen(SocketNumber socket);

} // namespace qm::platform
