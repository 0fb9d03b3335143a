// Window mode: the one instance per user that serves the page, runs the
// application's loops and answers the commands of later starts.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/install.h"
#include "app/verify.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/version.h"
#include "cmd/instance.h"
#include "cmd/modes.h"
#include "cmd/window.h"
#include "platform/platform.h"
#include "platform/files.h"
#include "platform/stop_signals.h"
#include "store/store.h"
#include "ui/api.h"
#include "ui/commands.h"
#include "ui/server.h"

namespace verimo::cmd {

namespace {

constexpr int64_t kPageAliveMs = 150'000;
// Measured from `start`, so the first looks of the loop, one every five seconds, cannot end an
// instance that has only just come up.
constexpr int64_t kMinLifeMs = 45'000;
constexpr int64_t kPendingProofMs = 30 * 60'000;
// The test is a strict "greater than": with the last work at 20 000 ms, a look at 80 000 still
// says busy and one at 85 000 says idle.
constexpr int64_t kIdleAfterMs = 60'000;

// The application quits while the server object still exists, because its page opener holds a
// plain pointer to that server.
void shutdown(app::App& a, ui::Server& server, const std::string& dir, base::Logger& log) {
  a.Quit();
  server.Shutdown(std::chrono::seconds(2));
  removeInstance(dir, ::getpid());
  log.Log("stopped");
}

}  // namespace

base::Result<std::string> verifyPaths(app::App& a, const std::vector<std::string>& paths, std::string_view source) {
  return a.Verifier().VerifyPaths(paths, source);
}

// Each test can only veto, and one veto keeps the instance running. All times are milliseconds of
// the application's clock, so `start` must come from a.Now() too.
bool idle(app::App& a, int64_t start) {
  (void)kPageAliveMs;  // UIAlive holds the page's 150 s
  if (a.Background) return false;
  if (a.UIAlive()) return false;
  const int64_t now = a.Now();
  if (now - start < kMinLifeMs) return false;
  if (a.Jobs().Running() > 0 || a.Store().QueueLen() > 0) return false;
  if (a.ActiveWatches() > 0) return false;
  // The cutoff moves with the clock: at now = 10 000 000 it is 8 200 000, thirty minutes earlier.
  if (a.Store().AwaitsAnchorSince(now - kPendingProofMs)) return false;
  return now - a.LastWork() > kIdleAfterMs;
}

void RunWindow(const Context& ctx, std::shared_ptr<store::Store> st) {
  auto& log = *ctx.log;
  // Declared before the application and the server, so it is destroyed after both and the store
  // closes last on return.
  struct CloseStore {
    std::shared_ptr<store::Store> s;
    ~CloseStore() { s->Close(); }
  } close_store{st};

  auto a = std::make_shared<app::App>(st, std::string(kVersion), ctx.exe, ctx.log);
  a->Background = ctx.opts.background;
  a->Notifications = true;
  a->Start();

  // Every start listens on a port the system picks: whatever another
  // account put at an earlier instance's origin (a page, a service worker)
  // never sees this instance's window.
  (void)platform::RemoveFile(base::JoinPath({ctx.data_dir, std::string(kWindowFile)}));
  // The callback shares ownership of the application, which therefore lives at least as long as
  // the callback does.
  auto created = ui::Server::New({.log = ctx.log, .touch_ui = [a] { a->TouchUI(); }});
  if (!created) {
    log.Log("ui: " + created.error().text());
    // Start() has already run, so the application is told to quit before the error is reported.
    a->Quit();
    Fatal(created.error().text());
  }
  std::unique_ptr<ui::Server> server = std::move(*created);
  a->SetPageOpener([srv = server.get()](const std::string& fragment) { srv->OpenUI(fragment); });
  base::Signal quit;
  server->SetOnQuit([&quit] { quit.Notify(); });
  // A logout or Ctrl-C takes the quit command's path.
  platform::StopSignals stop_signals([&quit, &log](int sig) {
    log.Log(std::string("signal: ") + platform::StopSignals::Name(sig));
    quit.Notify();
  });

  {
    // The handlers are set up before the serving thread starts. At the end of this block that
    // thread is joined first, so they outlive it.
    ui::Commands cmds(a, *server, verifyPaths);
    cmds.Register();
    auto api = ui::RegisterAPI(a, *server);
    std::jthread serving([&] {
      if (auto s = server->Serve(); !s) log.Log("serve: " + s.error().text());
    });

    instanceInfo info{server->Port(), server->Token(), static_cast<int64_t>(::getpid()), std::string(kVersion),
                      ctx.exe};
    if (auto w = writeInstance(ctx.data_dir, info); !w) log.Log("instance: " + w.error().text());
    log.Log(base::Sprintf("Verimo %s started (pid %d, port %d, exe %s, background %s)", std::string(kVersion).c_str(),
                          static_cast<int>(::getpid()), server->Port(), ctx.exe.c_str(),
                          ctx.opts.background ? "true" : "false"));
    // Any non-empty value counts, even "0". The flush matters when stdout is a pipe, where the
    // line would otherwise sit in the buffer.
    if (!platform::Env("VERIMO_PRINT_URL").empty()) {
      std::fputs((server->URL("") + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
    const int64_t start = a->Now();

    if (ctx.opts.cmd == "install") {
      // A failed installation is logged; the settings view shows the state.
      if (auto r = app::Install(*a); !r) log.Log("install: " + r.error().text());
      cmds.Handle({.Cmd = "show", .View = "settings"});
    } else {
      ui::Command c;
      c.Cmd = ctx.opts.cmd;
      c.Paths = ctx.opts.paths;
      c.Each = ctx.opts.each;
      c.Label = ctx.opts.label;
      c.Prev = ctx.opts.prev;
      c.Version = std::string(kVersion);
      c.Background = ctx.opts.background;
      if (ctx.opts.pkg) c.Mode = "package";
      c.Source = ctx.opts.source;
      cmds.Handle(c);
    }

    for (;;) {
      if (quit.WaitFor({}, std::chrono::milliseconds(kIdleTickMs))) break;
      if (idle(*a, start)) {
        log.Log("idle \xE2\x80\x93 exiting");
        break;
      }
    }
    // Must come before the block ends: the serving thread ignores jthread's stop request, so its
    // join waits until Serve() returns.
    shutdown(*a, *server, ctx.data_dir, log);
    // Drops the plain server pointer before the server is destroyed.
    a->SetPageOpener({});
  }
}

}  // namespace verimo::cmd
