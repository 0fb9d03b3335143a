/*
 * Opens a loopback connection and moves bytes over it within a deadline. ConnectOwnLoopback hands
 * out a socket only after the connection stands and the user check has passed; SendAll and Read
 * then try the system call first and turn to WaitReady when it would block. The deadline is a
 * point in time, so repeated waits share one budget instead of each starting afresh.
 */
#include "net/loopback_client.h"

#include <algorithm>
#include <string>

#include "net/socket.h"
#include "platform/peer_user.h"

namespace verimo::net {

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) CloseSocket(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) CloseSocket(fd_);
}

base::Status LoopbackSocket::SendAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = SendSome(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && WouldBlock()) {
      if (!WaitReady(fd_, true, deadline)) return base::Fail("write: timed out");
      continue;
    }
    return base::Fail("write: " + SocketError());
  }
  return {};
}

base::Result<size_t> LoopbackSocket::Read(char* buf, size_t n, Deadline deadline) {
  for (;;) {
    ssize_t r = RecvSome(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (!WouldBlock()) return base::Fail("read: " + SocketError());
    if (!WaitReady(fd_, false, deadline)) return base::Fail("read: timed out");
  }
}

bool WaitReady(int fd, bool write, Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast drops fractions: with 0.9 ms left the count is 0 and the deadline counts as passed.
  if (left.count() <= 0) return false;
  return WaitSocket(fd, write, std::min(left, std::chrono::milliseconds(1 << 30))) > 0;
}

base::Result<LoopbackSocket> ConnectOwnLoopback(int port, Deadline deadline) {
  bool pending = false;
  // From here s owns the descriptor, so the failing returns below close it.
  LoopbackSocket s(StartLoopbackConnect(port, &pending));
  if (s.fd() < 0) return base::Fail("connect: " + SocketError());
  if (pending) {
    if (!WaitReady(s.fd(), true, deadline)) return base::Fail("connect: timed out");
    if (std::string why = ConnectResult(s.fd()); !why.empty()) return base::Fail("connect: " + why);
  }
  if (!platform::ServerIsSameUser(s.fd())) return base::Fail("the listener belongs to another user");
  return s;
}

}  // namespace verimo::net
