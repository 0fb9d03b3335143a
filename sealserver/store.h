// The seal server's storage: the seals, the batches they were anchored in
// and the devices' identities, so that everything survives a restart. Every
// statement binds its values; none is built from request text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/bundle_check.h"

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

// A piece of outside evidence for a batch root: an RFC 3161 token or an
// OpenTimestamps timestamp, one per batch, kind and authority.
struct TimestampRow {
  int64_t BatchID = 0;
  std::string Kind, Url;  // "rfc3161" or "opentimestamps"; the authority's address
  int64_t GenTime = 0;    // rfc3161: the token's genTime, Unix ms
  std::string Token;      // rfc3161: the DER token, standard base64
  std::string Status;     // opentimestamps: "pending", "bitcoin", ...
  int64_t Height = 0;     // opentimestamps: block height, 0 while pending
  std::string Ots;        // opentimestamps: the serialized timestamp, standard base64
  std::string Path;       // JSON path from the batch root to the stamped digest; empty when the root itself
  int64_t UpdatedAt = 0;  // when the row was last written, Unix ms
};

struct Counts {
  int64_t Seals = 0, Open = 0, Batches = 0, Anchored = 0, Devices = 0;
};

// What a batch needs of a seal that waits for one.
struct OpenSeal {
  int64_t Seq = 0;
  std::string Hash, Leaf;
};

// Every seal with a visual fingerprint: hash, vfp, kind, received time.
struct VfpRow {
  std::string Hash, Vfp;
  int Kind = 0;
  int64_t ReceivedAt = 0;
};

// The storage of seals, batches and identities. Two implementations: an
// embedded SQLite file for one process, and PostgreSQL, which several
// server processes share. Each creates and versions its own schema.
//
// All calls may be made from several threads at once. A call made from
// inside Transaction's or WithBatchLock's function runs on that
// transaction's connection.
class Store {
 public:
  // Opens the database `db` names: a PostgreSQL URL ("postgresql://..." or
  // "postgres://..."), else an SQLite file (":memory:" for a private one),
  // which is created readable by its owner only.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& db);
  virtual ~Store() = default;

  // Runs fn inside one transaction (committed when fn succeeds, else rolled
  // back); other writers wait until it ends.
  virtual base::Status Transaction(const std::function<base::Status()>& fn) = 0;
  // Runs fn while holding the lock that lets one process at a time close
  // batches and anchor them; false (fn not run) when another process holds
  // it. The lock lives in the database, so it is released when its holder
  // dies, however it dies.
  virtual base::Result<bool> WithBatchLock(const std::function<base::Status()>& fn) = 0;
  // Whether the database answers.
  virtual base::Status Ping() = 0;

  virtual base::Result<std::optional<SealRow>> Seal(const std::string& hash) = 0;
  // Whether each hash names a stored seal, in one read.
  virtual base::Result<std::vector<bool>> Known(const std::vector<std::string_view>& hashes) = 0;
  // Inserts new seals in their order, assigning each its Seq. A seal whose
  // hash another writer stored meanwhile is left out: false at its place.
  virtual base::Result<std::vector<bool>> AddSeals(std::vector<SealRow>& rows) = 0;
  // Seals that wait for a batch, in arrival order.
  virtual base::Result<std::vector<OpenSeal>> OpenSeals() = 0;
  // Records a batch and gives each seal (by Seq) its path, all at once.
  // Fails, changing nothing, when any of the seals is in a batch already.
  virtual base::Result<int64_t> AddBatch(BatchRow b, const std::vector<std::pair<int64_t, std::string>>& paths) = 0;
  virtual base::Result<std::optional<BatchRow>> Batch(int64_t id) = 0;
  virtual base::Result<std::optional<BatchRow>> BatchByTx(const std::string& txHash) = 0;
  virtual base::Result<std::vector<BatchRow>> UnanchoredBatches() = 0;
  // Records a batch's anchoring; false when it had been anchored before.
  virtual base::Result<bool> Anchor(const BatchRow& b) = 0;

  // Writes a batch's evidence of one kind from one authority, replacing
  // what that authority gave before (the key is BatchID, Kind, Url).
  virtual base::Status PutTimestamp(const TimestampRow& t) = 0;
  // A batch's evidence, ordered by Kind then Url.
  virtual base::Result<std::vector<TimestampRow>> Timestamps(int64_t batchId) = 0;
  // Every row of `kind` whose Status is `status`, by batch.
  virtual base::Result<std::vector<TimestampRow>> TimestampsByStatus(std::string_view kind,
                                                                     std::string_view status) = 0;
  // Batches with an ID above `afterId` that have no token of `kind` from
  // `url` yet, oldest first, at most `limit`.
  virtual base::Result<std::vector<BatchRow>> Unstamped(std::string_view kind, std::string_view url,
                                                        int64_t afterId, int limit) = 0;
  // Runs fn while holding the lock named `name` that one process at a time
  // may hold (as WithBatchLock, but for other work); false when another
  // process holds it.
  virtual base::Result<bool> WithNamedLock(std::string_view name, const std::function<base::Status()>& fn) = 0;
  // The device that sealed each hash; empty for an unknown hash.
  virtual base::Result<std::vector<std::string>> DevicesOf(const std::vector<std::string_view>& hashes) = 0;

  // Hashes of seals whose prev is `hash`, in arrival order.
  virtual base::Result<std::vector<std::string>> Next(const std::string& hash) = 0;
  // The earliest seal with this chunk root other than `except`.
  virtual base::Result<std::optional<SealRow>> SameChunks(const std::string& chunkRoot, const std::string& except) = 0;
  virtual base::Result<std::vector<VfpRow>> Vfps() = 0;

  virtual base::Result<std::optional<DeviceRow>> Device(const std::string& id) = 0;
  virtual base::Status PutDevice(const DeviceRow& d) = 0;
  virtual base::Result<int64_t> SealsOf(const std::string& deviceId) = 0;
  virtual base::Result<Counts> Count() = 0;

  // Counts one submission of a device at `now` unless `limit` submissions
  // were counted in the minute before; false when the limit is reached.
  // Counted in the database, so that every process sees the same count.
  virtual base::Result<bool> TakeRate(const std::string& deviceId, int64_t now, int limit) = 0;

  // Housekeeping between requests (SQLite: copying its log into the file).
  virtual void Checkpoint() {}
};

// The schema version this server writes; an older database is brought to
// it in place, a database of a newer one is refused rather than misread.
//   1  seals, batches, devices, submissions
//   2  timestamps
inline constexpr int kSchemaVersion = 2;

// The two implementations, for Store::Open.
base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);
base::Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& url);
bool IsPostgresURL(std::string_view db);

}  // namespace verimo::sealserver
