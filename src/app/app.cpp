/*
 * Ties together the parts of the running application: settings, the server client, jobs,
 * background loops and desktop notifications. Start launches the queue, the poller and the
 * watcher; Quit signals them to stop, and the destructor then waits for them. Finished jobs reach
 * notifyFinished, which passes a message to Announce; a click on it comes back through
 * noticeAction and moves the focus that a page reads. Separate mutexes guard the client and focus,
 * the thread list, the notices and the quit wait.
 */
#include "app/app.h"

#include <algorithm>

#include "base/strings.h"
#include "base/version.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/notify.h"
#include "app/watch.h"

namespace verimo::app {

namespace {

// White space goes first, so that a slash before trailing blanks is found too. The result is a
// copy, since the view points into the caller's text.
std::string TrimServer(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// "seq" and "view" are written even when the other members are left out as empty.
void Focus::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("seq", Seq).Field("view", View).OmitEmpty("job", Job).OmitEmpty("error", Error).OmitEmpty("proof", Proof).EndObject();
}

App::App(std::shared_ptr<store::Store> store, std::string version, std::string exe,
         std::shared_ptr<base::Logger> log, Options opt)
    : Version(std::move(version)),
      Exe(std::move(exe)),
      store_(std::move(store)),
      log_(log ? std::move(log) : base::DiscardLogger()),
      clock_(opt.clock ? opt.clock : base::RealClock()),
      jobs_(*this,
            [this](const JobPtr& job) {
              if (Notifications) notifyFinished(job);
            }),
      sealer_(*this, opt.processors, opt.await_step),
      verifier_(*this),
      queue_(*this),
      poll_(*this) {
  client_ = std::make_shared<const api::Client>(TrimServer(store_->Settings().Server), Version);
  last_work_ = Now();
  // Both callbacks hold `this`, so Quit has to stop the notifier before the object goes away.
  notifier_ = std::make_unique<platform::NotificationActions>(
      [this](uint32_t id, const std::string& key) { noticeAction(id, key); },
      [this](uint32_t id) { noticeClosed(id); });
}

App::~App() {
  // The stop signal must come before the joins, which would otherwise wait for loops that have no
  // reason to end.
  Quit();
  queue_.Join();
  poll_.Join();
  std::vector<Running> threads;
  {
    std::lock_guard lk(threads_mu_);
    // The list is taken out under the lock but joined without it: a thread still running may call
    // Go, which needs threads_mu_, and both would wait forever.
    threads.swap(threads_);
  }
  threads.clear();
  watcher_.reset();
}

void App::Start() {
  queue_.Start();
  poll_.Start();
  watcher_ = std::make_unique<Watcher>(*this);
  watcher_->Start();
}

void App::Quit() {
  bool expected = false;
  // Only the first call does the work; the destructor's call after an earlier Quit returns here.
  if (!quit_.compare_exchange_strong(expected, true)) return;
  {
    // The empty lock closes a gap: SleepOrQuit may have tested quit_ but not yet be waiting.
    // Without it the notification could fall in between and the sleeper would sleep its full time.
    std::lock_guard lk(quit_mu_);
  }
  quit_cv_.notify_all();
  queue_.Stop();
  poll_.Stop();
  if (watcher_) watcher_->Stop();
  // No action of a notification opens anything from here on.
  notifier_->Stop();
  jobs_.StopAll();
}

// True means the application is quitting, false that the time has passed. A quit that came earlier
// returns at once.
bool App::SleepOrQuit(std::chrono::milliseconds d) {
  std::unique_lock lk(quit_mu_);
  return quit_cv_.wait_for(lk, d, [&] { return quit_.load(); });
}

void App::Go(std::function<void()> fn) {
  // Shared by the thread and its record. It is set after fn returns, so the cleanup below joins
  // only threads with no work left, and never the thread that is calling Go.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(threads_mu_);
  // Join the threads that have ended, so a long-running instance does not
  // keep one record per job forever.
  std::erase_if(threads_, [](const Running& r) { return r.done->load(); });
  threads_.push_back({std::jthread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

// The returned pointer keeps the old client alive, so requests under way finish on it after
// SetServer has put in another.
std::shared_ptr<const api::Client> App::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

void App::SetServer(std::string_view url) {
  std::string v = TrimServer(url);
  if (v.empty()) v = std::string(kDefaultServer);
  store_->UpdateSettings([&](store::Settings& s) { s.Server = v; });
  auto c = std::make_shared<const api::Client>(v, Version);
  {
    std::lock_guard lk(mu_);
    client_ = std::move(c);
  }
  // Woken last, so the queue finds the new address and client in place.
  queue_.Wake();
}

std::string App::Lang() const {
  std::string l = store_->Settings().Lang;
  if (l.empty()) l = platform::UILanguage();
  return std::string(i18n::Norm(l));
}

std::string App::T(std::string_view key, std::initializer_list<std::string_view> pairs) const {
  return i18n::T(Lang(), key, pairs);
}

void App::TouchUI() { ui_seen_ = Now(); }
// Both limits are milliseconds since the last TouchUI: after 10 s the page is no longer active but
// still alive, up to 150 s.
bool App::UIActive() const { return Now() - ui_seen_.load() < 8000; }
bool App::UIAlive() const { return Now() - ui_seen_.load() < 150000; }
void App::NoteWork() { last_work_ = Now(); }

int App::ActiveWatches() const {
  int n = 0;
  for (const auto& w : store_->Settings().Watches)
    if (!w.Paused) ++n;
  return n;
}

void App::SetFocus(std::string_view view, std::string_view job, std::string_view error, std::string_view proof) {
  std::lock_guard lk(mu_);
  // Counts up even when the target is the same, so a repeated request can be told from the old
  // one. The other fields are all replaced, leaving nothing from the previous focus.
  focus_.Seq++;
  focus_.View = std::string(view);
  focus_.Job = std::string(job);
  focus_.Error = std::string(error);
  focus_.Proof = std::string(proof);
}

Focus App::GetFocus() const {
  std::lock_guard lk(mu_);
  return focus_;
}

// Points at quit_, so Quit also cancels server requests under way; the context must not outlive
// the App.
api::Context App::ServerContext(std::chrono::milliseconds timeout) const {
  return api::Context::WithTimeout(timeout, &quit_);
}

void App::notifyFinished(const JobPtr& job) {
  std::string kind, state, title, error, source, id;
  std::vector<std::string> hashes;
  int files = 0;
  // Copies what is needed inside the callback, so translating and announcing happen after Read has
  // returned.
  jobs_.Read(job, [&](const app::Job& j) {
    kind = j.Kind, state = j.State, title = j.Title, error = j.Error, source = j.Source;
    id = j.ID, hashes = j.Hashes;
    files = j.FilesTotal;
  });
  if (kind != "seal") return;
  const bool failed = state == "failed";
  // An open page shows the finished job itself; a failure is told anyway.
  if (!failed && UIActive()) return;
  std::string head, body;
  if (failed) {
    head = T("notify.failed", {"name", title});
    body = error;
  } else {
    head = files > 1 ? T("notify.sealedMany", {"n", std::to_string(files)}) : T("notify.sealed", {"name", title});
    body = source.empty() ? std::string() : T("src." + source);
  }
  // The action opens what there is to see: the one proof's details, or
  // the job with all of its proofs. A job that made none has no action.
  std::optional<Notice> open;
  if (hashes.size() == 1) open = Notice{.Proof = hashes[0], .Job = id};
  else if (hashes.size() > 1) open = Notice{.Proof = {}, .Job = id};
  Announce(head, body, std::move(open));
}

void App::Announce(const std::string& head, const std::string& body, std::optional<Notice> open) {
  if (!Notifications) return;
  // Runs in its own thread, so the caller does not wait; the texts are captured by value because
  // they may be gone by then.
  Go([this, head, body, open = std::move(open)] {
    std::lock_guard lk(notices_mu_);
    if (!open || !open_page_) {
      (void)platform::Notify(head, body);
      return;
    }
    const std::string label = T(open->Proof.empty() ? "notify.showProofs" : "notify.showProof");
    // Held while showing, so an answer that comes at once finds its record.
    uint32_t id = notifier_->Show(head, body, {{"default", label}});
    if (id == 0) return;
    // An id used again replaces its record but keeps its place in the order, so the list holds no
    // id twice.
    if (notices_.insert_or_assign(id, *open).second) notice_order_.push_back(id);
    while (notice_order_.size() > kMaxNotices) {
      notices_.erase(notice_order_.front());
      notice_order_.erase(notice_order_.begin());
    }
  });
}

void App::SetPageOpener(std::function<void(const std::string& fragment)> open) {
  std::lock_guard lk(notices_mu_);
  open_page_ = std::move(open);
}

void App::noticeAction(uint32_t id, const std::string& key) {
  // Only the notification's own action; a service that offers more (a
  // close button) may send other keys.
  if (key != "default") return;
  Notice n;
  {
    // The record is copied and the lock released before OpenNotice, which takes the same mutex. An
    // unknown id, such as one dropped over kMaxNotices, is ignored.
    std::lock_guard lk(notices_mu_);
    auto it = notices_.find(id);
    if (it == notices_.end()) return;
    n = it->second;
  }
  log_->Log("notification: show " + n.Fragment());
  OpenNotice(n);
}

void App::noticeClosed(uint32_t id) {
  std::lock_guard lk(notices_mu_);
  // Map and order list are changed together, so the limit in Announce counts only records that
  // exist.
  if (notices_.erase(id)) std::erase(notice_order_, id);
}

void App::OpenNotice(const Notice& n) {
  if (n.Proof.empty()) SetFocus("seal", n.Job);
  else SetFocus("proofs", "", "", n.Proof);
  // An open page follows the focus; otherwise one is opened at the proof.
  if (UIActive()) return;
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lk(notices_mu_);
    // Copied so that the opener runs without the lock, however long it takes.
    open = open_page_;
  }
  if (open) open(n.Fragment());
}

}  // namespace verimo::app
