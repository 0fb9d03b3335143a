// The application object: the one owner of the local store and the current
// seal-server client, and the place where the parts that do the work are
// put together. Window mode, console mode and the uninstall command each
// create exactly one; the UI server calls into it for everything it shows or
// starts.
//
//   auto app = std::make_shared<app::App>(store, "3.0.0", exe, log);
//   app->Start();                       // queue sender, anchoring poll, watcher
//   auto id = app->Sealer().SealPaths({"/home/me/report.pdf"}, {});
//   auto view = app->Jobs().Wait(api::Context::Background(), *id);
//   app->Quit();                        // the caller closes the store
//
// The parts, each in a header of its own: Jobs (jobs.h, the job table),
// Sealer (sealer.h), Verifier (verify.h), QueueSender (queue_sender.h), Poll
// (poll.h, the anchoring poll) and Watcher (watch.h, the folder watch). They
// reach each other and what they share through the App they belong to.
//
// Locking: mu_ guards the client and the focus and is held for short copies
// only. Each part states its own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "app/jobs.h"
#include "app/poll.h"
#include "app/queue_sender.h"
#include "app/sealer.h"
#include "app/verify.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "platform/notify.h"
#include "store/store.h"

namespace verimo::app {

class Watcher;  // watch.h

// What the page should show next.
struct Focus {
  int64_t Seq = 0;
  std::string View;
  std::string Job;  // omitted when empty
  // Why the command this focus stands for could not start (one line, for an
  // error toast); omitted when empty. Set by a forwarded command the
  // instance refused or whose job could not be created.
  std::string Error;
  // The proof whose details the page opens (a notification's action);
  // omitted when empty.
  std::string Proof;
  void WriteJson(base::JsonWriter& w) const;
};

// What a notification's action opens: a proof's details, or a job on the
// seal view.
struct Notice {
  std::string Proof;
  std::string Job;
  // The page's address fragment: "proofs/<hash>" or "seal".
  std::string Fragment() const { return Proof.empty() ? "seal" : "proofs/" + Proof; }
};

class App : public std::enable_shared_from_this<App> {
 public:
  struct Options {
    std::shared_ptr<base::Clock> clock;  // the real clock when null
    int processors = 0;                  // 0: the machine's
    // Real-time pause between two checks of a job waiting for its seals.
    std::chrono::milliseconds await_step{250};
  };

  // Does not start anything. A null logger discards.
  App(std::shared_ptr<store::Store> store, std::string version, std::string exe,
      std::shared_ptr<base::Logger> log, Options opt);
  App(std::shared_ptr<store::Store> store, std::string version, std::string exe,
      std::shared_ptr<base::Logger> log)
      : App(std::move(store), std::move(version), std::move(exe), std::move(log), Options{}) {}
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string Version;
  const std::string Exe;
  // Set by window mode before Start for --background and watch.
  bool Background = false;
  // Window mode: a seal job that ends while no page is open, and every one
  // that fails, is also announced as a desktop notification.
  bool Notifications = false;
  // Shows a desktop notification when Notifications is set (in the
  // background; quietly nothing where the desktop has no service). With
  // `open` and a page opener, it carries the action that opens it.
  void Announce(const std::string& head, const std::string& body, std::optional<Notice> open = std::nullopt);
  // Window mode: opens the page at an address fragment ("proofs/<hash>").
  // Set before Start; a notification's action uses it.
  void SetPageOpener(std::function<void(const std::string& fragment)> open);
  // A notification's action was invoked: the page shows what it was about,
  // opened when none is active.
  void OpenNotice(const Notice& n);

  store::Store& Store() const { return *store_; }
  const std::shared_ptr<store::Store>& StorePtr() const { return store_; }
  base::Logger& Log() const { return *log_; }
  const base::Clock& Clock() const { return *clock_; }
  int64_t Now() const { return clock_->NowMs(); }

  // ---- Life
  // Starts the queue sender, the anchoring poll and the folder watcher.
  void Start();
  // Tells every loop to end (once). Does not close the store.
  void Quit();
  bool Quitting() const { return quit_.load(); }
  // Waits up to `d` (real time); true when Quit was called meanwhile.
  bool SleepOrQuit(std::chrono::milliseconds d);

  // ---- Server and language
  std::shared_ptr<const api::Client> Client() const;
  // Stores the address (trimmed, trailing "/" removed, the default for
  // nothing), switches the client and wakes the queue sender.
  void SetServer(std::string_view url);
  // The lang setting, else the system's language, normalised.
  std::string Lang() const;
  std::string T(std::string_view key, std::initializer_list<std::string_view> pairs = {}) const;

  // ---- Activity and presence
  void TouchUI();
  bool UIActive() const;  // a page asked within the last 8 s
  bool UIAlive() const;   // a page asked within the last 150 s
  // Marks that work happened now (a job moved, a file was hashed, a seal
  // was sent): window mode in the background ends after a while without.
  void NoteWork();
  int64_t LastWork() const { return last_work_.load(); }
  bool Online() const { return online_.load(); }
  void SetOnline(bool v) { online_.store(v); }
  // Watched folders that are not paused.
  int ActiveWatches() const;
  void SetFocus(std::string_view view, std::string_view job, std::string_view error = {},
                std::string_view proof = {});
  Focus GetFocus() const;
  // A context for a server question: it ends after `timeout` or when the
  // application quits.
  api::Context ServerContext(std::chrono::milliseconds timeout) const;
  // Runs `fn` in a thread of the application's own; the thread is joined
  // when the application is destroyed.
  void Go(std::function<void()> fn);

  // ---- The parts
  app::Jobs& Jobs() { return jobs_; }
  const app::Jobs& Jobs() const { return jobs_; }
  app::Sealer& Sealer() { return sealer_; }
  app::Verifier& Verifier() { return verifier_; }
  QueueSender& Queue() { return queue_; }
  app::Poll& Poll() { return poll_; }
  // The folder watch; null until Start.
  Watcher* GetWatcher() const { return watcher_.get(); }

 private:
  void notifyFinished(const JobPtr& job);

  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<base::Logger> log_;
  const std::shared_ptr<base::Clock> clock_;

  mutable std::mutex mu_;
  std::shared_ptr<const api::Client> client_;
  Focus focus_;

  std::atomic<bool> quit_{false};
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  std::atomic<bool> online_{true};
  std::atomic<int64_t> ui_seen_{0};
  std::atomic<int64_t> last_work_{0};
  std::unique_ptr<Watcher> watcher_;

  // Notifications shown with an action, by their ID; the oldest are
  // forgotten beyond kMaxNotices (some services never say one was closed).
  static constexpr size_t kMaxNotices = 64;
  std::mutex notices_mu_;
  std::map<uint32_t, Notice> notices_;
  std::vector<uint32_t> notice_order_;
  std::function<void(const std::string&)> open_page_;  // under notices_mu_
  std::unique_ptr<platform::NotificationActions> notifier_;
  void noticeAction(uint32_t id, const std::string& key);
  void noticeClosed(uint32_t id);

  struct Running {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu_;
  std::vector<Running> threads_;

  // The parts, last: they use what is above from their own threads, so
  // they go first.
  app::Jobs jobs_;
  app::Sealer sealer_;
  app::Verifier verifier_;
  QueueSender queue_;
  app::Poll poll_;
};

}  // namespace verimo::app
