// The Linux kernel's TCP socket tables as /proc/net/tcp and tcp6 print
// them, read as text. The Linux build falls back to them when the socket
// diagnostics are missing; the Windows build reads them when it runs under
// Wine, whose sockets are sockets of the Linux host. Only the text is
// handled here: each caller opens the files its own way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace verimo::platform::socket_table {

// One end of a TCP connection: the address in network order (an IPv4
// address in the first four bytes) and the port in host order.
struct End {
  bool v6 = false;
  uint8_t addr[16] = {};
  uint16_t port = 0;
};

// The text of the table "tcp" or "tcp6"; "" when it cannot be read.
using ReadTable = std::function<std::string(const char* name)>;

// The owner of the socket whose own end is `local` and whose other end is
// `remote`. nullopt when no such socket is listed, or no process holds it
// any more (a time-wait or orphaned socket proves nothing about who
// connected). An IPv4 connection is looked for in tcp, then as v4-mapped
// addresses in tcp6.
std::optional<uint32_t> SocketOwner(const End& local, const End& remote, const ReadTable& read);

// The owner of every listening socket that takes connections to
// 127.0.0.1:port (bound to it, to any address, or dual-stack); nullopt when
// there is none, or their owners differ.
std::optional<uint32_t> LoopbackListenerOwner(uint16_t port, const ReadTable& read);

// The effective user ID in the text of a /proc/<pid>/status file.
std::optional<uint32_t> EffectiveUid(std::string_view status);

}  // namespace verimo::platform::socket_table
