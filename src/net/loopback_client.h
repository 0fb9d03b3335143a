// The client side of a loopback connection to a server of this user (the
// running instance's page server): non-blocking, bounded by one deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace verimo::net {

using Deadline = std::chrono::steady_clock::time_point;

// An open connection; closed with the object.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  LoopbackSocket(LoopbackSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LoopbackSocket& operator=(LoopbackSocket&& o) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();
  int fd() const { return fd_; }

  // Sends all of `data` before `deadline`. Errors: "write: timed out",
  // "write: <reason>".
  base::Status SendAll(std::string_view data, Deadline deadline);
  // Reads what has arrived, waiting for it until `deadline`; 0 when the
  // other end has closed. Errors: "read: timed out", "read: <reason>".
  base::Result<size_t> Read(char* buf, size_t n, Deadline deadline);

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:`port` before `deadline` and makes sure the other
// end is a process of this user: after the instance is gone, any account
// can listen on its port and would otherwise receive what is sent.
base::Result<LoopbackSocket> ConnectOwnLoopback(int port, Deadline deadline);

// Waits until `fd` can be read (or, with `write`, written) until the
// deadline; false when it passes or the wait fails.
bool WaitReady(int fd, bool write, Deadline deadline);

}  // namespace verimo::net
