// The folder watcher: seals new and changed files of watched folders by
// itself. It lists every active watched folder, compares what it sees with
// the recorded state of each file (store watch state), waits until a new or
// changed file has kept its size and time for 3 s, fingerprints it and seals
// it as a job of its own, optionally as a new version of the proof of the
// file's previous content. A file's new state is recorded only once its seal
// is queued, so a quit in the middle of a pass leaves the rest to the next
// run.
//
//   app.Start();                                  // starts the loop
//   auto w = app.GetWatcher()->AddWatch("/home/me/Scans", true, "pdf", false, false);
//   app.GetWatcher()->Status();                   // live status by watch ID
//
// When a listing is due: change notification (inotify on every folder of
// the tree) lists a watch as soon as something in it changes (event-driven
// listings of one watch at most every 0.2 s..1.5 s, ten times the cost of
// its last listing); without events a watch is listed again after 60 s, to
// catch what notification misses. A watch that cannot have notification (the per-user watch limit,
// a network file system) is polled: listed again after ten times the
// duration of its last listing, 1.5 s..60 s. Either way a file that is
// waiting to settle is looked at again when its 3 s are up.
//
// Everything timed reads the application's clock, so tests drive the loop
// with Step(), Pass() or scan() on a fake clock. The loop waits in real time
// for the next due moment, a wake-up or an event.
//
// `lastScan` of a listing that changed nothing stays in memory (live
// status); the settings get it at most once a minute and at shutdown, so an
// idle watcher does not write settings.json.
//
// Locking: mu_ guards pending_, status_ and the remembered scan times and is
// never held while a folder is listed, a file hashed, a seal made or the
// store called. Scanning, hashing and sealing happen on the watcher's one
// thread (or the caller of Step, Pass or scan); the schedule and the change
// monitors belong to that thread alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "platform/change_monitor.h"
#include "store/settings.h"
#include "store/watch_state.h"

namespace verimo::app {

class App;

// How long a file must keep its size and time before it is sealed.
inline constexpr int64_t kWatchSettleMs = 3000;
// Baseline hashes (versions on) are taken only of files below this size.
inline constexpr int64_t kBaselineHashLimit = 2147483648;
// The longest pause between two listings of a watch.
inline constexpr int64_t kWatchFullPassMs = 60000;
// The shortest pause of a polled watch.
inline constexpr int64_t kWatchMinPollMs = 1500;
// `lastScan` alone reaches the settings at most this often.
inline constexpr int64_t kWatchSaveScanMs = 60000;

// The live status of one watch as the page sees it.
struct WatchStatus {
  int Files = 0;         // files in the last listing
  int Pending = 0;       // files waiting to settle or being sealed
  int64_t LastScan = 0;  // Unix ms of the last scan, also a failed one
  std::string Error;     // "missing" while the folder cannot be listed
  bool Busy = false;     // files of this watch are being sealed

  // {"files","pending","lastScan","error" (omitted when empty),"busy"}
  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const WatchStatus&) const = default;
};

// True for names the watcher never seals: system files, temporary and
// partial downloads, lock and swap files, proof files and the program's own
// certificates.
bool Ignored(std::string_view name);

// True when `name` matches the pattern text: items separated by spaces,
// commas, semicolons or line feeds; a bare item is an extension ("pdf"), an
// item beginning with "." a suffix, anything with *, ? or [ a shell-style
// wildcard. Letter case is ignored; no items match every name; a malformed
// item matches nothing.
bool MatchPatterns(std::string_view patterns, std::string_view name);

class Watcher {
 public:
  // One file of a listing.
  struct Found {
    std::string rel;   // relative to the watched folder, "/" separated
    std::string path;  // full path
    int64_t size = 0;
    int64_t mod = 0;   // nanoseconds since the Unix epoch
  };

  explicit Watcher(App& app);
  // Ends the loop and waits for it.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the loop thread (once); its first pass comes after 1 s.
  void Start();
  // Asks the loop to end and stops a hashing in progress; does not wait.
  void Stop();

  // Watches a folder. Without `existing`, the files present now are
  // recorded as known (with their hashes when `versions` is on) and are not
  // sealed. The same folder watched already gives that watch back.
  base::Result<store::Watch> AddWatch(std::string_view path, bool recursive, std::string_view patterns,
                                      bool versions, bool existing);
  // Applies `change` to the watch with this ID and wakes the loop; false
  // when there is no such watch. The ID is kept whatever `change` does.
  bool UpdateWatch(std::string_view id, const std::function<void(store::Watch&)>& change);
  // Forgets the watch, its recorded file states and its live status.
  void RemoveWatch(std::string_view id);
  // A copy of the live status by watch ID.
  std::map<std::string, WatchStatus> Status() const;
  // Wakes the loop for a pass at once; never blocks.
  void Trigger();

  // The watched folders of the settings, each with the time of its last
  // successful listing even where the settings do not have it yet.
  std::vector<store::Watch> Watches() const;

  // One round of the loop at the clock's now: reads the change events and
  // lists every active watch that is due (changed, settling time up, its
  // pause over, or woken by Trigger). Returns the clock time at which the
  // next round is due when no event comes first.
  int64_t Step();
  // One pass: scans every watch that is not paused, in stored order.
  void Pass();
  // One scan of one watch.
  void scan(const store::Watch& w);
  // The folder's files under the watch's rules; with `folders`, also every
  // folder walked (the root first). Without `paths`, Found::path is empty.
  base::Result<std::vector<Found>> listFolder(const store::Watch& w,
                                              std::vector<platform::ChangeMonitor::Folder>* folders = nullptr,
                                              bool paths = true) const;

  // The most change-notification watches (one per folder) held at once;
  // a watch whose folders do not fit is polled. The system's limit applies
  // as well. The environment variable VERIMO_WATCH_LIMIT sets it at start
  // (0: poll every watch). For tests and measurements.
  void SetWatchLimit(size_t n) { watch_limit_ = n; }
  // True while changes of this watch arrive as events (loop thread or
  // while the loop is not running).
  bool Notified(std::string_view id) const;
  // Called on the scanning thread before each ready file is read; lets a
  // test quit at a chosen point of a pass.
  void SetBeforeFileHook(std::function<void(const Found&)> hook) { before_file_ = std::move(hook); }

 private:
  struct Seen {
    int64_t size = 0;
    int64_t mod = 0;
    int64_t since = 0;  // Unix ms
    uint64_t listing = 0;  // the last listing that met it
  };

  struct Sched;  // the schedule and change monitor of one watch

  void loop(std::stop_token st);
  void waitForWork(int64_t ms);
  // Scans; on success fills `folders` and sets `settle` to the clock time at
  // which the earliest waiting file has settled (0: none waits).
  bool scanWatch(const store::Watch& w, std::vector<platform::ChangeMonitor::Folder>* folders, int64_t* settle);
  void syncMonitor(Sched& s, const store::Watch& w, const std::vector<platform::ChangeMonitor::Folder>& folders, int64_t now);
  // `scanned`: the time of the listing that found the files ready.
  void sealReady(const store::Watch& w, const std::vector<Found>& ready, const store::FileStates& states,
                 int64_t scanned);
  void setStatus(const std::string& id, const std::function<void(WatchStatus&)>& change);
  // Writes the remembered listing times to the settings when they are newer
  // and, unless `force`, a minute has passed since the last time.
  void saveLastScan(int64_t now, bool force);
  bool stopping() const;

  App& a_;
  mutable std::mutex mu_;
  std::mutex add_mu_;  // one AddWatch at a time, so a folder is not added twice
  std::map<std::string, std::map<std::string, Seen>, std::less<>> pending_;
  std::map<std::string, WatchStatus, std::less<>> status_;
  uint64_t listing_ = 0;  // numbers the listings
  std::map<std::string, int64_t, std::less<>> scanned_;  // last successful listing, clock ms
  int64_t saved_at_ = 0;  // clock ms of the last save

  std::map<std::string, std::unique_ptr<Sched>, std::less<>> sched_;
  size_t watch_limit_ = std::numeric_limits<size_t>::max();
  std::function<void(const Found&)> before_file_;
  std::atomic<bool> triggered_{false};
  platform::WakeUp wake_;  // notified by Trigger and Stop
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace verimo::app
