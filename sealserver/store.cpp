/*
 * Stores seals, batches and devices in one SQLite database. The query and update methods hold mu_,
 * fetch a cached statement from Prepared, wrap it in a Stmt, bind, step and copy the columns into
 * row structs before the lock goes. A seal enters through AddSeal with batch_id 0, is listed by
 * OpenSeals, and gets its batch and path from AddBatch; Anchor later fills in the batch's block
 * data. Checkpoint works apart from this, on a second connection with its own lock. Results tell a
 * missing row (empty optional) from a database failure (error).
 */
#include "sealserver/store.h"

#include <sqlite3.h>

#include "base/strings.h"

namespace verimo::sealserver {
namespace {

// Runs at each Open, so every statement must tolerate existing tables; for the same reason a
// column added here does not reach a file that already has the table. AUTOINCREMENT ids start at
// 1, which leaves batch_id 0 free to mean "no batch yet". The UNIQUE on hash rejects a second seal
// with the same hash and also gives lookups by hash their index.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS seals (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  hash TEXT NOT NULL UNIQUE,
  proto TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mime TEXT NOT NULL,
  chunk_root TEXT NOT NULL,
  vfp TEXT NOT NULL,
  label TEXT NOT NULL,
  prev TEXT NOT NULL,
  captured_at INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  signature TEXT NOT NULL,
  message TEXT NOT NULL,
  leaf TEXT NOT NULL,
  platform TEXT NOT NULL,
  manifest TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  batch_id INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS seals_prev ON seals(prev);
CREATE INDEX IF NOT EXISTS seals_chunk_root ON seals(chunk_root);
CREATE INDEX IF NOT EXISTS seals_batch ON seals(batch_id);
CREATE INDEX IF NOT EXISTS seals_device ON seals(device_id);
CREATE TABLE IF NOT EXISTS batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root TEXT NOT NULL,
  leaf_count INTEGER NOT NULL,
  network TEXT NOT NULL,
  submitted_at INTEGER NOT NULL,
  anchored_at INTEGER NOT NULL DEFAULT 0,
  block_height INTEGER NOT NULL DEFAULT 0,
  tx_hash TEXT NOT NULL DEFAULT '',
  block_hash TEXT NOT NULL DEFAULT '',
  contract_hash TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  name TEXT NOT NULL,
  domain TEXT NOT NULL,
  verified INTEGER NOT NULL,
  verified_at INTEGER NOT NULL,
  claim_ts INTEGER NOT NULL
);
)sql";

// ReadSeal reads these by position, from seq at 0 to revoked at 21: a column added, dropped or
// moved here must change there too.
constexpr const char* kSealColumns =
    "seq, hash, proto, kind, size, mime, chunk_root, vfp, label, prev, captured_at, device_id, public_key, "
    "signature, message, leaf, platform, manifest, received_at, batch_id, path, revoked";
// Same bond with ReadBatch: id is column 0, contract_hash column 9.
constexpr const char* kBatchColumns =
    "id, root, leaf_count, network, submitted_at, anchored_at, block_height, tx_hash, block_hash, contract_hash";

// The message is the connection's latest one, so call this before anything else runs on db, a
// ROLLBACK included, and while mu_ is still held.
base::Error DbErr(sqlite3* db, const char* what) {
  return base::Err(base::Sprintf("database: %s: %s", what, sqlite3_errmsg(db)));
}

// One use of a prepared statement the store keeps: reset and unbound when
// the use ends, so the next use starts clean.
class Stmt {
 public:
  // Borrows the statement; the store's cache keeps owning it. A null from a failed prepare is
  // allowed, but then ok() must be checked before binding or stepping.
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  // The reset also ends the read a half-stepped SELECT holds open, as in Seal, which stops after
  // its first row. Clearing the bindings matters because a reset alone keeps the old values.
  ~Stmt() {
    if (!st_) return;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // A copy would point at the same statement, and the first of the two to die would reset it under
  // the other.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  // Parameters count from 1, while the columns in Int and Text count from 0. SQLITE_TRANSIENT
  // makes SQLite take its own copy, so the viewed text need not outlive this call.
  Stmt& Bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(st_); }
  int64_t Int(int i) const { return sqlite3_column_int64(st_, i); }
  // The text is fetched before its byte count, since fetching may convert the value and change its
  // length. Passing the count keeps any NUL bytes inside the text; an SQL NULL becomes an empty
  // string.
  std::string Text(int i) const {
    const unsigned char* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Valid only right after Step returned SQLITE_ROW. The strings are copied, so the row outlives the
// statement's reset.
SealRow ReadSeal(const Stmt& s) {
  SealRow r;
  r.Seq = s.Int(0);
  r.Hash = s.Text(1);
  r.Proto = s.Text(2);
  r.Kind = static_cast<int>(s.Int(3));
  r.Size = s.Int(4);
  r.Mime = s.Text(5);
  r.ChunkRoot = s.Text(6);
  r.Vfp = s.Text(7);
  r.Label = s.Text(8);
  r.Prev = s.Text(9);
  r.CapturedAt = s.Int(10);
  r.DeviceID = s.Text(11);
  r.PublicKey = s.Text(12);
  r.Signature = s.Text(13);
  r.Message = s.Text(14);
  r.Leaf = s.Text(15);
  r.Platform = s.Text(16);
  r.Manifest = s.Text(17);
  r.ReceivedAt = s.Int(18);
  r.BatchID = s.Int(19);
  r.Path = s.Text(20);
  r.Revoked = s.Int(21) != 0;
  return r;
}

BatchRow ReadBatch(const Stmt& s) {
  BatchRow b;
  b.ID = s.Int(0);
  b.Root = s.Text(1);
  b.LeafCount = s.Int(2);
  b.Network = s.Text(3);
  b.SubmittedAt = s.Int(4);
  b.AnchoredAt = s.Int(5);
  b.BlockHeight = s.Int(6);
  b.TxHash = s.Text(7);
  b.BlockHash = s.Text(8);
  b.ContractHash = s.Text(9);
  return b;
}

}  // namespace

// On each early return the half-built Store is destroyed, and its destructor closes whatever had
// been opened by then.
base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> s(new Store());
  int rc = sqlite3_open_v2(path.c_str(), &s->db_,
                           // The store's own lock serialises every use of the connection, so
                           // SQLite's per-call lock would only be paid twice.
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, and that handle has the fuller
    // message. It is null only when no memory could be had for it, so the bare code must do.
    std::string why = s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc);
    return base::Fail("open database " + path + ": " + why);
  }
  // Waits up to 5 seconds for a lock held by another connection, ckpt_ among them, before a
  // statement fails as busy.
  sqlite3_busy_timeout(s->db_, 5000);
  char* err = nullptr;
  // In WAL mode NORMAL keeps the database whole through a crash of the
  // server; only a power loss may drop the last commits. Seals arrive with
  // random hashes, so every insert touches a random page of each index: a
  // cache of 64 MiB (SQLite's default is 2 MiB) keeps them from being read
  // again and again once the table has grown.
  // Checkpoints are the ticker's (Checkpoint); a writer copies the log itself
  // only when it has grown to 64 MiB without one.
  std::string setup =
      std::string(path == ":memory:" ? ""
                                     : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                       "PRAGMA wal_autocheckpoint=16384;") +
      "PRAGMA cache_size=-65536;" + kSchema;
  if (sqlite3_exec(s->db_, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    return base::Fail("open database " + path + ": " + why);
  }
  // A second connection to ":memory:" would open a separate, empty database, so ckpt_ stays null
  // there and Checkpoint does nothing.
  if (path != ":memory:" &&
      sqlite3_open_v2(path.c_str(), &s->ckpt_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string why = s->ckpt_ ? sqlite3_errmsg(s->ckpt_) : "out of memory";
    return base::Fail("open database " + path + ": " + why);
  }
  if (s->ckpt_) sqlite3_busy_timeout(s->ckpt_, 5000);
  return s;
}

// Statements go before the connection they belong to, as sqlite3_close_v2 would otherwise keep it
// alive until the last one is finalized. Closing a null handle does nothing, which covers an Open
// that failed early and a store in memory.
Store::~Store() {
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  sqlite3_close_v2(ckpt_);
  sqlite3_close_v2(db_);
}

// Uses ckpt_mu_ and not mu_, so seals can be read and written on db_ while the log is copied.
// PASSIVE copies what it can without waiting for readers or writers; the rest is left to a later
// call.
void Store::Checkpoint() {
  std::lock_guard lock(ckpt_mu_);
  if (ckpt_) sqlite3_wal_checkpoint_v2(ckpt_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// Compiles each distinct SQL text once and returns the same statement from then on. The caller
// must hold mu_ and must not have two live Stmts of one text, as they would share a cursor. A
// failed prepare returns null and is not cached, so the next call tries again.
sqlite3_stmt* Store::Prepared(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept for long, so it allocates it
  // accordingly.
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
  stmts_.emplace(sql, st);
  return st;
}

// fn runs with mu_ held, so a store method it calls locks mu_ a second time on the same thread;
// mu_ has to be recursive for that. IMMEDIATE takes the write lock at the start, so a competing
// writer shows up as a failed begin and not halfway through fn. SQLite does not nest BEGIN:
// calling Transaction or AddBatch from fn yields an error.
base::Status Store::Transaction(const std::function<base::Status()>& fn) {
  std::lock_guard lock(mu_);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(DbErr(db_, "begin"));
  base::Status st = fn();
  if (st && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  // The commit error is fetched before ROLLBACK replaces the connection's message. When fn itself
  // failed, its own error is kept and returned after the rollback.
  if (st) st = base::Fail(DbErr(db_, "commit"));
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

// The hash is unique, so one step settles it: a row is the seal, DONE means no such seal, and
// anything else is a failure.
base::Result<std::optional<SealRow>> Store::Seal(const std::string& hash) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kSealColumns + " FROM seals WHERE hash = ?")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read seal"));
  s.Bind(1, hash);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<SealRow>(ReadSeal(s));
  if (rc == SQLITE_DONE) return std::optional<SealRow>();
  return base::Fail(DbErr(db_, "read seal"));
}

// Answers by position: for hashes {a, b, a} with only a stored, the result is {true, false, true}.
// One transaction around the loop gives all lookups the same view of the table and spares taking a
// read lock for each.
base::Result<std::vector<bool>> Store::Known(const std::vector<std::string_view>& hashes) {
  std::lock_guard lock(mu_);
  // Autocommit is off while a transaction is open, which happens when this is called from inside
  // Transaction. The outer transaction is then used and must not be committed here.
  const bool own = sqlite3_get_autocommit(db_) != 0;
  if (own && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(DbErr(db_, "read seals"));
  base::Result<std::vector<bool>> out{std::in_place};
  for (std::string_view h : hashes) {
    // Lives for one pass of the loop, so the shared statement is reset before the next hash is
    // bound; SQLite refuses to bind to a statement still in mid-step.
    Stmt s(Prepared("SELECT 1 FROM seals WHERE hash = ?"));
    int rc = s.ok() ? s.Bind(1, h).Step() : SQLITE_ERROR;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      out = base::Fail(DbErr(db_, "read seals"));
      break;
    }
    out->push_back(rc == SQLITE_ROW);
  }
  // Reached after a failed lookup as well, so the connection does not stay inside the read
  // transaction. Nothing was written, so COMMIT merely ends it.
  if (own) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return out;
}

// batch_id, path and revoked are left to their column defaults, whatever r holds, so a new seal
// starts out waiting for a batch. A hash already stored breaks the UNIQUE rule and comes back as
// an error, with r.Seq untouched.
base::Status Store::AddSeal(SealRow& r) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("INSERT INTO seals (hash, proto, kind, size, mime, chunk_root, vfp, label, prev, captured_at, device_id, "
         "public_key, signature, message, leaf, platform, manifest, received_at) "
         "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  if (!s.ok()) return base::Fail(DbErr(db_, "add seal"));
  s.Bind(1, r.Hash).Bind(2, r.Proto).Bind(3, int64_t{r.Kind}).Bind(4, r.Size).Bind(5, r.Mime);
  s.Bind(6, r.ChunkRoot).Bind(7, r.Vfp).Bind(8, r.Label).Bind(9, r.Prev).Bind(10, r.CapturedAt);
  s.Bind(11, r.DeviceID).Bind(12, r.PublicKey).Bind(13, r.Signature).Bind(14, r.Message).Bind(15, r.Leaf);
  s.Bind(16, r.Platform).Bind(17, r.Manifest).Bind(18, r.ReceivedAt);
  if (s.Step() != SQLITE_DONE) return base::Fail(DbErr(db_, "add seal"));
  // This is the connection's last insert, so it must be read before mu_ is released and another
  // insert can replace it.
  r.Seq = sqlite3_last_insert_rowid(db_);
  return {};
}

// The index on batch_id spares a scan of the whole table, most useful once few seals are still
// waiting.
base::Result<std::vector<Store::OpenSeal>> Store::OpenSeals() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT seq, hash, leaf FROM seals WHERE batch_id = 0 ORDER BY seq"));
  if (!s.ok()) return base::Fail(DbErr(db_, "open seals"));
  std::vector<OpenSeal> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back({s.Int(0), s.Text(1), s.Text(2)});
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "open seals"));
  return out;
}

// Writes the batch row and its seals' paths in one transaction, so no seal points at a batch that
// was not stored. With new id 3 and paths {(7, p), (9, q)}, seals 7 and 9 get batch_id 3 and paths
// p and q. Only the root, leaf count, network and submission time are taken from b; anchored_at
// stays 0, so UnanchoredBatches lists the batch. It begins its own transaction and so must be
// called outside Transaction.
base::Result<int64_t> Store::AddBatch(BatchRow b, const std::vector<std::pair<int64_t, std::string>>& paths) {
  std::lock_guard lock(mu_);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(DbErr(db_, "add batch"));
  // Takes the error text first, since a successful ROLLBACK would overwrite it.
  auto rollback = [&](const char* what) {
    base::Error e = DbErr(db_, what);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return base::Fail(e);
  };
  {
    Stmt s(Prepared("INSERT INTO batches (root, leaf_count, network, submitted_at) VALUES (?,?,?,?)"));
    if (!s.ok()) return rollback("add batch");
    s.Bind(1, b.Root).Bind(2, b.LeafCount).Bind(3, b.Network).Bind(4, b.SubmittedAt);
    if (s.Step() != SQLITE_DONE) return rollback("add batch");
  }
  int64_t id = sqlite3_last_insert_rowid(db_);
  for (const auto& [seq, path] : paths) {
    Stmt u(Prepared("UPDATE seals SET batch_id = ?, path = ? WHERE seq = ?"));
    if (!u.ok()) return rollback("add batch");
    u.Bind(1, id).Bind(2, path).Bind(3, seq);
    if (u.Step() != SQLITE_DONE) return rollback("add batch");
  }
  // A COMMIT that fails, for instance as busy, can leave the transaction open; without the
  // rollback the next BEGIN on this connection would fail.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback("add batch");
  return id;
}

base::Result<std::optional<BatchRow>> Store::Batch(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kBatchColumns + " FROM batches WHERE id = ?")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read batch"));
  s.Bind(1, id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<BatchRow>(ReadBatch(s));
  if (rc == SQLITE_DONE) return std::optional<BatchRow>();
  return base::Fail(DbErr(db_, "read batch"));
}

// Batches not yet anchored all carry the default empty tx_hash; the second condition keeps an
// empty argument from matching one of them. The column has no index, so this walks the batches
// table.
base::Result<std::optional<BatchRow>> Store::BatchByTx(const std::string& txHash) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kBatchColumns + " FROM batches WHERE tx_hash = ? AND tx_hash != ''")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read batch"));
  s.Bind(1, txHash);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<BatchRow>(ReadBatch(s));
  if (rc == SQLITE_DONE) return std::optional<BatchRow>();
  return base::Fail(DbErr(db_, "read batch"));
}

// Lists the oldest batch first. A batch drops out once Anchor stores a nonzero anchored_at.
base::Result<std::vector<BatchRow>> Store::UnanchoredBatches() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kBatchColumns + " FROM batches WHERE anchored_at = 0 ORDER BY id")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read batches"));
  std::vector<BatchRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadBatch(s));
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read batches"));
  return out;
}

// Overwrites all five anchoring columns, so b must carry each of them along with its ID; root,
// leaf count, network and submission time stay as AddBatch wrote them.
base::Status Store::Anchor(const BatchRow& b) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("UPDATE batches SET anchored_at = ?, block_height = ?, tx_hash = ?, block_hash = ?, contract_hash = ? "
         "WHERE id = ?"));
  if (!s.ok()) return base::Fail(DbErr(db_, "anchor batch"));
  s.Bind(1, b.AnchoredAt).Bind(2, b.BlockHeight).Bind(3, b.TxHash).Bind(4, b.BlockHash).Bind(5, b.ContractHash);
  s.Bind(6, b.ID);
  if (s.Step() != SQLITE_DONE) return base::Fail(DbErr(db_, "anchor batch"));
  return {};
}

// Several seals may name the same prev, so the result is a list; it is empty when nothing follows
// the hash.
base::Result<std::vector<std::string>> Store::Next(const std::string& hash) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT hash FROM seals WHERE prev = ? ORDER BY seq"));
  if (!s.ok()) return base::Fail(DbErr(db_, "read versions"));
  s.Bind(1, hash);
  std::vector<std::string> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(s.Text(0));
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read versions"));
  return out;
}

// `except` is normally needed because a stored seal would otherwise find itself. With seals 4, 6
// and 9 sharing a chunk root, excluding 4's hash gives 6, and excluding 9's gives 4.
base::Result<std::optional<SealRow>> Store::SameChunks(const std::string& chunkRoot, const std::string& except) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kSealColumns +
               " FROM seals WHERE chunk_root = ? AND hash != ? ORDER BY seq LIMIT 1")
                  ));
  if (!s.ok()) return base::Fail(DbErr(db_, "read seal"));
  s.Bind(1, chunkRoot).Bind(2, except);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<SealRow>(ReadSeal(s));
  if (rc == SQLITE_DONE) return std::optional<SealRow>();
  return base::Fail(DbErr(db_, "read seal"));
}

// Copies every matching row into memory while holding mu_, so other calls wait and the cost grows
// with the table.
base::Result<std::vector<Store::VfpRow>> Store::Vfps() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT hash, vfp, kind, received_at FROM seals WHERE vfp != '' ORDER BY seq"));
  if (!s.ok()) return base::Fail(DbErr(db_, "read fingerprints"));
  std::vector<VfpRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back({s.Text(0), s.Text(1), static_cast<int>(s.Int(2)), s.Int(3)});
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read fingerprints"));
  return out;
}

base::Result<std::optional<DeviceRow>> Store::Device(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT device_id, public_key, name, domain, verified, verified_at, claim_ts FROM devices "
         "WHERE device_id = ?"));
  if (!s.ok()) return base::Fail(DbErr(db_, "read device"));
  s.Bind(1, id);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return std::optional<DeviceRow>();
  if (rc != SQLITE_ROW) return base::Fail(DbErr(db_, "read device"));
  DeviceRow d;
  d.DeviceID = s.Text(0);
  d.PublicKey = s.Text(1);
  d.Name = s.Text(2);
  d.Domain = s.Text(3);
  d.Verified = s.Int(4) != 0;
  d.VerifiedAt = s.Int(5);
  d.ClaimTs = s.Int(6);
  return std::optional<DeviceRow>(std::move(d));
}

// REPLACE deletes a stored row with this device_id and inserts a new one, so d must be complete: a
// field left at its default erases the stored value. To change one field, read the row with Device
// first, and do both inside Transaction if other writers may step in.
base::Status Store::PutDevice(const DeviceRow& d) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("INSERT OR REPLACE INTO devices (device_id, public_key, name, domain, verified, verified_at, claim_ts) "
         "VALUES (?,?,?,?,?,?,?)"));
  if (!s.ok()) return base::Fail(DbErr(db_, "write device"));
  s.Bind(1, d.DeviceID).Bind(2, d.PublicKey).Bind(3, d.Name).Bind(4, d.Domain);
  s.Bind(5, int64_t{d.Verified ? 1 : 0}).Bind(6, d.VerifiedAt).Bind(7, d.ClaimTs);
  if (s.Step() != SQLITE_DONE) return base::Fail(DbErr(db_, "write device"));
  return {};
}

// COUNT yields one row even for an unknown device, which gives 0; so a step without a row can only
// be a failure. Revoked seals are counted too.
base::Result<int64_t> Store::SealsOf(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT COUNT(*) FROM seals WHERE device_id = ?"));
  if (!s.ok()) return base::Fail(DbErr(db_, "count seals"));
  s.Bind(1, deviceId);
  if (s.Step() != SQLITE_ROW) return base::Fail(DbErr(db_, "count seals"));
  return s.Int(0);
}

// A single statement takes all five numbers from the same state of the database, so Open cannot
// exceed Seals. The subqueries must stay in the order of the fields of Counts, which is filled by
// position.
base::Result<Counts> Store::Count() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT (SELECT COUNT(*) FROM seals), (SELECT COUNT(*) FROM seals WHERE batch_id = 0), "
         "(SELECT COUNT(*) FROM batches), (SELECT COUNT(*) FROM batches WHERE anchored_at != 0), "
         "(SELECT COUNT(*) FROM devices)"));
  if (!s.ok() || s.Step() != SQLITE_ROW) return base::Fail(DbErr(db_, "count"));
  return Counts{s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4)};
}

}  // namespace verimo::sealserver
