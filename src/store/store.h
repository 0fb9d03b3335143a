// The local store: the program's persistent state in its data folder.
//
// Settings, the proof index, the send queue, the activity log and the watch
// state live in memory behind one lock; every change only marks its part
// dirty, and a background flusher writes dirty parts every 1.2 s as small
// JSON files, so callers never wait for the disk. The device key is loaded
// (or made) at open and is read-only afterwards.
//
//   auto st = store::Store::Open(platform::DataDir());
//   if (!st) return Fail(st.error());
//   (*st)->UpdateSettings([](store::Settings& s) { s.Lang = "de"; });
//   ...
//   (*st)->Close();  // final flush
//
// Every operation takes the store's lock for its whole run and hands out
// copies, never references into the store. The change functions given to
// UpdateSettings and UpdateProof run inside the lock: they must be short and
// must not call back into the store.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/device_key.h"
#include "store/activity.h"
#include "store/atomic_file.h"
#include "store/folder_lock.h"
#include "store/proof.h"
#include "store/queue.h"
#include "store/settings.h"
#include "store/watch_state.h"

namespace verimo::store {

// Names of the files in the data folder.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kKeyFile = "key.json";
inline constexpr const char* kIndexFile = "proofs/index.json";
inline constexpr const char* kQueueFile = "queue.json";
inline constexpr const char* kActivityFile = "activity.json";
inline constexpr const char* kWatchStateFile = "watchstate.json";

struct StoreOptions {
  // The time source for every time the store records or compares (created,
  // updated, retry schedule, first run). Null means the real clock.
  std::shared_ptr<base::Clock> clock;
  // The flusher's period.
  std::chrono::milliseconds flush_interval{1200};
};

class Store {
 public:
  // Creates the folder (with proofs and thumbs, mode 0700), reads every file
  // over its defaults (missing or corrupt files silently give defaults),
  // loads or creates the device key, puts back what a crash may have lost
  // between proof files and the index (a proof file the index lacks gets its
  // record again; a queued record without a queue entry is queued again from
  // its proof file, or takes the status of the file's bundle, or fails), and
  // starts the flusher. Fails on a
  // folder that cannot be created or a device key that cannot be used.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir, StoreOptions opt = {});

  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stops the flusher after a final flush; returns at once when called again.
  void Close();
  // Writes every dirty part now. When it succeeds, every change made before
  // the call is on disk; on failure it returns the first write error, and
  // the parts that failed are written again at the next flush.
  base::Status Flush();

  const std::string& Dir() const { return dir_; }
  // The device key; read-only, valid for the store's life.
  const core::Key& Key() const { return key_; }

  // ---- Settings
  store::Settings Settings() const;
  store::Settings UpdateSettings(const std::function<void(store::Settings&)>& change);

  // ---- Paths
  std::string ProofsDir() const;
  std::string ThumbsDir() const;
  std::string LogPath() const;
  // Dir/proofs/<hash>.verimo and Dir/thumbs/<hash>.jpg; the hash is used as given.
  std::string ProofPath(std::string_view hash) const;
  std::string ThumbPath(std::string_view hash) const;

  // ---- Proof index
  // Stores the record under its hash, replacing an earlier one; sets Created
  // (when zero) and Updated to now.
  void PutProof(Proof p);
  // Runs `change` on the stored record, sets Updated and returns a copy;
  // nullopt (and nothing marked) when the hash is unknown.
  std::optional<Proof> UpdateProof(std::string_view hash, const std::function<void(Proof&)>& change);
  // UpdateProof for many records under one lock: `change` gets the index
  // into `hashes`. Unknown hashes give nullopt at their place.
  std::vector<std::optional<Proof>> UpdateProofs(const std::vector<std::string>& hashes,
                                                 const std::function<void(size_t, Proof&)>& change);
  std::optional<Proof> GetProof(std::string_view hash) const;
  // How many of `hashes` have a record in `status` (without copying any).
  size_t CountStatus(const std::vector<std::string>& hashes, std::string_view status) const;
  // Newest first by Created; equal times by Hash ascending.
  std::vector<Proof> Proofs() const;
  // The number of proofs per status; statuses without proofs are absent.
  // Kept up to date by every change, so asking never walks the index.
  std::map<std::string, int> ProofCounts() const;
  // A stamp of the index's last change, unique in the process (also across
  // stores), so a reader can keep something it derived from the index until
  // the stamp moves.
  uint64_t ProofsStamp() const;
  // The records as they are now, in no particular order, with the stamp
  // they belong to. The records are shared and never change.
  struct ProofSnapshot {
    uint64_t stamp = 0;
    std::vector<std::shared_ptr<const Proof>> proofs;
  };
  ProofSnapshot ProofsShared() const;
  // The records of Proofs() whose Name equals `name` under simple case
  // folding, packages left out.
  std::vector<Proof> FindByName(std::string_view name) const;
  // Proof files: written outside the lock, to ProofPath(f.File.Hash). A hash
  // that is not 64 hex digits is refused ("bad hash") by both, so a name
  // from outside can never reach another folder.
  base::Status WriteProofFile(const ProofFile& f) const;
  base::Result<ProofFile> LoadProofFile(std::string_view hash) const;

  // ---- Send queue
  void Enqueue(const std::vector<api::SubmitItem>& items);
  // The items due now, in queue order, at most `limit`.
  std::vector<QueueItem> DueQueue(size_t limit) const;
  // DueQueue among the items whose queue entry (and so their proof record,
  // stored before it) a completed flush has written: what the sender may
  // send, so that a seal never reaches the server while a crash could still
  // make the program forget it.
  std::vector<QueueItem> DueOnDisk(size_t limit) const;
  // True when items wait in the queue that no completed flush has written
  // yet; a sender then flushes rather than waiting for the next tick.
  bool QueueAwaitsFlush() const;
  size_t QueueLen() const;
  // Removes the first item with this hash.
  void QueueRemove(std::string_view hash);
  // QueueRemove of each hash, under one lock.
  void QueueRemoveMany(const std::vector<std::string>& hashes);
  // Counts a failure of the first item with this hash and schedules its next try.
  void QueueRetryLater(std::string_view hash, std::string_view code);
  // Replaces the seal of every item with the item's hash and makes them due.
  void QueueReplace(const api::SubmitItem& item);
  // Makes every item due at once.
  void QueueKick();

  // ---- Activity log
  // A zero T becomes now; only the newest kMaxEvents are kept.
  void AddEvent(Event e);
  // AddEvent of each, in order, under one lock.
  void AddEvents(std::vector<Event> events);
  // The newest first, at most n.
  std::vector<Event> Events(size_t n) const;

  // ---- Watch state
  FileStates WatchState(std::string_view watch_id) const;
  void SetWatchFile(std::string_view watch_id, std::string_view rel_path, const FileState& st);
  void DropWatchState(std::string_view watch_id);

 private:
  enum Part : unsigned { kSettings = 1, kIndex = 2, kQueue = 4, kEvents = 8, kWState = 16 };

  Store(std::string dir, StoreOptions opt);
  int64_t Now() const { return clock_->NowMs(); }
  void Load();
  void Recover();
  std::vector<QueueItem> Due(size_t limit, bool on_disk) const;
  void RunFlusher(std::stop_token st);
  std::vector<std::shared_ptr<const Proof>> ProofPointers() const;
  // Under mu_: keeps the per-status counts and the stamp in step with a
  // record replaced by another (either may be null).
  void CountProofChange(const Proof* before, const Proof* after);

  const std::string dir_;
  const std::shared_ptr<base::Clock> clock_;
  const std::chrono::milliseconds interval_;
  core::Key key_;

  mutable std::mutex mu_;
  store::Settings settings_;
  // Records are immutable once stored (a change stores a changed copy), so
  // snapshots take pointers under the lock and copy or encode outside it.
  std::unordered_map<std::string, std::shared_ptr<const Proof>> proofs_;
  std::map<std::string, int> status_counts_;
  uint64_t proofs_stamp_ = 0;
  SendQueue queue_;
  // Enqueue calls so far, and how many of them the last completed flush
  // covers (see QueueItem::seq).
  uint64_t enqueued_ = 0;
  uint64_t flushed_ = 0;
  std::deque<Event> events_;
  WatchStates wstate_;
  unsigned dirty_ = 0;

  // Held by a flush from its snapshot until its files are written, so a
  // newer snapshot is never overwritten by an older one.
  std::mutex write_mu_;

  std::mutex close_mu_;
  bool closed_ = false;
  // Held from Open to Close: no other process may write this folder.
  FolderLock folder_lock_;
  std::jthread flusher_;
};

}  // namespace verimo::store
