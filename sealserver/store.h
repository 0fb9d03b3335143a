// The development seal server's storage: one SQLite database holding the
// seals, the batches they were anchored in and the devices' identities, so
// that everything survives a restart. One connection, serialised by a lock;
// every statement binds its values, none is built from request text, and
// each is prepared once and reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "core/bundle_check.h"

struct sqlite3;
struct sqlite3_stmt;

namespace verimo::sealserver {

// A seal as accepted.
struct SealRow {
  int64_t Seq = 0;  // arrival order
  std::string Hash;
  std::string Proto;
  int Kind = 0;
  int64_t Size = 0;
  std::string Mime;
  std::string ChunkRoot;
  std::string Vfp;
  std::string Label;
  std::string Prev;
  int64_t CapturedAt = 0;
  std::string DeviceID;
  std::string PublicKey;  // the JWK as JSON text
  std::string Signature;
  std::string Message;
  std::string Leaf;
  std::string Platform;
  std::string Manifest;  // canonical text, empty when none was published
  int64_t ReceivedAt = 0;
  int64_t BatchID = 0;   // 0 while the seal waits for a batch
  std::string Path;      // Merkle path as JSON text, empty while waiting
  bool Revoked = false;
};

struct BatchRow {
  int64_t ID = 0;
  std::string Root;
  int64_t LeafCount = 0;
  std::string Network;
  int64_t SubmittedAt = 0;
  int64_t AnchoredAt = 0;  // 0 until anchored
  int64_t BlockHeight = 0;
  std::string TxHash;
  std::string BlockHash;
  std::string ContractHash;
};

struct DeviceRow {
  std::string DeviceID;
  std::string PublicKey;
  std::string Name;
  std::string Domain;
  bool Verified = false;
  int64_t VerifiedAt = 0;
  int64_t ClaimTs = 0;  // time stamp of the newest accepted identity claim
};

struct Counts {
  int64_t Seals = 0, Open = 0, Batches = 0, Anchored = 0, Devices = 0;
};

class Store {
 public:
  // Opens or creates the database at `path` (":memory:" for a private one).
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();

  // Runs fn inside one transaction (committed when fn succeeds, else rolled
  // back); the store's other calls may be made from fn, and other threads
  // wait until it ends.
  base::Status Transaction(const std::function<base::Status()>& fn);

  base::Result<std::optional<SealRow>> Seal(const std::string& hash);
  // Whether each hash names a stored seal, read in one transaction (one
  // read lock for all of them, not one per hash).
  base::Result<std::vector<bool>> Known(const std::vector<std::string_view>& hashes);
  // Inserts a new seal; its Seq is assigned here.
  base::Status AddSeal(SealRow& s);
  // Seals that wait for a batch, in arrival order: what a batch needs of them.
  struct OpenSeal {
    int64_t Seq = 0;
    std::string Hash, Leaf;
  };
  base::Result<std::vector<OpenSeal>> OpenSeals();
  // Records a batch and gives each seal (by Seq) its path, all at once.
  base::Result<int64_t> AddBatch(BatchRow b, const std::vector<std::pair<int64_t, std::string>>& paths);
  base::Result<std::optional<BatchRow>> Batch(int64_t id);
  base::Result<std::optional<BatchRow>> BatchByTx(const std::string& txHash);
  base::Result<std::vector<BatchRow>> UnanchoredBatches();
  base::Status Anchor(const BatchRow& b);

  // Hashes of seals whose prev is `hash`, in arrival order.
  base::Result<std::vector<std::string>> Next(const std::string& hash);
  // The earliest seal with this chunk root other than `except`.
  base::Result<std::optional<SealRow>> SameChunks(const std::string& chunkRoot, const std::string& except);
  // Every seal with a visual fingerprint: hash, vfp, kind, received time.
  struct VfpRow {
    std::string Hash, Vfp;
    int Kind = 0;
    int64_t ReceivedAt = 0;
  };
  base::Result<std::vector<VfpRow>> Vfps();

  base::Result<std::optional<DeviceRow>> Device(const std::string& id);
  base::Status PutDevice(const DeviceRow& d);
  base::Result<int64_t> SealsOf(const std::string& deviceId);
  base::Result<Counts> Count();

  // Copies what the write-ahead log holds into the database file, on a
  // connection of its own so that writers go on meanwhile. Without calls
  // here the log is copied by the writer that makes it large.
  void Checkpoint();

 private:
  Store() = default;
  // Under mu_: the statement for `sql`, prepared on first use; null when it
  // cannot be prepared.
  sqlite3_stmt* Prepared(const std::string& sql);

  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  std::mutex ckpt_mu_;
  sqlite3* ckpt_ = nullptr;  // null for a database in memory
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

}  // namespace verimo::sealserver
