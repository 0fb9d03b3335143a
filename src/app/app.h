// The application object: the one owner of the local store, the current
// seal-server client and the table of jobs. Window mode, console mode and
// the uninstall command each create exactly one; the UI server calls into it
// for everything it shows or starts.
//
//   auto app = std::make_shared<app::App>(store, "3.0.0", exe, log);
//   app->Start();                       // queue sender, anchoring poll, watcher
//   auto id = app->SealPaths({"/home/me/report.pdf"}, {});
//   auto view = app->WaitJob(api::Context::Background(), *id);
//   app->Quit();                        // the caller closes the store
//
// A job is one unit of user-visible work (sealing or verifying a set of
// files); it is entered with addJob, changed only through setJob and
// ended once by finishJob. Only the newest 60 jobs are kept.
//
// Locking: one lock (mu_) guards the client, the job table, the focus and
// every job's fields except the two atomic progress counters. It is held for
// short copies only: no disk, store or server call happens under it.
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
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/signal.h"
#include "core/fingerprint.h"
#include "imaging/imaging.h"
#include "platform/notify.h"
#include "store/store.h"

namespace verimo::app {

// Jobs kept in the table.
inline constexpr size_t kMaxJobs = 60;

struct VerifyResult;  // verify.h
struct UploadState;   // upload.h
class Watcher;        // watch.h

// Options of a seal job (never written anywhere).
struct SealOptions {
  std::string Mode;       // "package": loose files become one package
  bool Each = false;      // every file its own seal, also inside folders
  std::string Label;      // public label
  std::string Prev;       // the proof this seal is a new version of
  std::string Source;     // copied to the job and to each proof
  std::string WatchID;    // the watched folder that started the seal
  bool Publish = false;   // publish package manifests whatever the setting
};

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

struct Job {
  std::string ID;
  std::string Kind;    // "seal" or "verify"
  std::string Title;
  std::string Source;  // "manual", "context", "cli", "drop", "watch"
  std::string State;   // "reading", "hashing", "signing", "sending", "done", "failed"
  int64_t Created = 0;
  std::string Error;
  int FilesTotal = 0;
  std::atomic<int32_t> FilesDone{0};
  int64_t BytesTotal = 0;
  std::atomic<int64_t> BytesDone{0};
  std::vector<std::string> Hashes;
  std::shared_ptr<const VerifyResult> Result;
  SealOptions opts;
  std::shared_ptr<UploadState> up;
  // The proof file a proof-file verification read (its name and bytes), so
  // that a file picked afterwards is compared with this very proof file.
  std::string ProofFileName;
  std::shared_ptr<const std::string> ProofFile;
  bool finished = false;  // under the application's lock
  // Asked to stop: its starter went away (a console run killed) or the
  // application quits. Hashing and server questions end soon after.
  std::stop_source Stop;
};
using JobPtr = std::shared_ptr<Job>;

// A copy of a job for readers, with the local proofs of its fingerprints.
struct JobView {
  std::string ID, Kind, Title, Source, State;
  int64_t Created = 0;
  std::string Error;
  int FilesTotal = 0;
  int32_t FilesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  std::vector<std::string> Hashes;
  size_t HashCount = 0;  // also set when Hashes is left empty
  std::shared_ptr<const VerifyResult> Result;
  std::vector<store::Proof> Proofs;
  // The job's own members (id to bytesDone), into an object already begun.
  void WriteHead(base::JsonWriter& w) const;
  // The job's members in order, then "proofs"; hashes and proofs are lists
  // even when empty.
  void WriteJson(base::JsonWriter& w) const;
};

// One file found by expanding the given paths.
struct Input {
  std::string Rel;   // the name it is sealed under, "/" separated
  std::string Path;  // full path on disk
  int64_t Size = 0;
  int64_t Mod = 0;   // Unix ms
};

// One file with its fingerprint.
struct Hashed {
  std::string Rel;
  std::string Path;  // empty for uploaded files
  core::Fingerprint FP;
  std::string Mime;
  std::optional<imaging::Result> Img;
  int64_t Mod = 0;
  std::string raw;  // the bytes of a proof file that is verified
};

// One future seal.
struct Group {
  bool pkg = false;
  std::string name;
  std::string path;
  std::vector<Hashed> files;
};

// The name a folder is sealed under: its last path element, or "Folder" for
// a root or a name that says nothing.
std::string FolderName(std::string_view cleaned_path);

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
  void work();
  int64_t LastWork() const { return last_work_.load(); }
  bool Online() const { return online_.load(); }
  void SetOnline(bool v) { online_.store(v); }
  void Kick() { kick_.Notify(); }
  // Watched folders that are not paused.
  int ActiveWatches() const;
  void SetFocus(std::string_view view, std::string_view job, std::string_view error = {},
                std::string_view proof = {});
  Focus GetFocus() const;

  // ---- Jobs
  static std::string newID();
  // Registers a job its starter has filled; sets ID and Created.
  void addJob(const JobPtr& job);
  // Applies `change` to the job under the lock.
  void setJob(const JobPtr& job, const std::function<void(app::Job&)>& change);
  void notifyFinished(const JobPtr& job);
  // Ends the job: "failed" with the error's text, else "done" unless failed.
  void finishJob(const JobPtr& job, const base::Error* err = nullptr);
  std::optional<JobView> Job(std::string_view id) const;
  // One page of a job's proofs, in the job's order: `offset` of its hashes
  // skipped, at most `limit` looked up; Total is the job's number of
  // hashes. Nullopt for an unknown job.
  std::optional<store::ProofPage> JobProofs(std::string_view id, size_t offset, size_t limit) const;
  // Up to n views, newest first.
  std::vector<JobView> Jobs(size_t n) const;
  // Up to n views, newest first, without hashes and proofs (HashCount tells
  // how many hashes there are): cheap whatever the jobs' sizes.
  std::vector<JobView> JobHeads(size_t n) const;
  // The job's hashes (nullopt for an unknown job).
  std::optional<std::vector<std::string>> JobHashes(std::string_view id) const;
  int RunningJobs() const;
  // Waits until the job has finished or the context ends ("unknown job" for
  // an ID that is not registered).
  base::Result<JobView> WaitJob(const api::Context& ctx, std::string_view id);
  // The job record itself, for the code that works on it.
  JobPtr FindJob(std::string_view id) const;
  // Asks a running job to stop (see Job::Stop); unknown IDs are ignored.
  void CancelJob(std::string_view id, std::string_view why = "its starter went away");
  // After a seal job: waits up to `wait` until every local proof of the job
  // is anchored, on the test network or failed (proofs not found count as
  // settled), looking once a second; ends early when `ctx` ends or the
  // application quits. Returns a fresh view of the job.
  base::Result<JobView> WaitSettled(const api::Context& ctx, std::string_view id, std::chrono::nanoseconds wait);
  // Runs `fn` in a thread of the application's own; the thread is joined
  // when the application is destroyed.
  void Go(std::function<void()> fn);

  // The hashing semaphore: at most 2 to 4 files are read and hashed at once
  // in the whole process.
  class HashSlot {
   public:
    explicit HashSlot(App& a) : a_(a) { a_.hash_sem_.acquire(); }
    ~HashSlot() { a_.hash_sem_.release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;

   private:
    App& a_;
  };
  int HashCapacity() const { return hash_capacity_; }

  // ---- Sealing
  // Starts a seal job for files and folders; returns its ID once registered.
  base::Result<std::string> SealPaths(const std::vector<std::string>& paths, SealOptions opts);
  // The files of the given paths (folders walked depth first, names sorted).
  static base::Result<std::vector<Input>> expand(const std::vector<std::string>& paths);
  // Fingerprints of the inputs, in input order, or the first error in time.
  base::Result<std::vector<Hashed>> hashInputs(const JobPtr& job, const std::vector<Input>& inputs);
  std::string titleFor(const std::vector<std::string>& paths, size_t count) const;
  static std::vector<Group> groupHashed(const std::vector<Hashed>& files, std::string_view mode, bool each);
  // Builds, signs, stores and queues the seals of hashed files.
  void sealHashed(const JobPtr& job, std::vector<Hashed> files);
  // Ends a seal job once its seals have left the queue (or after 120 s, or
  // 8 s when the server is known to be offline).
  void awaitSent(const JobPtr& job);
  std::string verifyURL(std::string_view hash) const;

  // ---- Queue sender
  // Sends one batch; true asks for another round at once. With `applying`,
  // the accepted seals are applied on that thread while the next batch is
  // on its way (the thread of the batch before is joined first); without it
  // they are applied before this returns.
  bool sendQueueOnce(std::jthread* applying = nullptr);
  // A fresh capture time and signature; prev "-" also drops the seal's Prev.
  wire::SubmitItem resign(std::string_view prev, wire::SubmitItem item);
  void failProof(std::string_view hash, std::string_view code, std::string_view message);
  void applyBundle(std::string_view hash, const wire::Bundle& bundle, bool fromSubmit);
  // applyBundle for several seals at once (bundles[i] belongs to hashes[i]):
  // one store transaction for all records, proof files written side by side.
  void applyBundles(const std::vector<std::string>& hashes, const std::vector<const wire::Bundle*>& bundles,
                    bool fromSubmit);
  // The store's part of applying answers, in one durable transaction: the
  // seals leave the queue (with `dequeue`), the records take the bundles and
  // the events are logged. The records as changed; nullopt for unknown ones.
  std::vector<std::optional<store::Proof>> storeBundles(const std::vector<std::string>& hashes,
                                                        const std::vector<const wire::Bundle*>& bundles,
                                                        bool fromSubmit, bool dequeue);
  // The files' part: each proof file that exists gets its bundle.
  void writeBundleFiles(const std::vector<std::string>& hashes, const std::vector<const wire::Bundle*>& bundles);
  // Wakes the page and the waiting console when any record changed.
  void announceApplied(const std::vector<std::optional<store::Proof>>& updated);
  // Answers are applied one batch at a time, from the store step until the
  // proof files are written: a record and its proof file change together,
  // so an older answer (a submit) cannot overwrite a newer one (a poll) that
  // arrives while it is being written. A semaphore, as the files of a sent
  // batch are written by another thread than the one that took it.
  std::binary_semaphore apply_sem_{1};

  // ---- Anchoring poll
  // One round of the poll; `asked` maps a fingerprint to its last question.
  void pollOnce(std::map<std::string, int64_t>& asked);
  base::Result<std::optional<wire::Bundle>> RefreshProof(const api::Context& ctx, std::string_view hash);
  base::Status Retry(std::string_view hash);
  bool CheckOnline();
  // Asks the seal server for its statistics and sets the online state from
  // the answer; the answer's error says why the server could not be used.
  base::Status CheckServer(std::chrono::milliseconds timeout);

  // ---- Folder watch
  Watcher* GetWatcher() const { return watcher_.get(); }

 private:
  void queueLoop(std::stop_token st);
  void pollLoop(std::stop_token st);
  JobView viewLocked(const app::Job& j, bool hashes = true) const;
  base::Status prepareEnvelope(wire::SubmitItem& it);

  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<base::Logger> log_;
  const std::shared_ptr<base::Clock> clock_;
  const Options opt_;

  mutable std::mutex mu_;
  std::condition_variable finished_cv_;
  std::shared_ptr<const api::Client> client_;
  std::map<std::string, JobPtr, std::less<>> jobs_;
  std::vector<std::string> job_order_;
  Focus focus_;

  base::Signal kick_;
  std::atomic<bool> quit_{false};
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  // Rings when seals leave the queue (sent or failed), so jobs waiting for
  // their seals look again at once instead of at their next step.
  uint64_t sent_seq_ = 0;  // under quit_mu_
  void notifySent();
  int hash_capacity_;
  std::counting_semaphore<64> hash_sem_;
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
  std::vector<std::jthread> loops_;
};

}  // namespace verimo::app
