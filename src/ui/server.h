// The UI server: an HTTP server on 127.0.0.1 at a port the system picks. It
// serves the embedded page, the translation document and the JSON API of
// the page and of other starts of the program. Every request must name the
// server by its loopback address in Host; API and inter-process routes also
// need the session token (header X-VRM-Token, or for GET the query "t").
//
//   auto srv = ui::Server::New({.log = log, .touch_ui = [&] { app.TouchUI(); }});
//   if (!srv) return Fail(srv.error());
//   (*srv)->SetHandler("hState", [&](ui::Request& r, ui::Response& w) { ... });
//   std::jthread serving([&] { (void)(*srv)->Serve(); });
//   ... write instance.json with Port() and Token() ...
//   (*srv)->Shutdown();   // at most 2 s for open requests
//
// Every request runs on a thread of its own; none waits for another. A
// route whose handler is not registered answers 501 "local".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "ui/http.h"

namespace verimo::ui {

using Handler = std::function<void(Request&, Response&)>;

class Server {
 public:
  struct Options {
    std::shared_ptr<base::Logger> log;    // default: discard
    std::shared_ptr<base::Clock> clock;   // launch-code expiry; default: real time
    // Called for every authorised request under /api/: the page is alive.
    std::function<void()> touch_ui;
    // Tests only: called with each accepted connection's socket before its
    // first request is read.
    std::function<void(int fd)> on_connection;
    // The port to listen on when it is free; taken (by anyone) or 0: a
    // port the system picks. Window mode always lets the system pick, so a
    // page left at an earlier instance's origin never meets this one.
    int port = 0;
  };

  // Opens the listener on 127.0.0.1 (Options::port, else a port the system
  // picks) and makes the session token (24 random bytes as 48 hex
  // characters). Fails with the listener's error.
  static base::Result<std::unique_ptr<Server>> New(Options options);
  static base::Result<std::unique_ptr<Server>> New() { return New(Options{}); }
  // Shuts down (as Shutdown) and waits for the connections still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Token() const;
  int Port() const;

  // Sets the handler of the route `name` of the route table ("hState",
  // "hIPCRun", ..., see ui/routes.h); false for a name the table does not
  // have or that the server provides itself. May be called at any time;
  // a request uses the handler registered when it arrives.
  bool SetHandler(std::string_view name, Handler handler);

  // Serves until Shutdown. Returns an error only when accepting fails for
  // another reason; after Shutdown it returns success.
  base::Status Serve();
  // Stops accepting, tells waiting handlers to stop (Request::Done) and
  // waits up to `grace` for requests in progress. True when none is left.
  bool Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // The address of the page for a browser: "http://127.0.0.1:<port>/?c=<code>"
  // with a fresh one-time launch code (never the token: this address ends
  // up on a command line), plus "#" and the view when `view` is not empty.
  std::string URL(std::string_view view);
  // Opens URL(view) in an application window; a failure is only logged
  // ("open ui: ..."). A page left open by an earlier instance is never
  // handed a session (see docs/architecture.md, "A page left open").
  void OpenUI(std::string_view view);

  // The program's quit action (set by window mode); Quit runs it on a new
  // thread when set.
  void SetOnQuit(std::function<void()> on_quit);
  void Quit();

 private:
  struct Core;
  class Http;
  Server() = default;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Http> http_;
};

}  // namespace verimo::ui
