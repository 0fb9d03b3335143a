// Who is at the other end of a loopback TCP connection.
//
// Every account on the machine can connect to a loopback port, so a server
// that serves one user, and a client that hands a secret to one, must learn
// the account behind the other end of the connection. On Linux that is the
// owner of the other end's socket, found through the kernel's socket
// diagnostics (or, where they are missing, /proc/net/tcp and tcp6).
#pragma once

#include <cstdint>
#include <optional>

namespace verimo::platform {

// The user ID that owns the socket at the other end of the connected TCP
// socket `fd` (both ends on this machine). nullopt when it cannot be
// determined: not a TCP socket, the other end lives in another network
// namespace or has gone, or the system gives no answer. Callers refuse the
// connection then.
std::optional<uint32_t> PeerUser(int fd);

// True when the other end of `fd` belongs to this process's effective user.
// For servers checking their clients.
bool PeerIsSameUser(int fd);

// For clients checking the server they connected to with `fd`: true when
// the server's socket belongs to this process's effective user. A server
// that has not accepted the connection yet is judged by its listening
// socket (a connection waiting to be accepted has no owner of its own).
bool ServerIsSameUser(int fd);

}  // namespace verimo::platform
