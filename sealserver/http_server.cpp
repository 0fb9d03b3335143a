/*
 * Puts the seal service behind HTTP: it checks the listen address, binds, and turns requests into
 * calls on Service, whose Reply values become responses. Start binds first, because the default
 * public URL needs the real port, then creates the service, registers the routes and starts the
 * accept thread. A request passes the host and content-type checks, then its handler, then the
 * logger, which feeds the metrics. An optional ticker thread closes and anchors batches beside the
 * requests, sharing the same service. Shutdown runs in order: ticker, listener, accept thread,
 * open connections.
 */
#include "sealserver/http_server.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/json_writer.h"
#include "base/strings.h"
#include "net/bounded_server.h"
#include "sealserver/log.h"

namespace verimo::sealserver {
namespace {

// What set_content does, without copying the body.
void Send(httplib::Response& res, Reply r) {
  res.status = r.status;
  res.body = std::move(r.body);
  // The library keeps headers in a multimap and set_header adds to it, so without the erase a
  // response could carry two content types.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", r.type);
  res.set_header("Cache-Control", "no-store");
}

std::string ErrorJson(std::string_view code, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().Field("error", code).Field("message", message).EndObject();
  return w.Line();
}

// The route a path belongs to, as a fixed name for metrics and logs.
const char* RouteOf(const std::string& method, const std::string& path) {
  // The first matching prefix wins, so a longer path must stand before its own prefix: with
  // "/api/verify" first, "/api/verify/batch" would be counted as "/api/verify".
  static constexpr std::pair<const char*, const char*> kPrefixes[] = {
      {"/api/submit/batch", "/api/submit/batch"},
      {"/api/proof/", "/api/proof"},
      {"/api/verify/batch", "/api/verify/batch"},
      {"/api/verify", "/api/verify"},
      {"/api/identity/verify", "/api/identity/verify"},
      {"/api/identity", "/api/identity"},
      {"/api/stats", "/api/stats"},
      {"/api/versions/", "/api/versions"},
      {"/v/", "/v"},
      {"/tx/", "/tx"},
      {"/healthz", "/healthz"},
      {"/metrics", "/metrics"},
  };
  (void)method;
  for (const auto& [prefix, name] : kPrefixes)
    if (base::HasPrefix(path, prefix)) return name;
  // One shared name for unknown paths keeps the number of distinct metric labels fixed, whatever
  // paths clients send.
  return "other";
}

}  // namespace

// Reads cfg.tlsCert to decide which hosts are allowed, so the TLS settings must be filled in
// before this call. On failure `cfg` is left unchanged, since host and port are stored after the
// last check.
base::Status ParseListen(const std::string& listen, ServerConfig& cfg) {
  std::string host, port;
  // The bracketed IPv6 form: in "[::1]:443" the bracket closes at index 4, so the host is "::1"
  // and the port text starts at index 6.
  if (!listen.empty() && listen[0] == '[') {
    size_t close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return base::Fail("bad listen address " + base::QuoteText(listen) + ": want host:port");
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return base::Fail("bad listen address " + base::QuoteText(listen) + ": want host:port");
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  const bool tls = !cfg.tlsCert.empty();
  // An empty host, as in ":8080", means every IPv4 interface. It is replaced before the loopback
  // check, so without TLS it is refused.
  if (host.empty()) host = "0.0.0.0";
  if (!tls && host != "127.0.0.1" && host != "::1")
    return base::Fail("refusing to listen on " + base::QuoteText(host) +
                      ": without --tls-cert and --tls-key only loopback addresses are allowed");
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // An empty text, trailing characters and values outside 0 to 65535 are refused; 0 passes and
  // makes Start ask the system for a free port.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535)
    return base::Fail("bad listen address " + base::QuoteText(listen) + ": bad port");
  cfg.host = host;
  cfg.port = static_cast<int>(p);
  return {};
}

base::Result<std::unique_ptr<SealServer>> SealServer::Start(ServerConfig cfg, std::unique_ptr<Store> store,
                                                            Options opt) {
  // Early returns below destroy a half-built server. Stop copes with that, because it tests each
  // thread and pointer before using it.
  std::unique_ptr<SealServer> s(new SealServer());
  s->cfg_ = cfg;
  net::Limits limits;
  limits.max_connections = cfg.maxConnections;
  // The limit is in whole milliseconds; the lower bound of 1 keeps a shorter setting from becoming
  // 0.
  limits.idle_time = std::chrono::milliseconds(std::max<int64_t>(1, cfg.idleTimeout / base::kMillisecond));
  // One of the two paths is enough to enter here, so a certificate given without its key goes to
  // LoadTls instead of being ignored.
  if (!cfg.tlsCert.empty() || !cfg.tlsKey.empty()) {
    auto tls = net::LoadTls(cfg.tlsCert, cfg.tlsKey);
    if (!tls) return base::Fail(tls.error());
    limits.tls = std::move(*tls);
  }
  s->http_ = std::make_unique<net::BoundedServer>(std::move(limits));
  if (cfg.host.find(':') != std::string::npos) s->http_->set_address_family(AF_INET6);
  // Accepted connections inherit it: answers are written as head and body,
  // and the body must not wait for the client's delayed acknowledgement.
  s->http_->set_tcp_nodelay(true);
  if (cfg.port == 0) {
    s->port_ = s->http_->bind_to_any_port(cfg.host);
    if (s->port_ <= 0) return base::Fail("cannot listen on " + cfg.host + ": no free port");
  } else {
    if (!s->http_->bind_to_port(cfg.host, cfg.port))
      return base::Fail(base::Sprintf("cannot listen on %s:%d", cfg.host.c_str(), cfg.port));
    s->port_ = cfg.port;
  }
  s->http_->WidenBacklog();
  // URL() contains port_, so this default can be computed only after the bind above.
  if (opt.publicURL.empty()) opt.publicURL = s->URL();
  // Keeps what lies between "://" and the next slash, port included, for comparison with the Host
  // header: "name:8443/path" after the scheme gives "name:8443". Without "://" public_host_ stays
  // empty and matches nothing.
  if (size_t scheme = opt.publicURL.find("://"); scheme != std::string::npos) {
    std::string rest = opt.publicURL.substr(scheme + 3);
    s->public_host_ = rest.substr(0, rest.find('/'));
  }
  // The service must exist before Routes runs, because the handlers keep a reference to it.
  s->service_ = std::make_unique<Service>(std::move(store), std::move(opt));
  s->Routes();
  // The threads get the object's address rather than `s`: the unique_ptr moves to the caller on
  // return, while the object itself stays where it is.
  SealServer* self = s.get();
  s->serve_ = std::thread([self] { self->http_->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!s->http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (cfg.ticker) {
    s->ticker_ = std::jthread([self](std::stop_token st) { self->Tick(st); });
    s->service_->StartStamping();
  }
  return s;
}

SealServer::~SealServer() { Stop(); }

std::string SealServer::URL() const {
  const char* scheme = Tls() ? "https" : "http";
  if (cfg_.host.find(':') != std::string::npos) return base::Sprintf("%s://[%s]:%d", scheme, cfg_.host.c_str(), port_);
  return base::Sprintf("%s://%s:%d", scheme, cfg_.host.c_str(), port_);
}

// Can be called again, and the destructor does so: joined threads are no longer joinable, and
// released pointers are null. The ticker ends first, so no batch work is running while the
// connections drain.
void SealServer::Stop() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  // The accept loop ends once its listener is closed, so this has to precede the join.
  if (http_) http_->CloseListener();
  if (serve_.joinable()) serve_.join();
  // Connection threads use the service; they end soon once the listener
  // is closed (idle ones at their next check, others after their request).
  if (http_ && !http_->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
    // After 30 seconds some connection threads still use the server and the service. Both are
    // released without being destroyed, so that those threads do not touch freed memory.
    Log("warn", "requests still running at shutdown");
    (void)http_.release();
    (void)service_.release();
  }
}

bool SealServer::HostAllowed(const std::string& host) const {
  // The check keeps web pages from reaching a loopback server through a
  // name of theirs that resolves to loopback. Over TLS such a name fails
  // the certificate check, and a team's server answers to whatever name
  // its load balancer gives it.
  if (Tls()) return true;
  // Without TLS a loopback name has to come with the port in use: on port 8080 "localhost:8080"
  // passes, while "localhost" alone does not, unless it is the public host.
  const std::string port = ":" + std::to_string(port_);
  if (host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port) return true;
  // The public address names the server in links people open.
  return !public_host_.empty() && host == public_host_;
}

// Blocks until the accept loop ends and then stops the ticker. Unlike Stop it does not close the
// listener itself and does not wait for open connections.
void SealServer::Wait() {
  if (serve_.joinable()) serve_.join();
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

// Must run after service_ is set and before the accept thread starts: the handlers capture `this`
// and the service by reference, and the handler tables are not meant to change while requests are
// served.
void SealServer::Routes() {
  httplib::Server& h = *http_;
  Service& svc = *service_;
  h.set_payload_max_length(cfg_.maxBody);
  // Both checks run before a byte of the body is read.
  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The connection is closed after a refusal because the body was not read; on a kept-alive
    // connection its bytes would be taken for the next request.
    auto refuse = [&](int status, std::string_view code, std::string_view message) {
      res.status = status;
      res.set_content(ErrorJson(code, message), "application/json");
      res.set_header("Connection", "close");
      net::BoundedServer::CloseAfterReply();
      return httplib::Server::HandlerResponse::Handled;
    };
    // A web page elsewhere could otherwise reach this server through a
    // name that resolves to loopback.
    if (req.get_header_value_count("Host") != 1 || !HostAllowed(req.get_header_value("Host")))
      return refuse(403, "forbidden", "forbidden host");
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      std::string type = req.get_header_value("Content-Type");
      // Drops parameters and case, so "Application/JSON ; charset=utf-8" passes. Without a
      // semicolon, find gives npos and the whole value is kept.
      std::string media = base::AsciiLower(base::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
      if (media != "application/json") return refuse(415, "bad_json", "the body must be application/json");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The exception's text is not passed on: the client gets a fixed message.
  h.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(ErrorJson("server", "internal error"), "application/json");
  });
  // Every failure without a body of its own (unknown route, body too large,
  // malformed request) still answers with the JSON error object.
  h.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // A body sent in chunks past the limit is cut off while it is read,
    // which the library reports as a malformed request.
    if (net::BoundedServer::BodyTooLarge()) {
      // Clearing the body lets the code below write the JSON error for 413; a body left in place
      // would be returned as it is by the next check.
      res.status = 413;
      res.body.clear();
      res.set_header("Connection", "close");
    }
    // A handler that set its own error body keeps it, such as a Reply from the service with an
    // error status.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    // The default for statuses not named below: a plain 400 becomes code "bad_json" with the
    // message "HTTP 400".
    std::string code = "bad_json", message = base::Sprintf("HTTP %d", res.status);
    if (res.status == 404) code = "not_found", message = "no such route";
    else if (res.status == 413) message = "request body too large";
    else if (res.status >= 500) code = "server";
    res.set_content(ErrorJson(code, message), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));

  h.set_logger([&svc](const httplib::Request& q, const httplib::Response& r) {
    const auto start = net::BoundedServer::RequestStart();
    // A zero time point means that no start was recorded for this request; it counts as 0 seconds
    // instead of the time since the clock's epoch.
    const double secs = start == std::chrono::steady_clock::time_point{}
                            ? 0.0
                            : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const char* route = RouteOf(q.method, q.path);
    svc.metrics().Request(route, r.status, secs);
    if (LogEnabled())
      Log(r.status >= 500 ? "error" : "info", "request",
          {{"method", q.method.size() <= 16 ? q.method : q.method.substr(0, 16)},
           {"route", route},
           {"status", std::to_string(r.status)},
           {"ms", base::Sprintf("%.2f", secs * 1000)},
           {"bytes_in", std::to_string(q.body.size())},
           {"bytes_out", std::to_string(r.body.size())},
           {"remote", q.remote_addr}});
  });
  // Bodies in chunks announce no length and are only bounded while read.
  auto sized = [this](auto handler) {
    // `handler` is captured by copy, because the parameter of `sized` is gone by the time a
    // request arrives.
    return [this, handler](const httplib::Request& q, httplib::Response& r) {
      if (q.body.size() > cfg_.maxBody) {
        r.status = 413;
        r.set_content(ErrorJson("bad_json", "request body too large"), "application/json");
        return;
      }
      handler(q, r);
    };
  };
  h.Get("/healthz", [&svc](const httplib::Request&, httplib::Response& r) { Send(r, svc.Health()); });
  h.Get("/metrics", [&svc](const httplib::Request&, httplib::Response& r) { Send(r, svc.MetricsText()); });
  h.Post("/api/submit/batch", sized([&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.SubmitBatch(q.body, q.remote_addr)); }));
  h.Get(R"(/api/proof/([^/]+))", [&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.Proof(q.matches[1].str())); });
  h.Post("/api/verify", sized([&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.Verify(q.body)); }));
  // Patterns here must match the whole path, so "/api/verify" does not swallow this route and the
  // order of registration is free, unlike in RouteOf.
  h.Post("/api/verify/batch", sized([&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.VerifyBatch(q.body)); }));
  h.Post("/api/identity", sized([&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.SetIdentity(q.body)); }));
  h.Post("/api/identity/verify", sized([&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.VerifyDomain(q.body)); }));
  h.Get("/api/stats", [&svc](const httplib::Request&, httplib::Response& r) { Send(r, svc.Stats()); });
  h.Get(R"(/api/versions/([^/]+))", [&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.Versions(q.matches[1].str())); });
  h.Get(R"(/v/([^/]+))", [&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.Page(q.matches[1].str())); });
  h.Get(R"(/tx/([^/]+))", [&svc](const httplib::Request& q, httplib::Response& r) { Send(r, svc.TxPage(q.matches[1].str())); });
}

// The ticker thread's loop: close a batch when the interval is over, anchor what is due, run the
// checkpoint, then sleep until the next of these. Failures are logged and the loop goes on.
void SealServer::Tick(std::stop_token st) {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(std::max<int64_t>(1, cfg_.batchInterval / base::kMillisecond));
  std::mutex mu;
  std::condition_variable_any cv;
  auto next_batch = clock::now() + interval;
  while (!st.stop_requested()) {
    auto now = clock::now();
    if (now >= next_batch) {
      if (auto id = service_->SealBatch(); !id) Log("error", "closing a batch failed", {{"error", id.error().message}});
      else if (*id > 0) Log("info", "batch closed", {{"batch", std::to_string(*id)}});
      // Set after a failure too, so a failed batch is tried again one interval later, not in the
      // next round. Counting from `now` avoids a burst of catch-up batches after a slow round.
      next_batch = now + interval;
    }
    if (auto n = service_->AnchorDue(); !n) Log("error", "anchoring failed", {{"error", n.error().message}});
    else if (*n > 0) Log("info", "batches anchored", {{"count", std::to_string(*n)}});
    service_->Checkpoint();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_batch - clock::now());
    int64_t anchor = service_->NextAnchorInMs();
    // A negative value means there is no anchor to wait for. With 10 s left to the next batch and
    // an anchor in 120 ms the wait is 120 ms; with no anchor it is cut to 250 ms, and an overdue
    // batch gives 1 ms.
    if (anchor >= 0) wait = std::min(wait, std::chrono::milliseconds(anchor));
    // Often enough that the database log is copied here, in the background,
    // before a busy stream of submissions makes it large.
    wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
    std::unique_lock lock(mu);
    // The predicate is constantly false, so the wait ends at the timeout or at a stop request,
    // which wakes it at once and keeps the join in Stop short. The mutex guards no data; the wait
    // needs a lock.
    cv.wait_for(lock, st, wait, [] { return false; });
  }
}

}  // namespace verimo::sealserver
