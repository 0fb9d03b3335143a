// The local store: the program's persistent state in its data folder.
//
// Settings stay the small file settings.json (people read it) and the device
// key stays key.json; the proof index, the send queue, the activity log and
// the watch state live in one SQLite database, verimo.db (WAL), so every
// question the program asks is a query and nothing is held in memory per
// proof. Proof files and thumbnails stay files: they are the portable format
// and what a lost database is rebuilt from.
//
//   auto st = store::Store::Open(platform::DataDir());
//   if (!st) return Fail(st.error());
//   (*st)->UpdateSettings([](store::Settings& s) { s.Lang = "de"; });
//   ...
//   (*st)->Close();
//
// Every change is a transaction of its own when it happens, unless it runs
// inside Atomically, which makes all changes of a batch of seals one
// transaction. Every operation takes the store's lock for its whole run and
// hands out copies. The change functions given to UpdateSettings and
// UpdateProof run inside the lock: they must be short and must not call back
// into the store (the function given to Atomically may, and only should).
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/device_key.h"
#include "store/activity.h"
#include "platform/files.h"
#include "store/db.h"
#include "store/folder_lock.h"
#include "store/proof.h"
#include "store/queue.h"
#include "store/settings.h"
#include "store/watch_state.h"
#include "wire/records.h"

namespace verimo::store {

// Names of the files in the data folder.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kKeyFile = "key.json";
inline constexpr const char* kDbFile = "verimo.db";
// The files of data folders from before the database. Open imports them and
// renames each to its name plus kImportedSuffix (never deleting them).
inline constexpr const char* kIndexFile = "proofs/index.json";
inline constexpr const char* kQueueFile = "queue.json";
inline constexpr const char* kActivityFile = "activity.json";
inline constexpr const char* kWatchStateFile = "watchstate.json";
inline constexpr const char* kImportedSuffix = ".imported";

struct StoreOptions {
  // The time source for every time the store records or compares (created,
  // updated, retry schedule, first run). Null means the real clock.
  std::shared_ptr<base::Clock> clock;
};

// The list of the page: one page of the matching proofs and how many match.
struct ProofPage {
  // Each proof's record as stored, which is what Proof::WriteJson writes:
  // the page's list passes them on without reading them.
  std::vector<std::string> Records;
  size_t Total = 0;

  std::vector<Proof> Proofs() const;
};

// A sealed file that shares chunks with another file.
struct ChunkMatch {
  Proof Record;
  int Shared = 0;  // chunks equal at the same position
};

// What the anchoring poll needs of a proof that waits for its anchor.
struct Awaiting {
  std::string Hash;
  std::string Status;  // "sealed" or "submitted"
  int64_t Updated = 0;
  int64_t Created = 0;
};

class Store {
 public:
  // Creates the folder (with proofs and thumbs, mode 0700), takes the
  // folder's lock, reads settings.json over the defaults, opens or creates
  // verimo.db, imports the JSON files of an older data folder (one
  // transaction; the files are then renamed, and an import that fails or is
  // cut short leaves them as they were for the next open), loads or creates
  // the device key, and, when the last process did not close the store (a
  // crash or a power cut) or an import ran, puts back what the database
  // lacks: a proof file without a record gets its record again, and a
  // queued record without a queue entry is queued again from its proof
  // file, or takes the status of the file's bundle, or fails. Fails on a
  // folder that cannot be created, a database that cannot be opened or is
  // of a newer schema, or a device key that cannot be used.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir, StoreOptions opt = {});

  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Marks the store closed cleanly and lets go of the database and the
  // folder; returns at once when called again.
  void Close();
  // Every change is on disk when it returns; what is left to do is a
  // settings file that could not be written, which is tried again here.
  // Returns the first failure since the last call (a transaction that could
  // not be committed, a settings file that could not be written).
  base::Status Flush();

  // Runs `fn`, whose store changes all go into one transaction, committed
  // when fn returns. `durable` forces the committed log to disk (power loss
  // included); a transaction that queues seals is always durable.
  // Returns the commit's failure (then none of fn's changes happened).
  // Other threads' store calls wait while fn runs, so fn does only store
  // work.
  base::Status Atomically(const std::function<void()>& fn, bool durable = false);

  const std::string& Dir() const { return dir_; }
  // The device key; read-only, valid for the store's life.
  const core::Key& Key() const { return key_; }

  // ---- Settings
  store::Settings Settings() const;
  // Changes the settings and writes settings.json at once.
  store::Settings UpdateSettings(const std::function<void(store::Settings&)>& change);

  // ---- Paths
  std::string ProofsDir() const;
  std::string ThumbsDir() const;
  std::string LogPath() const;
  std::string DbPath() const;
  // Dir/proofs/<hash>.verimo and Dir/thumbs/<hash>.jpg; the hash is used as given.
  std::string ProofPath(std::string_view hash) const;
  std::string ThumbPath(std::string_view hash) const;

  // ---- Proof index
  // Stores the record under its hash, replacing an earlier one; sets Created
  // (when zero) and Updated to now. A new record's chunk hashes (the proof
  // file's list) go into the chunk index in the same transaction.
  void PutProof(Proof p, const std::vector<std::string>& chunks = {});
  // The sealed files (at most `limit`) that share the most chunks at the
  // same positions with a file of these chunk hashes, most first: one
  // indexed query per distinct chunk. Data folders of earlier versions fill
  // their index in the background after Open, newest proofs first; until
  // then older proofs are not found.
  std::vector<ChunkMatch> SharingChunks(const std::vector<std::string>& chunks, size_t limit) const;
  // Runs `change` on the stored record, sets Updated and returns a copy;
  // nullopt (and nothing changed) when the hash is unknown.
  std::optional<Proof> UpdateProof(std::string_view hash, const std::function<void(Proof&)>& change);
  // UpdateProof for many records in one transaction: `change` gets the index
  // into `hashes`. Unknown hashes give nullopt at their place.
  std::vector<std::optional<Proof>> UpdateProofs(const std::vector<std::string>& hashes,
                                                 const std::function<void(size_t, Proof&)>& change);
  std::optional<Proof> GetProof(std::string_view hash) const;
  // A stamp of the proofs' last committed change, unique in the process
  // (also across stores), so a reader can keep something it derived from
  // the proofs until the stamp moves. It moves once the change is visible.
  uint64_t ProofsStamp() const { return proofs_stamp_.load(); }
  // The records of these hashes, in the given order; unknown ones are left out.
  std::vector<Proof> GetProofs(const std::vector<std::string>& hashes) const;
  // The stored records of these proofs, in the given order; unknown hashes
  // are left out.
  std::vector<std::string> GetRecords(const std::vector<std::string>& hashes) const;
  // The status of each of these proofs, at its place; "" for unknown ones.
  // One read: cheap for a whole job's hashes.
  std::vector<std::string> Statuses(const std::vector<std::string>& hashes) const;
  // How many of these proofs are in each status; unknown hashes are left out.
  std::map<std::string, int> StatusCounts(const std::vector<std::string>& hashes) const;
  // The place of the first of `hashes`, from `from` on, whose record is in
  // `status`; hashes.size() when there is none. Stops at that record: a
  // caller that waits for a list to leave a status in about its order asks
  // about each hash a few times in all, not once per wait.
  size_t FirstInStatus(const std::vector<std::string>& hashes, size_t from, std::string_view status) const;
  // Every record, newest first by Created; equal times by Hash ascending.
  // Costs as much as the whole history: for tests and whole exports only.
  std::vector<Proof> Proofs() const;
  // Calls fn with every record, oldest first, from one consistent snapshot
  // read beside the store (other calls go on meanwhile); fn returns false
  // to stop. For exports.
  base::Status ForEachProof(const std::function<bool(const Proof&)>& fn) const;
  // The page's list: the proofs in the filter group ("anchored": anchored
  // and test; "pending": queued, sealed and submitted; "errors": failed;
  // anything else: all) whose name or label contains the trimmed query or
  // whose hash starts with it, without regard to letter case; newest first,
  // `offset` records skipped, at most `limit`.
  ProofPage ListProofs(std::string_view query, std::string_view filter, size_t offset, size_t limit) const;
  // The number of proofs per status; statuses without proofs are absent.
  // Kept by the database with every change, so asking never counts.
  std::map<std::string, int> ProofCounts() const;
  // The proofs that wait for their anchor ("sealed" or "submitted"), newest
  // first (equal times by Hash ascending), at most `limit`; with `after`,
  // only those that come after it in that order.
  std::vector<Awaiting> AwaitingAnchor(size_t limit, const Awaiting* after = nullptr) const;
  // True when a proof created at or after `since` waits for its anchor.
  bool AwaitsAnchorSince(int64_t since) const;
  // The package proofs (not failed), newest first.
  std::vector<Proof> Packages() const;
  // The records of Proofs() whose Name equals `name` under simple case
  // folding, packages left out.
  std::vector<Proof> FindByName(std::string_view name) const;
  // Proof files: written outside the lock, to ProofPath(f.File.Hash). A hash
  // that is not 64 hex digits is refused ("bad hash") by both, so a name
  // from outside can never reach another folder.
  base::Status WriteProofFile(const ProofFile& f) const;
  // Forces the proof files written so far to disk (one flush for all), for
  // a caller about to record durably that they exist.
  base::Status FlushProofFiles() const;
  base::Result<ProofFile> LoadProofFile(std::string_view hash) const;

  // ---- Send queue
  // Appends the seals in a durable transaction (joining the caller's
  // Atomically, which then commits durably), so a seal is never sent that a
  // power cut could make the program forget.
  base::Status Enqueue(const std::vector<wire::SubmitItem>& items);
  // The items due now, in queue order, at most `limit`. Every one was
  // committed durably, so the sender may send it.
  std::vector<QueueItem> DueQueue(size_t limit) const;
  size_t QueueLen() const;
  // Removes the first item with this hash.
  void QueueRemove(std::string_view hash);
  // QueueRemove of each hash, in one transaction.
  void QueueRemoveMany(const std::vector<std::string>& hashes);
  // Counts a failure of the first item with this hash and schedules its next try.
  void QueueRetryLater(std::string_view hash, std::string_view code);
  // Replaces the seal of every item with the item's hash and makes them due.
  void QueueReplace(const wire::SubmitItem& item);
  // Makes every item due at once.
  void QueueKick();

  // ---- Activity log
  // A zero T becomes now; only the newest kMaxEvents are kept.
  void AddEvent(Event e);
  // AddEvent of each, in order, in one transaction.
  void AddEvents(std::vector<Event> events);
  // The newest first, at most n.
  std::vector<Event> Events(size_t n) const;

  // ---- Watch state
  FileStates WatchState(std::string_view watch_id) const;
  void SetWatchFile(std::string_view watch_id, std::string_view rel_path, const FileState& st);
  void DropWatchState(std::string_view watch_id);

 private:
  class Tx;

  Store(std::string dir, StoreOptions opt);
  int64_t Now() const { return clock_->NowMs(); }
  base::Status OpenDb();
  base::Status Import(bool& recover);
  void Recover();
  base::Status WriteSettings();
  // Under mu_: the record of a hash and its row id.
  std::optional<std::pair<int64_t, Proof>> Row(std::string_view hash) const;
  // Under mu_, in a transaction: writes `p` as a new row (`id` 0) or over
  // row `id`, whose record was `old`. False when a new row's hash has a row
  // already; nothing is written then.
  // A new row's `chunks`, when given, go into the chunk index.
  bool Write(const Proof& p, int64_t id, const Proof* old, const std::vector<std::string>* chunks = nullptr);
  // In a transaction: asks the background fill to index the chunks of every
  // file proof held now.
  base::Status markChunkFill();
  // The background fill of the chunk index from the proof files, a batch
  // per transaction, until done or stopped.
  void fillChunks(std::stop_token stop);
  // Indexes the file paths of the package `hash` (row `id`) from its proof
  // file, for the search.
  base::Status indexMembers(int64_t id, std::string_view hash);
  // Under mu_, in a transaction: writes pending_text_ and empties it; a
  // failure fails the transaction.
  void flushPendingText();
  void Note(base::Status st);
  // Forces the database's log to disk.
  base::Status SyncLog();
  // Runs fn(Db&) in one read transaction. The page's questions (the list,
  // the search, counts, a job's records) do not wait while another thread's
  // transaction is open: they then go through a read-only connection of
  // their own, which the log lets read the last committed state meanwhile.
  // Otherwise (and always for the thread inside its own transaction, whose
  // changes only the writer sees) they use the writer's connection.
  template <class F>
  auto Read(F&& fn) const;

  const std::string dir_;
  const std::shared_ptr<base::Clock> clock_;
  core::Key key_;

  // Guards the database connection. Recursive, so that Atomically holds it
  // across the store calls its function makes.
  mutable std::recursive_mutex mu_;
  mutable Db db_;
  int depth_ = 0;          // open Tx scopes
  // The readers' connection (see Read), opened once the database is set
  // up; never used under mu_.
  mutable std::mutex read_mu_;
  mutable Db reader_;
  bool proofs_touched_ = false;  // the open transaction writes proofs
  // The search text of the rows the open transaction adds, written just
  // before it commits: text written earlier would be pushed into the search
  // index at every later statement of the transaction that keeps a
  // savepoint (every new proof, through the counting trigger), one row at a
  // time, instead of all at once.
  struct PendingText {
    int64_t row;
    std::string name, label;
  };
  std::vector<PendingText> pending_text_;  // under mu_
  std::atomic<uint64_t> proofs_stamp_;
  bool want_durable_ = false;
  std::optional<base::Error> tx_error_;  // the first failure in the open transaction
  std::optional<base::Error> failure_;   // the first failure since the last Flush

  // Guards the settings and their file. Never taken together with mu_.
  mutable std::mutex settings_mu_;
  store::Settings settings_;
  bool settings_unsaved_ = false;
  std::optional<base::Error> settings_failure_;  // since the last Flush

  std::mutex close_mu_;
  bool closed_ = false;
  // Held from Open to Close: no other process may write this folder.
  FolderLock folder_lock_;
  // The chunk index's background fill; stopped and joined by Close.
  std::jthread filler_;
};

}  // namespace verimo::store
