// The folder watcher: seals new and changed files of watched folders by
// itself. It does not use change notifications; it lists every active
// watched folder again and again, compares what it sees with the recorded
// state of each file (store watch state), waits until a new or changed file
// has kept its size and time for 3 s, fingerprints it and seals it as a
// job of its own, optionally as a new version of the proof of the file's
// previous content.
//
//   app.Start();                                  // starts the loop
//   auto w = app.GetWatcher()->AddWatch("/home/me/Scans", true, "pdf", false, false);
//   app.GetWatcher()->Status();                   // live status by watch ID
//
// Everything timed (the settling rule, lastScan) reads the application's
// clock, so tests drive passes with Pass() or scan() on a fake clock. The
// pause between passes is real time: ten times the last pass, 1.5 s..60 s.
//
// Locking: mu_ guards pending_ and status_ only and is never held while a
// folder is listed, a file hashed or a seal made. Scanning, hashing and
// sealing all happen on the watcher's one thread (or the caller of Pass).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/signal.h"
#include "store/settings.h"
#include "store/watch_state.h"

namespace verimo::app {

class App;

// How long a file must keep its size and time before it is sealed.
inline constexpr int64_t kWatchSettleMs = 3000;
// Baseline hashes (versions on) are taken only of files below this size.
inline constexpr int64_t kBaselineHashLimit = 2147483648;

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

  // One pass: scans every watch that is not paused, in stored order.
  void Pass();
  // One scan of one watch.
  void scan(const store::Watch& w);
  // The folder's files under the watch's rules.
  base::Result<std::vector<Found>> listFolder(const store::Watch& w) const;

 private:
  struct Seen {
    int64_t size = 0;
    int64_t mod = 0;
    int64_t since = 0;  // Unix ms
  };

  void loop(std::stop_token st);
  void sealReady(const store::Watch& w, const std::vector<Found>& ready, const store::FileStates& states);
  void setStatus(const std::string& id, const std::function<void(WatchStatus&)>& change);
  bool stopping() const;

  App& a_;
  mutable std::mutex mu_;
  std::mutex add_mu_;  // one AddWatch at a time, so a folder is not added twice
  std::map<std::string, std::map<std::string, Seen>, std::less<>> pending_;
  std::map<std::string, WatchStatus, std::less<>> status_;
  base::Signal trigger_;
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace verimo::app
