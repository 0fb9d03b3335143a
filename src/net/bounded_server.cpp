#include "net/bounded_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

#include "net/socket.h"
#include "platform/peer_user.h"

namespace verimo::net {
namespace {

using Clock = std::chrono::steady_clock;

thread_local int t_current_socket = -1;
thread_local bool t_close_after_reply = false;
thread_local bool t_body_too_large = false;
thread_local std::chrono::steady_clock::time_point t_request_start{};

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::chrono::milliseconds Millis(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

}  // namespace

base::Result<TlsContext> LoadTls(const std::string& certFile, const std::string& keyFile) {
  TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Fail("TLS: " + SslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1)
    return base::Fail("TLS certificate " + certFile + ": " + SslErrorText());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return base::Fail("TLS key " + keyFile + ": " + SslErrorText());
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return base::Fail("TLS key " + keyFile + " does not belong to the certificate " + certFile);
  return ctx;
}

// ---- Connection places ----------------------------------------------------------------

struct BoundedServer::Slots {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int max = 1;
  bool closing = false;
  // Connections that may be closed to make room: those waiting for a
  // request or still reading its head, with the time they began to wait.
  std::map<int, Clock::time_point> idle;

  // Under mu: closes the connection idle for longest; false when none is.
  bool EvictOne() {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if (oldest == idle.end() || it->second < oldest->second) oldest = it;
    if (oldest == idle.end()) return false;
    // Its thread notices at once and closes the socket; the descriptor
    // stays its own until it leaves this list, under the same lock.
    ShutdownSocket(oldest->first);
    idle.erase(oldest);
    return true;
  }
  void SetIdle(int fd, bool on) {
    std::lock_guard lock(mu);
    if (on) {
      idle.emplace(fd, Clock::now());
      cv.notify_all();  // a new client waiting for a place may take this one
    } else {
      idle.erase(fd);
    }
  }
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
      // A new client gets in even when idle connections hold every place:
      // the one idle for longest makes room. A connection whose thread has
      // not begun to wait yet is not in the idle list; it is taken as soon
      // as it is, rather than after some connection's idle time runs out.
      while (s_->active >= s_->max && !s_->closing) {
        if (s_->EvictOne()) s_->cv.wait(lock, [&] { return s_->active < s_->max || s_->closing; });
        else s_->cv.wait(lock);
      }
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
  Stream(int fd, SSL* ssl, std::chrono::milliseconds read_wait, std::chrono::milliseconds write_wait,
         size_t body_limit)
      : fd_(fd), ssl_(ssl), read_wait_(read_wait), write_wait_(write_wait), body_limit_(body_limit) {}

  void StartHead(Clock::time_point deadline) {
    head_deadline_ = deadline;
    in_head_ = true;
    head_expired_ = false;
    body_read_ = 0;
  }
  void EndHead() { in_head_ = false; }
  // The head's time ran out (the library then answers 400 and would go on
  // reading the same client's bytes as the next request).
  bool HeadExpired() const { return head_expired_; }
  bool Buffered() const { return off_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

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
    if (WaitSocket(fd_, false, wait) > 0) return true;
    if (cut) head_expired_ = true;
    return false;
  }
  bool is_writable() const override { return WaitSocket(fd_, true, write_wait_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      ssize_t n = ssl_ ? TlsRead() : PlainRead();
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - off_);
    if (!in_head_) {
      // A body's bytes as sent, framing included: a body in chunks has no
      // length to refuse up front, so it is cut off at the limit (with room
      // for the chunks' framing) rather than held in memory whole.
      if (body_read_ + k > body_limit_) {
        t_body_too_large = true;
        t_close_after_reply = true;
        return -1;
      }
      body_read_ += k;
    }
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (ssl_) return TlsWrite(ptr, size);
    if (!is_writable()) return -1;
    return SendSome(fd_, ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    PeerAddress(fd_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    LocalAddress(fd_, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t PlainRead() {
    if (!is_readable()) return -1;
    return RecvSome(fd_, buf_, sizeof buf_);
  }
  // The socket does not block: a record that arrives in pieces is waited
  // for within the same limits as plain bytes.
  ssize_t TlsRead() {
    for (;;) {
      int n = SSL_read(ssl_, buf_, sizeof buf_);
      if (n > 0) return n;
      int e = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ) {
        if (!is_readable()) return -1;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!is_writable()) return -1;
      } else {
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      }
    }
  }
  ssize_t TlsWrite(const char* ptr, size_t size) {
    if (size == 0) return 0;
    for (;;) {
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      int e = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_WRITE) {
        if (!is_writable()) return -1;
      } else if (e == SSL_ERROR_WANT_READ) {
        if (WaitSocket(fd_, false, write_wait_) <= 0) return -1;
      } else {
        return -1;
      }
    }
  }

  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds read_wait_, write_wait_;
  size_t body_limit_;
  size_t body_read_ = 0;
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
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, MaxBacklog());
}

void BoundedServer::CloseListener() {
  auto sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) {
    ShutdownSocket(static_cast<int>(sock));
    CloseSocket(static_cast<int>(sock));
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

std::chrono::steady_clock::time_point BoundedServer::RequestStart() { return t_request_start; }

bool BoundedServer::BodyTooLarge() { return t_body_too_large; }

namespace {

// The TLS handshake, within the head's time limit; the socket is made
// non-blocking for the connection's life.
SSL* AcceptTls(ssl_ctx_st* ctx, int fd, Clock::time_point deadline) {
  NonBlocking(fd);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return nullptr;
  SSL_set_fd(ssl, fd);
  for (;;) {
    int r = SSL_accept(ssl);
    if (r == 1) return ssl;
    int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
        WaitSocket(fd, e != SSL_ERROR_WANT_READ, left) <= 0) {
      SSL_free(ssl);
      return nullptr;
    }
  }
}

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t raw) {
  const int sock = static_cast<int>(raw);
  struct Current {
    explicit Current(int fd) { t_current_socket = fd; }
    ~Current() { t_current_socket = -1; }
  } current(sock);
  // The library accepts without close-on-exec; helper programs started
  // later must not inherit the connection.
  NoInherit(sock);
  // A reply leaves in two writes (head, then body); with Nagle's algorithm
  // the body would wait for the client's delayed acknowledgement.
  NoDelay(sock);
  if (limits_.on_connection) limits_.on_connection(sock);

  bool ret = false;
  auto head_start = Clock::now();
  slots_->SetIdle(sock, true);
  SSL* ssl = nullptr;
  const bool peer_ok = !limits_.same_user_only || platform::PeerIsSameUser(sock);
  if (peer_ok && limits_.tls) ssl = AcceptTls(limits_.tls.get(), sock, head_start + limits_.head_time);
  if (peer_ok && (ssl || !limits_.tls)) {
    // Room for a chunked body's framing, as long as the chunks are not tiny.
    const size_t body_limit = payload_max_length_ > SIZE_MAX / 2 ? SIZE_MAX
                                                                 : payload_max_length_ + payload_max_length_ / 8 + 65536;
    Stream strm(sock, ssl, Millis(read_timeout_sec_, read_timeout_usec_),
                Millis(write_timeout_sec_, write_timeout_usec_), body_limit);
    const auto keep_alive = limits_.idle_time.count() > 0
                                ? limits_.idle_time
                                : std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::seconds(keep_alive_timeout_sec_));
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
      const bool first = count == keep_alive_max_count_;
      // Wait for the next request in short steps, so that a closed listener
      // ends idle connections soon.
      bool ready = strm.Buffered();
      for (auto until = Clock::now() + keep_alive; !ready && svr_sock_ != INVALID_SOCKET;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        ready = WaitSocket(sock, false, std::min(left, std::chrono::milliseconds(100))) != 0;
      }
      if (!ready) break;
      // The first head's time runs from the accept; a later one's from its
      // first byte.
      if (!first) head_start = Clock::now();
      strm.StartHead(head_start + limits_.head_time);
      bool closed = false;
      t_close_after_reply = false;
      t_body_too_large = false;
      ret = process_request(strm, count == 1, closed, [this, &strm, sock](httplib::Request&) {
        strm.EndHead();
        t_request_start = Clock::now();
        slots_->SetIdle(sock, false);
      });
      if (!ret || closed || t_close_after_reply || strm.HeadExpired()) break;
      slots_->SetIdle(sock, true);
    }
  }
  slots_->SetIdle(sock, false);
  if (ssl) {
    SSL_shutdown(ssl);  // one attempt: the close notice, without waiting for the answer
    SSL_free(ssl);
  }
  ShutdownSocket(sock);
  CloseSocket(sock);
  return ret;
}

}  // namespace verimo::net
