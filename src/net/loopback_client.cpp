#include "net/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/peer_user.h"

namespace verimo::net {

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Without this both destructors would close the same descriptor.
    o.fd_ = -1;
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline becomes 0, and so does a remainder under 1 ms; the upper bound keeps the
    // cast within int.
    int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    // Errors and hang-ups also end poll with n > 0, so true does not mean success.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

base::Result<LoopbackSocket> ConnectOwnLoopback(int port, Deadline deadline) {
  LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return base::Fail(std::string("connect: ") + std::strerror(errno));
    if (!WaitReady(s.fd(), POLLOUT, deadline)) return base::Fail("connect: timed out");
    // Writable only means that the attempt has ended; SO_ERROR tells how.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(std::string("connect: ") + std::strerror(err));
  }
  if (!platform::ServerIsSameUser(s.fd())) return base::Fail("the listener belongs to another user");
  return s;
}

}  // namespace verimo::net
