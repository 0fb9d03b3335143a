/*
 * Implements the socket calls with POSIX and Linux system calls, and the watch that turns a
 * client's hang-up into a stop request. Failures travel through errno: a call returns -1, and
 * WouldBlock or SocketError must be asked before another call changes it. DisconnectWatch runs a
 * thread that polls the connection together with an eventfd, which its destructor writes to end
 * that thread.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace verimo::net {
namespace {

std::string Reason(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

int WaitSocket(int fd, bool write, std::chrono::milliseconds wait) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    // A negative timeout would make poll wait without end, so it is raised to 0; a huge one is cut
    // to what an int holds.
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t SendSome(int fd, const char* data, size_t n) {
  ssize_t r;
  do {
    r = ::send(fd, data, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t RecvSome(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::recv(fd, buf, n, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::string SocketError() { return Reason(errno); }

void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }
void CloseSocket(int fd) { ::close(fd); }
void NoInherit(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
void ReuseAddress(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int MaxBacklog() {
  int backlog = SOMAXCONN;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  // SOMAXCONN stays when the file can't be read or holds no positive number.
  if (int v = 0; in >> v && v > 0) backlog = v;
  return backlog;
}

int RaiseDescriptorLimit() {
  // The static initialiser runs once even with several threads calling; later calls return the
  // stored number.
  static const int limit = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
      rlimit want = r;
      want.rlim_cur = r.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    // An unlimited value is larger than an int can hold and becomes INT_MAX.
    return r.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(r.rlim_cur);
  }();
  return limit;
}

int StartLoopbackConnect(int port, bool* pending) {
  *pending = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, and the caller still needs the reason connect failed.
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    *pending = true;
  }
  return fd;
}

std::string ConnectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? "" : Reason(err);
}

DisconnectWatch::DisconnectWatch(std::stop_token server_stop, int fd) {
  // If the server's stop was already requested, the callback runs right here, before the
  // constructor goes on.
  on_server_stop_.emplace(std::move(server_stop), [this] { src_.request_stop(); });
  if (fd < 0) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return;
  thread_ = std::thread([this, fd] { Watch(fd); });
}

DisconnectWatch::~DisconnectWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(static_cast<int>(wake_), &one, sizeof one);
    // Joining before wake_ is closed keeps the thread from polling a descriptor number that may
    // have been reused.
    thread_.join();
  }
  if (wake_ >= 0) ::close(static_cast<int>(wake_));
}

void DisconnectWatch::Watch(int fd) {
  // POLLRDHUP without POLLIN: bytes the client sent ahead neither wake the thread nor get read.
  // POLLHUP, POLLERR and POLLNVAL are reported without being asked for.
  pollfd p[2] = {{fd, POLLRDHUP, 0}, {static_cast<int>(wake_), POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at first, so when the watch is ending, a hang-up seen in the same poll requests no
    // stop.
    if (p[1].revents) return;
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      src_.request_stop();
      return;
    }
    if (p[0].revents & POLLNVAL) return;
  }
}

}  // namespace verimo::net
