/*
 * Turns command records into seal and verify jobs, an opened view or a quit. hIPCCommand checks
 * the paths, replies at once and leaves the work to Handle on another thread, while hIPCRun holds
 * its request open until the job is done. Plain seals from the file manager's menu pass through
 * aggPaths to the timer thread, where flushAgg starts them together; the other jobs Handle starts
 * begin directly, and both ways end in afterJob. aggMu guards the collected paths, the armed flag
 * and the deadline; threads_mu_ guards the list of handler threads.
 */
#include "ui/commands.h"

#include <algorithm>

#include "base/posix_io.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "app/verify.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "base/version.h"

namespace verimo::ui {

// A command with only Cmd set to "show" becomes {"cmd":"show"}. FromJson fills the gaps with the
// defaults of the struct, so both must agree on them.
void Command::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("cmd", Cmd).OmitEmpty("view", View);
  if (!Paths.empty()) w.StringList("paths", Paths);
  w.OmitEmpty("mode", Mode);
  if (Each) w.Field("each", true);
  w.OmitEmpty("label", Label).OmitEmpty("prev", Prev).OmitEmpty("version", Version).OmitEmpty("source", Source);
  if (Background) w.Field("background", true);
  w.OmitEmpty("wait", Wait);
  w.EndObject();
}

std::string Command::Json() const {
  base::JsonWriter w;
  WriteJson(w);
  return w.str();
}

base::Result<Command> Command::FromJson(const nlohmann::json& j) {
  Command c;
  base::JsonReader r(j, "Command", base::JsonReader::Wording::Member);
  r.RequireObject();
  r.Str("cmd", c.Cmd);
  r.Str("view", c.View);
  r.StrList("paths", c.Paths);
  r.Str("mode", c.Mode);
  r.Bool("each", c.Each);
  r.Str("label", c.Label);
  r.Str("prev", c.Prev);
  r.Str("version", c.Version);
  r.Str("source", c.Source);
  r.Bool("background", c.Background);
  r.Int("wait", c.Wait);
  // The reader remembers a failure, so one check after the last member covers them all.
  if (!r.status()) return base::Fail(r.status().error());
  // A negative wait becomes 0, which hIPCRun takes as no wait for the anchoring.
  c.Wait = std::max<int64_t>(0, c.Wait);
  return c;
}

// The first spelling is kept: /a/B.txt, /a/b.txt, /c gives /a/B.txt, /c. Only ASCII letters are
// folded, so names that differ in the case of other letters stay separate.
std::vector<std::string> dedupePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out, seen;
  for (const auto& p : paths) {
    std::string key = base::AsciiLower(base::CleanPath(p));
    bool dup = false;
    for (const auto& s : seen)
      if (s == key) dup = true;
    if (dup) continue;
    seen.push_back(key);
    out.push_back(p);
  }
  return out;
}

Commands::Commands(std::shared_ptr<app::App> app, Server& server, VerifyFn verify)
    : app_(std::move(app)),
      server_(server),
      verify_(verify ? std::move(verify) : VerifyFn([](app::App& a, const std::vector<std::string>& paths,
                                                        std::string_view source) {
        return a.Verifier().VerifyPaths(paths, source);
      })) {
  // Started in the body, when all members exist: the loop uses the mutex and the condition at
  // once, and some members are declared after the thread.
  aggTimer = std::jthread([this](std::stop_token st) { timerLoop(st); });
}

Commands::~Commands() {
  // The timer ends first, because its last act may be to seal what is still collected.
  aggTimer.request_stop();
  aggCv.notify_all();
  if (aggTimer.joinable()) aggTimer.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(threads_mu_);
    // Swapped out under the lock and joined without it, so a thread that needs this mutex cannot
    // block the join.
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void Commands::Register() {
  // The handlers hold a bare this, so the object must outlive every request the server may still
  // pass to them.
  server_.SetHandler("hIPCCommand", [this](Request& r, Response& w) { hIPCCommand(r, w); });
  server_.SetHandler("hIPCRun", [this](Request& r, Response& w) { hIPCRun(r, w); });
  server_.SetHandler("hPing", [this](Request& r, Response& w) { hPing(r, w); });
}

void Commands::spawn(std::function<void()> fn) {
  std::lock_guard lk(threads_mu_);
  threads_.emplace_back(std::move(fn));
}

base::Result<std::string> Commands::verify(const std::vector<std::string>& paths, std::string_view source) {
  return verify_(*app_, paths, source);
}

void Commands::Handle(const Command& c) {
  if (c.Cmd == "quit") {
    server_.Quit();
    return;
  }
  if (c.Cmd == "seal") {
    if (c.Paths.empty()) return showView("seal");
    // Only the file manager's menu starts one process per file; a command
    // from a terminal names all its files at once.
    const bool from_menu = c.Source.empty() || c.Source == "context";
    // Collected paths share one set of options, so a menu seal that brings its own mode, label or
    // predecessor is sealed at once; in the collection these would be lost.
    if (!from_menu || !c.Mode.empty() || c.Each || !c.Label.empty() || !c.Prev.empty()) {
      app::SealOptions o;
      o.Mode = c.Mode;
      o.Each = c.Each;
      o.Label = c.Label;
      o.Prev = c.Prev;
      o.Source = c.Source.empty() ? "context" : c.Source;
      auto id = app_->Sealer().SealPaths(c.Paths, o);
      return afterJob("seal", id ? *id : "", id ? nullptr : &id.error(), c.Paths);
    }
    {
      std::lock_guard lk(aggMu);
      aggPaths.insert(aggPaths.end(), c.Paths.begin(), c.Paths.end());
      aggArmed = true;
      // Each arrival moves the deadline: files at 0, 300 and 700 ms are sealed together at 1600
      // ms.
      aggDeadline = std::chrono::steady_clock::now() + kCollect;
    }
    aggCv.notify_all();
    return;
  }
  if (c.Cmd == "verify") {
    if (c.Paths.empty()) return showView("verify");
    auto id = verify(c.Paths, c.Source.empty() ? "context" : c.Source);
    return afterJob("verify", id ? *id : "", id ? nullptr : &id.error());
  }
  // Every other command lands here, including unknown ones, and shows its view unless it asked to
  // stay in the background.
  if (!c.Background) showView(c.View);
}

void Commands::timerLoop(std::stop_token st) {
  std::unique_lock lk(aggMu);
  while (!st.stop_requested()) {
    if (!aggArmed) {
      aggCv.wait(lk, st, [&] { return aggArmed; });
      continue;
    }
    // Copied, because the member can change while the wait has released the lock. The wait returns
    // true when a later file moved the deadline, and the loop starts over with the new one; false
    // means that the time is up or a stop was asked for.
    auto deadline = aggDeadline;
    if (aggCv.wait_until(lk, st, deadline, [&] { return aggDeadline != deadline; })) continue;
    if (st.stop_requested()) break;
    // flushAgg takes aggMu itself, so holding it here would deadlock.
    lk.unlock();
    flushAgg();
    lk.lock();
  }
  // Paths collected right before the end are sealed rather than dropped
  // while the application still runs.
  bool pending = aggArmed;
  lk.unlock();
  if (pending && !app_->Quitting()) flushAgg();
}

void Commands::flushAgg() {
  std::vector<std::string> paths;
  {
    std::lock_guard lk(aggMu);
    // Emptied and disarmed under one lock: a path that arrives later arms the timer anew and goes
    // into the next job.
    paths.swap(aggPaths);
    aggArmed = false;
  }
  if (paths.empty()) return;
  app::SealOptions o;
  o.Mode = "each";
  o.Source = "context";
  auto id = app_->Sealer().SealPaths(dedupePaths(paths), o);
  afterJob("seal", id ? *id : "", id ? nullptr : &id.error(), paths);
}

// Callers pass either a job ID or an error; err points into the caller's result and is used only
// during the call.
void Commands::afterJob(std::string_view view, const std::string& job, const base::Error* err,
                        const std::vector<std::string>& paths) {
  // The start that sent the command has already ended: a seal that could
  // not even begin is told on the desktop as well as on the page.
  if (err && view == "seal")
    app_->Announce(app_->T("notify.failed", {"name", paths.empty() ? std::string() : base::BaseName(paths[0])}),
                   err->text());
  if (err) {
    app_->Log().Log(base::Sprintf("%s: %s", std::string(view).c_str(), err->text().c_str()));
    store::Event e;
    e.Kind = "error";
    e.Name = std::string(view);
    e.Msg = err->text();
    app_->Store().AddEvent(e);
  }
  // Set before the view is opened, so the page finds the job or the message when it starts. With a
  // page already active, the changed focus is all it gets.
  app_->SetFocus(view, err ? "" : job, err ? err->text() : "");
  if (!app_->UIActive()) server_.OpenUI(view);
}

void Commands::showView(std::string_view view) {
  if (!view.empty()) app_->SetFocus(view, "");
  server_.OpenUI(view);
}

namespace {

// "cannot seal /a/b.txt: no such file or folder" for the first path of a
// seal or verify command that is not there; none when all are.
std::optional<std::string> MissingPath(const Command& c) {
  if (c.Cmd != "seal" && c.Cmd != "verify") return std::nullopt;
  for (const auto& p : c.Paths) {
    struct stat st {};
    // Only the first path that cannot be reached is reported.
    if (::stat(p.c_str(), &st) == 0) continue;
    std::string why = errno == ENOENT || errno == ENOTDIR ? "no such file or folder" : std::strerror(errno);
    // The system's text starts with a capital but stands in mid-sentence here: "Permission denied"
    // gives "cannot seal /a/b.txt: permission denied".
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return (c.Cmd == "seal" ? "cannot seal " : "cannot verify ") + p + ": " + why;
  }
  return std::nullopt;
}

}  // namespace

void Commands::hIPCCommand(Request& r, Response& w) {
  auto body = readBody(r);
  if (!body) return apiErr(w, body.error());
  auto c = Command::FromJson(*body);
  if (!c) return apiErr(w, c.error());
  app_->Log().Log(base::Sprintf("ipc: %s %d paths", c->Cmd.c_str(), static_cast<int>(c->Paths.size())));
  if (auto missing = MissingPath(*c)) {
    // Answered at once so the start that forwarded it can say so; the page
    // (without being opened for it) and the desktop show the same line.
    app_->Log().Log("ipc: " + *missing);
    store::Event e;
    e.Kind = "error";
    e.Name = c->Cmd;
    e.Msg = *missing;
    app_->Store().AddEvent(e);
    app_->SetFocus(c->Cmd, "", *missing);
    if (c->Cmd == "seal")
      app_->Announce(app_->T("notify.failed", {"name", base::BaseName(c->Paths.empty() ? "" : c->Paths[0])}), *missing);
    return writeErr(w, 422, "notFound", *missing);
  }
  // The command is copied because c ends with this request while the thread runs on. The ok below
  // means accepted; a later failure is told through afterJob.
  spawn([this, cmd = *c] { Handle(cmd); });
  base::JsonWriter v;
  v.BeginObject().Field("ok", true).Field("version", app_->Version).EndObject();
  writeJSON(w, v);
}

void Commands::hIPCRun(Request& r, Response& w) {
  auto body = readBody(r);
  if (!body) return apiErr(w, body.error());
  auto c = Command::FromJson(*body);
  if (!c) return apiErr(w, c.error());
  // Starts as a failure, so a command that is neither seal nor verify falls through to the error
  // reply.
  base::Result<std::string> id = base::Fail("unknown command");
  if (c->Cmd == "seal") {
    app::SealOptions o;
    o.Mode = c->Mode;
    o.Each = c->Each;
    o.Label = c->Label;
    o.Prev = c->Prev;
    o.Source = "cli";
    id = app_->Sealer().SealPaths(c->Paths, o);
  } else if (c->Cmd == "verify") {
    id = verify(c->Paths, "cli");
  }
  if (!id) return apiErr(w, id.error());
  api::Context ctx;
  // Tied to the request, so a caller that disconnects ends the wait.
  ctx.stop = r.Done();
  auto view = app_->Jobs().Wait(ctx, *id);
  // The console that asked is gone (killed, or interrupted): nobody will
  // read the result, so the work stops too.
  if (ctx.Canceled()) app_->Jobs().Cancel(*id);
  if (!view) return apiErr(w, view.error());
  if (c->Cmd == "seal" && c->Wait > 0) {
    // Replaces the first view, so the reply shows the state after this wait. A caller who leaves
    // during it no longer cancels the job, since that is decided after the first wait.
    view = app_->Jobs().WaitSettled(ctx, *id, std::chrono::milliseconds(c->Wait));
    if (!view) return apiErr(w, view.error());
  }
  base::JsonWriter v;
  view->WriteJson(v);
  writeJSON(w, v);
}

void Commands::hPing(Request&, Response& w) {
  base::JsonWriter v;
  v.BeginObject().Field("ok", true).Field("pid", static_cast<int64_t>(::getpid())).Field("version", app_->Version).EndObject();
  writeJSON(w, v);
}

}  // namespace verimo::ui
