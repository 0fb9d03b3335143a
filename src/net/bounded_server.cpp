#include "net/bounded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/peer_user.h"

namespace verimo::net {
namespace {

using Clock = std::chrono::steady_clock;

thread_local int t_current_socket = -1;
thread_local bool t_close_after_reply = false;

int PollOnce(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::chrono::milliseconds Millis(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

void AddressOf(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

int RaiseDescriptorLimit() {
  static const int limit = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
      rlimit want = r;
      want.rlim_cur = r.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    return r.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(r.rlim_cur);
  }();
  return limit;
}

// ---- Connection places ----------------------------------------------------------------

struct BoundedServer::Slots {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int max = 1;
  bool closing = false;
};

// A thread per connection, at most `max` at once. The library accepts on
// one thread and hands each socket to enqueue; while all places are taken,
// enqueue waits, the library stops accepting and further clients stay in
// the kernel's backlog instead of holding a descriptor and a thread here.
class BoundedServer::Threads final : public httplib::TaskQueue {
 public:
  explicit Threads(std::shared_ptr<Slots> s) : s_(std::move(s)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->active < s_->max || s_->closing; });
      ++s_->active;
    }
    auto run = [s = s_](const std::function<void()>& f) {
      try {
        f();
      } catch (...) {
        // Nothing may escape a connection thread; the request is lost.
      }
      std::lock_guard lock(s->mu);
      --s->active;
      s->cv.notify_all();
    };
    try {
      std::thread(run, std::move(fn)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop the socket.
      run(fn);
    }
  }
  // Connection threads are waited for by WaitIdle, within its own limit.
  void shutdown() override {}

 private:
  std::shared_ptr<Slots> s_;
};

// ---- The connection's stream ------------------------------------------------------------

// The library's socket stream with one difference: while a request head is
// being read, every wait for data is cut at the head's deadline, so a client
// that trickles one byte now and then cannot keep the head open.
class BoundedServer::Stream final : public httplib::Stream {
 public:
  Stream(int fd, std::chrono::milliseconds read_wait, std::chrono::milliseconds write_wait)
      : fd_(fd), read_wait_(read_wait), write_wait_(write_wait) {}

  void StartHead(Clock::time_point deadline) {
    head_deadline_ = deadline;
    in_head_ = true;
    head_expired_ = false;
  }
  void EndHead() { in_head_ = false; }
  // The head's time ran out (the library then answers 400 and would go on
  // reading the same client's bytes as the next request).
  bool HeadExpired() const { return head_expired_; }
  bool Buffered() const { return off_ < len_; }

  bool is_readable() const override {
    if (Buffered()) return true;
    auto wait = read_wait_;
    bool cut = false;
    if (in_head_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now());
      if (left.count() <= 0) {
        head_expired_ = true;
        return false;
      }
      cut = left <= wait;
      wait = std::min(wait, left);
    }
    if (PollOnce(fd_, POLLIN, wait) > 0) return true;
    if (cut) head_expired_ = true;
    return false;
  }
  bool is_writable() const override { return PollOnce(fd_, POLLOUT, write_wait_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressOf(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressOf(a, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::chrono::milliseconds read_wait_, write_wait_;
  Clock::time_point head_deadline_{};
  bool in_head_ = false;
  mutable bool head_expired_ = false;
  char buf_[16 * 1024];
  size_t off_ = 0, len_ = 0;
};

// ---- The server -------------------------------------------------------------------------

BoundedServer::BoundedServer(Limits limits) : limits_(std::move(limits)), slots_(std::make_shared<Slots>()) {
  int max = limits_.max_connections;
  if (max <= 0) {
    // Each connection holds a descriptor; the rest of the program needs a
    // few as well.
    max = std::clamp(RaiseDescriptorLimit() - 128, 16, 4096);
  }
  slots_->max = max;
  new_task_queue = [s = slots_] { return new Threads(s); };
}

BoundedServer::~BoundedServer() { CloseListener(); }

void BoundedServer::WidenBacklog() {
  int backlog = SOMAXCONN;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (int v = 0; in >> v && v > 0) backlog = v;
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

void BoundedServer::CloseListener() {
  auto sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  std::lock_guard lock(slots_->mu);
  slots_->closing = true;
  slots_->cv.notify_all();
}

bool BoundedServer::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(slots_->mu);
  return slots_->cv.wait_until(lock, deadline, [&] { return slots_->active == 0; });
}

int BoundedServer::max_connections() const { return slots_->max; }

int BoundedServer::CurrentSocket() { return t_current_socket; }

void BoundedServer::CloseAfterReply() { t_close_after_reply = true; }

bool BoundedServer::process_and_close_socket(socket_t sock) {
  struct Current {
    explicit Current(int fd) { t_current_socket = fd; }
    ~Current() { t_current_socket = -1; }
  } current(sock);
  // The library accepts without close-on-exec; helper programs started
  // later must not inherit the connection.
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  // A reply leaves in two writes (head, then body); with Nagle's algorithm
  // the body would wait for the client's delayed acknowledgement.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (limits_.on_connection) limits_.on_connection(sock);

  bool ret = false;
  if (!limits_.same_user_only || platform::PeerIsSameUser(sock)) {
    Stream strm(sock, Millis(read_timeout_sec_, read_timeout_usec_), Millis(write_timeout_sec_, write_timeout_usec_));
    const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
    auto head_start = Clock::now();
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
      const bool first = count == keep_alive_max_count_;
      // Wait for the next request in short steps, so that a closed listener
      // ends idle connections soon.
      bool ready = strm.Buffered();
      for (auto until = Clock::now() + keep_alive; !ready && svr_sock_ != INVALID_SOCKET;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        ready = PollOnce(sock, POLLIN, std::min(left, std::chrono::milliseconds(100))) != 0;
      }
      if (!ready) break;
      // The first head's time runs from the accept; a later one's from its
      // first byte.
      if (!first) head_start = Clock::now();
      strm.StartHead(head_start + limits_.head_time);
      bool closed = false;
      t_close_after_reply = false;
      ret = process_request(strm, count == 1, closed, [&strm](httplib::Request&) { strm.EndHead(); });
      if (!ret || closed || t_close_after_reply || strm.HeadExpired()) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace verimo::net
