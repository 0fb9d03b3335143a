#include "ui/server.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/json_writer.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/manifest.h"
#include "core/seal_record.h"
#include "i18n/i18n.h"
#include "net/bounded_server.h"
#include "net/socket.h"
#include "platform/shell.h"
#include "ui/assets.h"
#include "ui/launch_codes.h"
#include "ui/routes.h"

namespace verimo::ui {
namespace {

// A request's whole head must arrive within this time. Body reads wait at
// most this long each, so a body that stalls this long also ends its
// request; a body that keeps flowing may take as long as it needs.
constexpr time_t kHeaderTimeoutSec = 15;
// Writes have no time limit of their own; this only bounds a client that
// stops reading altogether.
constexpr time_t kWriteTimeoutSec = 24 * 3600;
// Idle connections are kept this long between requests; it also bounds how
// long an idle connection outlives Shutdown.
constexpr time_t kKeepAliveSec = 2;
constexpr size_t kKeepAliveMax = 100;
// Upload bodies are streamed to their handler, never held whole; JSON
// bodies are cut at kMaxBodyBytes by readBody.
constexpr size_t kPayloadLimit = size_t{1} << 40;
// How long the destructor waits for connections still open after Shutdown.
constexpr auto kCloseWait = std::chrono::seconds(5);

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'";

bool HasBody(const httplib::Request& req) {
  if (base::EqualFoldAscii(req.get_header_value("Transfer-Encoding"), "chunked")) return true;
  std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

bool DeclaresBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// The request's body stays unread: the connection must end after the
// reply, or the body would be taken for the next request.
void CloseAfter(httplib::Response& res) {
  res.set_header("Connection", "close");
  net::BoundedServer::CloseAfterReply();
}

void SetSecurityHeaders(httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
}

void PlainText(Response& w, int status, std::string_view text) {
  w.status = status;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(text) + "\n";
}

// ---- Client disconnects ------------------------------------------------------------

// {"categories": {"mime": [[match, category], ...], "ext": {".ext": category}},
//  "systemFiles": [name, ...]}
std::string FileTypesJson() {
  base::JsonWriter w;
  w.BeginObject().Key("categories").BeginObject().Key("mime").BeginArray();
  for (const auto& r : core::CategoryMimeRules()) w.BeginArray().String(r.match).String(r.category).EndArray();
  w.EndArray().Key("ext").BeginObject();
  for (const auto& r : core::CategoryExtensions()) w.Field(r.match, r.category);
  w.EndObject().EndObject().Key("systemFiles").BeginArray();
  for (const auto& name : core::SystemFileNames()) w.String(name);
  w.EndArray().EndObject();
  return w.str();
}

}  // namespace

// ---- The server's shared state ---------------------------------------------------------

// Everything the connection threads use; shared with them so that it lives
// as long as the last of them.
struct Server::Core {
  explicit Core(Options o) : opts(std::move(o)), codes(opts.clock) {}

  Options opts;
  LaunchCodes codes;
  std::string token;
  int port = 0;

  std::shared_mutex handlers_mu;
  std::map<std::string, Handler, std::less<>> handlers;

  std::stop_source stopping;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  bool serving = false;

  std::mutex quit_mu;
  std::function<void()> on_quit;

  bool HostAllowed(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string host = req.get_header_value("Host");
    std::string port_text = std::to_string(port);
    return host == "127.0.0.1:" + port_text || host == "localhost:" + port_text;
  }

  void Dispatch(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader);
  void Route(Request& req, Response& res);
  void ServeStatic(const Request& req, Response& res);
  void Session(Request& req, Response& res);
};

void Server::Core::Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                            const httplib::ContentReader* reader) {
  {
    std::lock_guard lock(mu);
    ++in_flight;
  }
  struct Leave {
    Core* c;
    ~Leave() {
      std::lock_guard lock(c->mu);
      --c->in_flight;
      c->cv.notify_all();
    }
  } leave{this};

  Request req;
  req.method = hreq.method;
  req.path = hreq.path;
  for (const auto& [k, v] : hreq.params) req.query.emplace_back(k, v);
  for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);

  // A request without Content-Length or Transfer-Encoding has no body (the
  // library would otherwise read until the client closes).
  bool has_body = reader && DeclaresBody(hreq);
  bool body_complete = !has_body;
  bool body_stopped = false;
  if (has_body) {
    req.SetBodySource([&](const Request::BodySink& sink) -> base::Status {
      bool stopped = false;
      bool ok = (*reader)([&](const char* data, size_t n) {
        if (sink(std::string_view(data, n))) return true;
        stopped = true;
        return false;
      });
      if (stopped) {
        body_stopped = true;
        return {};
      }
      if (!ok) return base::Fail("read request body: connection failed");
      body_complete = true;
      return {};
    });
  }
  std::unique_ptr<net::DisconnectWatch> watch;
  const int conn_fd = net::BoundedServer::CurrentSocket();
  req.SetDoneSource([&]() {
    if (!watch)
      watch = std::make_unique<net::DisconnectWatch>(stopping.get_token(), conn_fd);
    return watch->Token();
  });

  Response res;
  if (stopping.stop_requested()) {
    writeErr(res, 503, "local", "Verimo is shutting down");
  } else {
    try {
      Route(req, res);
    } catch (const std::exception& e) {
      opts.log->Printf("ui: %s %s: internal error: %s", req.method.c_str(), req.path.c_str(), e.what());
      res = Response{};
      writeErr(res, 500, "local", "internal error");
    } catch (...) {
      opts.log->Printf("ui: %s %s: internal error", req.method.c_str(), req.path.c_str());
      res = Response{};
      writeErr(res, 500, "local", "internal error");
    }
  }
  watch.reset();

  // A body the handler left unread would be taken for the next request on
  // this connection: a small one is read away, otherwise the connection
  // closes after this answer.
  if (!body_complete) {
    bool close = true;
    if (!req.BodyTaken() && !body_stopped) {
      size_t seen = 0;
      close = !(*reader)([&](const char*, size_t n) {
        seen += n;
        return seen <= kMaxBodyBytes;
      });
    }
    if (close) {
      res.SetHeader("Connection", "close");
      net::BoundedServer::CloseAfterReply();
    }
  }

  hres.status = res.status;
  for (auto& [k, v] : res.headers) hres.set_header(k, v);
  hres.body = std::move(res.body);
}

void Server::Core::Route(Request& req, Response& res) {
  auto m = MatchRoute(req.method, req.path);
  if (!m) {
    if (req.method == "GET" || req.method == "HEAD") return ServeStatic(req, res);
    res.SetHeader("Allow", AllowedMethods(req.path));
    return PlainText(res, 405, "Method Not Allowed");
  }
  req.path_values = std::move(m->values);
  const ui::Route& route = *m->route;
  if (route.access == Access::kToken) {
    // The query form exists for links the page puts into <img> and <a>,
    // which cannot send headers; only plain GETs may use it.
    std::string presented = req.Header("X-VRM-Token");
    if (presented.empty() && req.method == "GET") presented = req.Query("t");
    if (!ConstantTimeEqual(presented, token))
      return writeErr(res, 401, "unauthorized", "missing or wrong session token");
    if (req.path.starts_with("/api/") && opts.touch_ui) opts.touch_ui();
  }
  if (route.name == kI18nRoute) {
    res.SetHeader("Content-Type", "application/json; charset=utf-8");
    res.body = std::string(i18n::TranslationsJson());
    return;
  }
  if (route.name == kFileTypesRoute) {
    static const std::string types = FileTypesJson();
    res.SetHeader("Content-Type", "application/json; charset=utf-8");
    res.body = types;
    return;
  }
  if (route.name == kSessionRoute) return Session(req, res);
  Handler handler;
  {
    std::shared_lock lock(handlers_mu);
    if (auto it = handlers.find(route.name); it != handlers.end()) handler = it->second;
  }
  if (!handler) return writeErr(res, 501, "local", "this function is not available in this build");
  handler(req, res);
}

void Server::Core::ServeStatic(const Request& req, Response& res) {
  res.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  res.SetHeader("Cache-Control", "no-store");
  auto asset = FindAsset(req.path);
  if (!asset) return PlainText(res, 404, "404 page not found");
  res.status = 200;
  res.SetHeader("Content-Type", std::string(asset->content_type));
  res.body = std::string(asset->data);
}

void Server::Core::Session(Request& req, Response& res) {
  auto body = readBody(req);
  if (!body) return apiErr(res, body.error());
  std::string code;
  if (body->is_object()) {
    if (auto it = body->find("code"); it != body->end() && it->is_string()) code = it->get<std::string>();
  }
  if (code.empty() || !codes.Redeem(code)) return writeErr(res, 401, "unauthorized", "unknown or expired launch code");
  base::JsonWriter v;
  v.BeginObject().Field("token", token).EndObject();
  writeJSON(res, v);
}

// ---- The HTTP library's server --------------------------------------------------------

// Connections are served by the bounded server: one thread each, a cap on
// how many at once, an overall limit for each request head, and only
// processes of this user get a byte read.
class Server::Http : public net::BoundedServer {
 public:
  using net::BoundedServer::BoundedServer;
};

// ---- Server ---------------------------------------------------------------------------------

base::Result<std::unique_ptr<Server>> Server::New(Options options) {
  if (!options.log) options.log = base::DiscardLogger();
  if (!options.clock) options.clock = base::RealClock();
  std::unique_ptr<Server> srv(new Server());
  auto core = std::make_shared<Core>(std::move(options));
  core->token = base::RandomHex(24);
  auto http = std::make_unique<Http>(net::Limits{.head_time = std::chrono::seconds(kHeaderTimeoutSec),
                                                 .same_user_only = true,
                                                 .on_connection = core->opts.on_connection});
  // The listener must not leak into helper programs started later.
  http->set_socket_options([](socket_t sock) {
    net::NoInherit(static_cast<int>(sock));
    // The last instance's port is taken again at once, although its
    // connections still linger in TIME_WAIT; a port another process listens
    // on stays refused.
    net::ReuseAddress(static_cast<int>(sock));
  });
  http->set_read_timeout(kHeaderTimeoutSec, 0);
  http->set_write_timeout(kWriteTimeoutSec, 0);
  http->set_keep_alive_timeout(kKeepAliveSec);
  http->set_keep_alive_max_count(kKeepAliveMax);
  http->set_payload_max_length(kPayloadLimit);

  http->set_pre_routing_handler([core](const httplib::Request& req, httplib::Response& res) {
    if (!core->HostAllowed(req)) {
      res.status = 403;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("forbidden\n", "text/plain; charset=utf-8");
      if (HasBody(req)) CloseAfter(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    SetSecurityHeaders(res);
    // The library would cut every reply to a requested byte range, JSON
    // included, without checking the range; ServeContent does it properly
    // where a range makes sense.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string& m = req.method;
    if (m != "GET" && m != "HEAD" && m != "POST" && m != "DELETE" && m != "PUT" && m != "PATCH" && m != "OPTIONS") {
      res.status = 405;
      res.set_header("Allow", AllowedMethods(req.path));
      res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
      if (HasBody(req)) CloseAfter(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The library reads no body for these methods; whatever was sent would
    // be taken for the next request.
    if ((m == "GET" || m == "HEAD" || m == "OPTIONS") && HasBody(req)) CloseAfter(res);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http->set_exception_handler([core](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    core->opts.log->Printf("ui: %s %s: internal error", req.method.c_str(), req.path.c_str());
    res = httplib::Response{};
    SetSecurityHeaders(res);
    Response w;
    writeErr(w, 500, "local", "internal error");
    res.status = w.status;
    res.set_content(w.body, "application/json; charset=utf-8");
  });

  auto plain = [core](const httplib::Request& req, httplib::Response& res) { core->Dispatch(req, res, nullptr); };
  auto streamed = [core](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    core->Dispatch(req, res, &reader);
  };
  http->Get(".*", plain);
  http->Options(".*", plain);
  http->Post(".*", plain);
  http->Post(".*", streamed);
  http->Put(".*", plain);
  http->Put(".*", streamed);
  http->Patch(".*", plain);
  http->Patch(".*", streamed);
  http->Delete(".*", plain);
  http->Delete(".*", streamed);

  errno = 0;
  int port = -1;
  if (core->opts.port > 0 && core->opts.port < 65536 && http->bind_to_port("127.0.0.1", core->opts.port))
    port = core->opts.port;
  if (port < 0) port = http->bind_to_any_port("127.0.0.1");
  if (port < 0) {
    return base::Fail(base::Sprintf("listen tcp 127.0.0.1:0: %s", errno ? std::strerror(errno) : "cannot listen"));
  }
  http->WidenBacklog();
  core->port = port;
  srv->core_ = std::move(core);
  srv->http_ = std::move(http);
  return srv;
}

Server::~Server() {
  if (!core_) return;
  Shutdown();
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->serving; });
  }
  if (!http_->WaitIdle(std::chrono::steady_clock::now() + kCloseWait)) {
    // A handler is still running and uses the library's server object; it
    // is left in place for the short rest of the process.
    core_->opts.log->Log("ui: requests still running at shutdown");
    (void)http_.release();
  }
}

const std::string& Server::Token() const { return core_->token; }
int Server::Port() const { return core_->port; }

bool Server::SetHandler(std::string_view name, Handler handler) {
  if (!KnownRoute(name) || name == kI18nRoute || name == kFileTypesRoute || name == kSessionRoute) return false;
  std::unique_lock lock(core_->handlers_mu);
  core_->handlers.insert_or_assign(std::string(name), std::move(handler));
  return true;
}

base::Status Server::Serve() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->serving || core_->stopping.stop_requested()) return {};
    core_->serving = true;
  }
  bool ok = http_->listen_after_bind();
  bool stopped;
  {
    std::lock_guard lock(core_->mu);
    core_->serving = false;
    stopped = core_->stopping.stop_requested();
    core_->cv.notify_all();
  }
  if (!ok && !stopped) return base::Fail("ui server: accepting connections failed");
  return {};
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  core_->stopping.request_stop();
  http_->CloseListener();
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, grace, [&] { return core_->in_flight == 0; });
}

std::string Server::URL(std::string_view view) {
  std::string url = base::Sprintf("http://127.0.0.1:%d/?c=%s", core_->port, core_->codes.Issue().c_str());
  if (!view.empty()) url += "#" + std::string(view);
  return url;
}

void Server::OpenUI(std::string_view view) {
  if (auto st = platform::OpenApp(URL(view)); !st) core_->opts.log->Printf("open ui: %s", st.error().message.c_str());
}

void Server::SetOnQuit(std::function<void()> on_quit) {
  std::lock_guard lock(core_->quit_mu);
  core_->on_quit = std::move(on_quit);
}

void Server::Quit() {
  std::function<void()> f;
  {
    std::lock_guard lock(core_->quit_mu);
    f = core_->on_quit;
  }
  if (f) std::thread(std::move(f)).detach();
}

}  // namespace verimo::ui
