// An HTTP server that a slow or hostile client cannot wear down: the
// request head must arrive within one overall time limit (not a limit per
// read), a connection idle between requests is closed after a time limit,
// at most a fixed number of connections are served at once (when all are
// taken, the connection idle for longest is closed to make room for a new
// one; with none idle the rest wait in the listen backlog, which is as long
// as the system allows), request bodies are bounded also when sent in
// chunks, every connection gets a thread of its own, optionally only
// processes of this user may connect, and optionally it speaks TLS.
//
// It is the HTTP library's server with its connection handling replaced;
// routes, handlers and options are set on it as on the library's server:
//
//   net::BoundedServer srv({.same_user_only = true});
//   srv.Get("/", ...);
//   int port = srv.bind_to_any_port("127.0.0.1");
//   srv.WidenBacklog();
//   srv.listen_after_bind();          // in a thread of its own
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

struct ssl_ctx_st;

namespace verimo::net {

// A server's TLS certificate chain and key, read once at start.
using TlsContext = std::shared_ptr<ssl_ctx_st>;
// Reads a PEM certificate chain and its private key; fails with a message
// naming the file and the reason.
base::Result<TlsContext> LoadTls(const std::string& certFile, const std::string& keyFile);

struct Limits {
  // The request line and all headers of one request must arrive within
  // this time; the clock starts when the connection is taken up or, for a
  // later request on a kept-alive connection, when its first byte arrives.
  std::chrono::milliseconds head_time = std::chrono::seconds(15);
  // Connections served at once; 0 picks a default from the descriptor limit.
  int max_connections = 0;
  // Close, before reading a byte, every connection whose other end belongs
  // to another user or to a user that cannot be determined.
  bool same_user_only = false;
  // A connection waiting for its next request is closed after this time;
  // 0 keeps the library's keep-alive time-out.
  std::chrono::milliseconds idle_time{0};
  // Serve HTTPS with this context; plain HTTP when null. The handshake must
  // end within head_time.
  TlsContext tls;
  // Tests only: called with each accepted socket before anything is read.
  std::function<void(int fd)> on_connection;
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(Limits limits = {});
  ~BoundedServer() override;

  // Lengthens the listen backlog (the library uses 5) to the system's
  // maximum. Call after binding.
  void WidenBacklog();
  // Stops accepting: closes the listener and lets connections that wait
  // for a free place go on (they close at once).
  void CloseListener();
  // Waits until no connection thread runs or `deadline` passes; true when
  // none runs.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  int max_connections() const;
  // The socket of the connection the calling thread serves; -1 outside a
  // connection thread. Handlers use it to notice a client that went away.
  static int CurrentSocket();
  // Called from a handler (also the pre-routing one): the connection closes
  // after the current reply. For a request whose body is left unread.
  static void CloseAfterReply();
  // In a handler or the logger: when the current request's head had been
  // read, and whether its body was cut off for passing the payload limit
  // (a body in chunks announces no length; it is read up to the limit).
  static std::chrono::steady_clock::time_point RequestStart();
  static bool BodyTooLarge();

 private:
  struct Slots;
  class Stream;
  class Threads;
  bool process_and_close_socket(socket_t sock) override;

  Limits limits_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace verimo::net
