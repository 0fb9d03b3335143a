// The seal server's HTTP side: routes over cpp-httplib, plain HTTP on a
// loopback address or HTTPS on any, a body-size limit (bodies in chunks
// included), JSON answers for every failure (no exception text ever reaches
// a client), health and metrics for operators, and the ticker that closes
// batches and anchors them. Connections are bounded as the program's own
// server bounds them (whole-head time limit, idle time limit, a cap on
// connections served at once that a new client still gets through); plain
// requests must name the server in Host, and bodies must be JSON.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "sealserver/service.h"
#include "sealserver/store.h"

namespace verimo::net {
class BoundedServer;
}

namespace verimo::sealserver {

struct ServerConfig {
  std::string host = "127.0.0.1";  // without TLS loopback only: 127.0.0.1, localhost or ::1
  int port = 0;                     // 0: the system picks a free port
  base::Duration batchInterval = 5 * base::kSecond;
  size_t maxBody = 64u << 20;       // larger request bodies are refused (413)
  bool ticker = true;               // false: batches only on SealBatch (tests)
  std::string tlsCert, tlsKey;      // PEM files; both set: HTTPS
  int maxConnections = 0;           // served at once; 0: from the descriptor limit
  base::Duration idleTimeout = 5 * base::kSecond;  // between requests
};

// Splits "host:port" ("[::1]:port" for IPv6). Without a TLS certificate in
// cfg, hosts that are not loopback addresses are refused; with one, any
// address is taken ("0.0.0.0" or "[::]" for all).
base::Status ParseListen(const std::string& listen, ServerConfig& cfg);

class SealServer {
 public:
  // Binds, builds the service (its public address defaults to the bound
  // one) and starts serving and ticking in threads of their own.
  static base::Result<std::unique_ptr<SealServer>> Start(ServerConfig cfg, std::unique_ptr<Store> store,
                                                         Options opt);
  ~SealServer();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://…" with TLS)
  std::string URL() const;
  Service& service() { return *service_; }

  // Stops serving and ticking; waits for both threads. Idempotent.
  void Stop();
  // Blocks until the server stops.
  void Wait();

 private:
  SealServer() = default;
  void Routes();
  void Tick(std::stop_token st);

  ServerConfig cfg_;
  int port_ = 0;
  bool HostAllowed(const std::string& host) const;
  bool Tls() const { return !cfg_.tlsCert.empty(); }

  std::string public_host_;  // host[:port] of the public address
  std::unique_ptr<net::BoundedServer> http_;
  std::unique_ptr<Service> service_;
  std::thread serve_;
  std::jthread ticker_;
};

}  // namespace verimo::sealserver
