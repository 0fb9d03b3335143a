/*
 * Keeps seals, batches, devices, time stamps and rate-limit entries in an SQLite database, and
 * chooses between SQLite and Postgres for a given database name. Opening creates the file if
 * needed and brings its schema up to date before the store is handed out. A seal enters with
 * batch_id 0, is listed as open in arrival order, then moves with its path into a batch, which is
 * later marked anchored once. Calls on the main connection hold mu_ and share statements cached by
 * their SQL text. Lookups of one row return an empty optional when it is absent and an error only
 * when the read failed.
 */
#include "sealserver/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"

namespace verimo::sealserver {
namespace {

// Step 0, which makes version 1. A batch_id of 0 marks a seal still waiting for a batch, and an
// anchored_at of 0 a batch still waiting for its anchor; AUTOINCREMENT ids start at 1, so 0 is
// free for this. seq grows with each insert and so gives the arrival order. Later table changes
// belong in a new step, because a database already at version 1 skips this one.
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
CREATE TABLE IF NOT EXISTS submissions (
  device_id TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS submissions_device ON submissions(device_id, at);
)sql";

// What each schema version adds to the one before; a database is brought
// from its version to kSchemaVersion by the steps in between.
constexpr const char* kSteps[kSchemaVersion] = {
    kSchema,
    R"sql(
CREATE TABLE IF NOT EXISTS timestamps (
  batch_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  url TEXT NOT NULL,
  gen_time INTEGER NOT NULL DEFAULT 0,
  token TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  height INTEGER NOT NULL DEFAULT 0,
  ots TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (batch_id, kind, url)
);
CREATE INDEX IF NOT EXISTS timestamps_status ON timestamps(kind, status);
)sql",
};

// ReadSeal reads these columns by position, so a change of order here needs the same change there:
// seq is column 0, hash 1 and revoked 21.
constexpr const char* kSealColumns =
    "seq, hash, proto, kind, size, mime, chunk_root, vfp, label, prev, captured_at, device_id, public_key, "
    "signature, message, leaf, platform, manifest, received_at, batch_id, path, revoked";
// The order serves twice: ReadTimestamp reads by it from 0, and PutTimestamp binds by it from 1.
// The token, for example, is column 4 when read and parameter 5 when written.
constexpr const char* kTimestampColumns =
    "batch_id, kind, url, gen_time, token, status, height, ots, path, updated_at";
// ReadBatch reads these by position, from id at 0 to contract_hash at 9.
constexpr const char* kBatchColumns =
    "id, root, leaf_count, network, submitted_at, anchored_at, block_height, tx_hash, block_hash, contract_hash";

// SQLite keeps only the message of the latest call on the connection, so this must run before a
// ROLLBACK or the reset of a statement. In a return statement that holds: the error is built
// before the local Stmt is destroyed.
base::Error DbErr(sqlite3* db, const char* what) {
  return base::Err(base::Sprintf("database: %s: %s", what, sqlite3_errmsg(db)));
}

// One use of a prepared statement the store keeps: reset and unbound when
// the use ends, so the next use starts clean.
class Stmt {
 public:
  // Takes what Prepared returned, which may be null; callers check ok() before they bind or step.
  // Two live Stmt objects for the same SQL text would share one statement and disturb each other.
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  // The reset also ends a read that stopped at its first row, which would otherwise stay open.
  // Clearing the bindings keeps one call's values from reaching the next.
  ~Stmt() {
    if (!st_) return;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  // Parameters count from 1, while the columns in Int and Text count from 0. SQLITE_TRANSIENT
  // makes SQLite copy the bytes at once, so the view need not outlive this call.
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
  // The text is fetched before its length, because fetching may convert the value and the length
  // must be that of the converted text. A NULL column becomes an empty string.
  std::string Text(int i) const {
    const unsigned char* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : std::string();
  }

 private:
  // Borrowed: the store's cache owns the statement and finalizes it when the store is destroyed.
  sqlite3_stmt* st_ = nullptr;
};

// The statement must stand on a row selected with kSealColumns.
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

// The statement must stand on a row selected with kBatchColumns.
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

// The statement must stand on a row selected with kTimestampColumns.
TimestampRow ReadTimestamp(const Stmt& s) {
  TimestampRow t;
  t.BatchID = s.Int(0);
  t.Kind = s.Text(1);
  t.Url = s.Text(2);
  t.GenTime = s.Int(3);
  t.Token = s.Text(4);
  t.Status = s.Text(5);
  t.Height = s.Int(6);
  t.Ots = s.Text(7);
  t.Path = s.Text(8);
  t.UpdatedAt = s.Int(9);
  return t;
}

// One connection, serialised by a lock; every statement is prepared once
// and reused.
class SqliteStore final : public Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~SqliteStore() override;

  base::Status Transaction(const std::function<base::Status()>& fn) override;
  base::Result<bool> WithBatchLock(const std::function<base::Status()>& fn) override;
  base::Status Ping() override;
  base::Result<std::optional<SealRow>> Seal(const std::string& hash) override;
  base::Result<std::vector<bool>> Known(const std::vector<std::string_view>& hashes) override;
  base::Result<std::vector<bool>> AddSeals(std::vector<SealRow>& rows) override;
  base::Result<std::vector<OpenSeal>> OpenSeals() override;
  base::Result<int64_t> AddBatch(BatchRow b, const std::vector<std::pair<int64_t, std::string>>& paths) override;
  base::Result<std::optional<BatchRow>> Batch(int64_t id) override;
  base::Result<std::optional<BatchRow>> BatchByTx(const std::string& txHash) override;
  base::Result<std::vector<BatchRow>> UnanchoredBatches() override;
  base::Result<bool> Anchor(const BatchRow& b) override;
  base::Status PutTimestamp(const TimestampRow& t) override;
  base::Result<std::vector<TimestampRow>> Timestamps(int64_t batchId) override;
  base::Result<std::vector<TimestampRow>> TimestampsByStatus(std::string_view kind, std::string_view status) override;
  base::Result<std::vector<BatchRow>> Unstamped(std::string_view kind, std::string_view url, int64_t afterId,
                                                int limit) override;
  base::Result<bool> WithNamedLock(std::string_view name, const std::function<base::Status()>& fn) override;
  base::Result<std::vector<std::string>> DevicesOf(const std::vector<std::string_view>& hashes) override;
  base::Result<std::vector<std::string>> Next(const std::string& hash) override;
  base::Result<std::optional<SealRow>> SameChunks(const std::string& chunkRoot, const std::string& except) override;
  base::Result<std::vector<VfpRow>> Vfps() override;
  base::Result<std::optional<DeviceRow>> Device(const std::string& id) override;
  base::Status PutDevice(const DeviceRow& d) override;
  base::Result<int64_t> SealsOf(const std::string& deviceId) override;
  base::Result<Counts> Count() override;
  base::Result<bool> TakeRate(const std::string& deviceId, int64_t now, int limit) override;
  // Copies what the write-ahead log holds into the database file, on a
  // connection of its own so that writers go on meanwhile. Without calls
  // here the log is copied by the writer that makes it large.
  void Checkpoint() override;

 private:
  // Private, because an object without an open connection is of no use; Open is the way to get
  // one.
  SqliteStore() = default;
  // Under mu_: the statement for `sql`, prepared on first use; null when it
  // cannot be prepared.
  sqlite3_stmt* Prepared(const std::string& sql);

  // Guards db_ and stmts_. It is recursive because the function run by Transaction calls other
  // store methods on the same thread while the lock is held.
  std::recursive_mutex mu_;
  // Held by WithBatchLock for the whole of its function. It is separate from mu_, so other calls
  // can use the database between the function's own calls.
  std::mutex batch_mu_;
  // Guards the map named_ only, not the work done under a named lock.
  std::mutex named_mu_;
  // Entries are added on first use and stay for the store's life, so a pointer to a mutex remains
  // valid after named_mu_ is released. std::less<> allows the lookup by string_view without
  // building a string.
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> named_;
  sqlite3* db_ = nullptr;
  // Guards ckpt_, which is opened without SQLite's own lock.
  std::mutex ckpt_mu_;
  sqlite3* ckpt_ = nullptr;  // null for a database in memory
  // Keyed by the full SQL text. The map stays small because values are bound as parameters and not
  // written into the text.
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// The seals, the identities and every signer's name are nobody else's
// business: a new database file is made readable by its owner only (SQLite
// gives its log files the same mode).
base::Status CreateOwnerOnly(const std::string& path) {
  // These names are left to SQLite, since they don't name a plain file that could be created here.
  if (path == ":memory:" || path.empty() || base::HasPrefix(path, "file:")) return {};
  // The mode is set as the file is created, so there is no moment at which others could open it.
  // O_EXCL makes sure that only a new file is made this way.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    // The file is left empty, which SQLite accepts as a new database.
    return {};
  }
  // An existing database keeps the mode it has; it is not tightened here.
  if (errno == EEXIST) return {};
  return base::Fail("create database " + path + ": " + std::strerror(errno));
}

// Returns the number stored in the database's header, 0 in a new database, or -1 when it can't be
// read.
int UserVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int(st, 0);
  // Runs on each path, as finalizing a null statement does nothing.
  sqlite3_finalize(st);
  return v;
}

}  // namespace

// Stands outside the unnamed namespace, so that other code can open the store without seeing its
// class.
base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) { return SqliteStore::Open(path); }

// From the moment s exists, a failed step may simply return: the destructor closes whatever
// connections were opened so far.
base::Result<std::unique_ptr<Store>> SqliteStore::Open(const std::string& path) {
  if (auto st = CreateOwnerOnly(path); !st) return base::Fail(st.error());
  std::unique_ptr<SqliteStore> s(new SqliteStore());
  int rc = sqlite3_open_v2(path.c_str(), &s->db_,
                           // The store's own lock serialises every use of the connection, so
                           // SQLite's per-call lock would only be paid twice.
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and that handle has the fuller
    // message. It is null when there was no memory for it, and then only the code can be
    // explained.
    std::string why = s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc);
    return base::Fail("open database " + path + ": " + why);
  }
  // Waits up to 5000 ms for a lock held by another connection before reporting the database busy.
  sqlite3_busy_timeout(s->db_, 5000);
  // Checked before any setting or step is applied, so a database from a newer server is refused
  // with its schema untouched.
  if (int v = UserVersion(s->db_); v > kSchemaVersion)
    return base::Fail(base::Sprintf("open database %s: its schema version %d is newer than this server's (%d)",
                                    path.c_str(), v, kSchemaVersion));
  // In the settings below, the log limit counts pages: 16384 pages of SQLite's default 4 KiB are
  // 64 MiB. A negative cache size counts KiB, so -65536 is 64 MiB as well.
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
      "PRAGMA cache_size=-65536;";
  // The steps and the new version number are one transaction: a database
  // is at one version or the next, never in between.
  if (int v = std::max(UserVersion(s->db_), 0); v < kSchemaVersion) {
    // The settings stand before BEGIN because SQLite can't switch to WAL inside a transaction. If
    // a step fails, Open returns and closing the connection rolls the transaction back.
    setup += "BEGIN IMMEDIATE;";
    // kSteps[i] leads from version i to i + 1. A new database, at 0, starts with kSteps[0]; one at
    // version 1 starts with kSteps[1]. The statements say IF NOT EXISTS, so tables that are
    // already there do no harm.
    for (int i = v; i < kSchemaVersion; ++i) setup += kSteps[i];
    setup += base::Sprintf("PRAGMA user_version=%d; COMMIT;", kSchemaVersion);
  }
  if (sqlite3_exec(s->db_, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied first and then released with sqlite3_free.
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    return base::Fail("open database " + path + ": " + why);
  }
  // A database in memory belongs to its one connection, so a second would open a different, empty
  // one; it also has no log to copy. The file exists by now, hence no SQLITE_OPEN_CREATE.
  if (path != ":memory:" &&
      sqlite3_open_v2(path.c_str(), &s->ckpt_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string why = s->ckpt_ ? sqlite3_errmsg(s->ckpt_) : "out of memory";
    return base::Fail("open database " + path + ": " + why);
  }
  if (s->ckpt_) sqlite3_busy_timeout(s->ckpt_, 5000);
  return std::unique_ptr<Store>(std::move(s));
}

// Statements go before their connection, since close_v2 keeps a connection alive while any of its
// statements remain. After a failed Open either connection may be null, which close_v2 accepts.
SqliteStore::~SqliteStore() {
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  sqlite3_close_v2(ckpt_);
  sqlite3_close_v2(db_);
}

// Takes ckpt_mu_ and not mu_, so requests on the main connection don't queue behind the copying.
// PASSIVE copies what it can without waiting for readers or writers; what it leaves stays in the
// log for a later call.
void SqliteStore::Checkpoint() {
  std::lock_guard lock(ckpt_mu_);
  if (ckpt_) sqlite3_wal_checkpoint_v2(ckpt_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// The caller must hold mu_ until it has finished with the statement, not just during this call,
// because the next caller with the same SQL gets the same one.
sqlite3_stmt* SqliteStore::Prepared(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept for long. A failure is not cached, so
  // the next call tries again.
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
  stmts_.emplace(sql, st);
  return st;
}

// Runs fn between BEGIN and COMMIT with mu_ held, so no other thread's statements fall into the
// transaction. Known and AddSeals notice it and join. Transaction, TakeRate and AddBatch begin
// their own, which SQLite refuses inside another, so fn must not call them.
base::Status SqliteStore::Transaction(const std::function<base::Status()>& fn) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at the start. A transaction that began by reading could be
  // refused later, when it first tried to write.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(DbErr(db_, "begin"));
  base::Status st = fn();
  if (st && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  // fn succeeded but COMMIT did not. The message is taken before ROLLBACK replaces it; when fn
  // itself failed, its own error is kept.
  if (st) st = base::Fail(DbErr(db_, "commit"));
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

// Waits for its turn, unlike WithNamedLock, so success is reported as true. fn must not call it
// again, as the mutex isn't recursive. Nor may it be called inside Transaction: that would take
// mu_ before batch_mu_, the reverse of what fn does here, and two threads could block each other.
base::Result<bool> SqliteStore::WithBatchLock(const std::function<base::Status()>& fn) {
  // One process uses the file; batching and anchoring wait for each other
  // here, submissions go on meanwhile.
  std::lock_guard lock(batch_mu_);
  if (auto st = fn(); !st) return base::Fail(st.error());
  return true;
}

base::Status SqliteStore::Ping() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT 1"));
  if (!s.ok() || s.Step() != SQLITE_ROW) return base::Fail(DbErr(db_, "ping"));
  return {};
}

// Counts a device's submissions over a sliding window of 60,000 ms, with now in milliseconds. With
// a limit of 3 and three entries left in the window, the fourth submission is refused. A limit of
// 0 refuses everything here, so "no limit" has to be handled before the call.
base::Result<bool> SqliteStore::TakeRate(const std::string& deviceId, int64_t now, int limit) {
  bool allowed = false;
  auto st = Transaction([&]() -> base::Status {
    {
      // An entry exactly a minute old is dropped too: with now at 100,000, one at 40,000 goes and
      // one at 40,001 still counts.
      Stmt d(Prepared("DELETE FROM submissions WHERE device_id = ? AND at <= ?"));
      if (!d.ok() || d.Bind(1, deviceId).Bind(2, now - 60'000).Step() != SQLITE_DONE)
        return base::Fail(DbErr(db_, "rate"));
    }
    {
      Stmt c(Prepared("SELECT COUNT(*) FROM submissions WHERE device_id = ?"));
      if (!c.ok() || c.Bind(1, deviceId).Step() != SQLITE_ROW) return base::Fail(DbErr(db_, "rate"));
      // Counting and inserting share one transaction, so two submissions can't both take the last
      // free place.
      allowed = c.Int(0) < limit;
    }
    // A refused submission is not recorded, so repeated attempts don't lengthen the wait. The
    // transaction still commits, which keeps the removal of old entries.
    if (!allowed) return {};
    Stmt i(Prepared("INSERT INTO submissions (device_id, at) VALUES (?, ?)"));
    if (!i.ok() || i.Bind(1, deviceId).Bind(2, now).Step() != SQLITE_DONE) return base::Fail(DbErr(db_, "rate"));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return allowed;
}

// The hash is unique, so one step settles it: a row, no row, or a failure.
base::Result<std::optional<SealRow>> SqliteStore::Seal(const std::string& hash) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kSealColumns + " FROM seals WHERE hash = ?")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read seal"));
  s.Bind(1, hash);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<SealRow>(ReadSeal(s));
  if (rc == SQLITE_DONE) return std::optional<SealRow>();
  return base::Fail(DbErr(db_, "read seal"));
}

// Answers in the order of hashes, one flag for each. One transaction around the lookups lets them
// see the same state of the database and saves starting a read for each.
base::Result<std::vector<bool>> SqliteStore::Known(const std::vector<std::string_view>& hashes) {
  std::lock_guard lock(mu_);
  // Autocommit is off inside Transaction; then the lookups join that transaction and leave its end
  // to it.
  const bool own = sqlite3_get_autocommit(db_) != 0;
  // A plain BEGIN is enough for reading and does not take the write lock.
  if (own && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(DbErr(db_, "read seals"));
  base::Result<std::vector<bool>> out = std::vector<bool>{};
  for (std::string_view h : hashes) {
    Stmt s(Prepared("SELECT 1 FROM seals WHERE hash = ?"));
    int rc = s.ok() ? s.Bind(1, h).Step() : SQLITE_ERROR;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      // The error replaces the flags gathered so far, so the caller gets no partial list.
      out = base::Fail(DbErr(db_, "read seals"));
      break;
    }
    out->push_back(rc == SQLITE_ROW);
  }
  if (own) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return out;
}

// Inserts rows in order and returns a flag for each: true if added, false if its hash was there
// already. Two rows with the same new hash in one call give true, then false. New rows take the
// default batch_id of 0 and so count as open.
base::Result<std::vector<bool>> SqliteStore::AddSeals(std::vector<SealRow>& rows) {
  std::lock_guard lock(mu_);
  const bool own = sqlite3_get_autocommit(db_) != 0;
  if (own && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(DbErr(db_, "add seal"));
  base::Result<std::vector<bool>> out = std::vector<bool>{};
  for (SealRow& r : rows) {
    Stmt s(Prepared("INSERT OR IGNORE INTO seals (hash, proto, kind, size, mime, chunk_root, vfp, label, prev, "
                    "captured_at, device_id, public_key, signature, message, leaf, platform, manifest, received_at) "
                    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    if (!s.ok()) {
      out = base::Fail(DbErr(db_, "add seal"));
      break;
    }
    s.Bind(1, r.Hash).Bind(2, r.Proto).Bind(3, int64_t{r.Kind}).Bind(4, r.Size).Bind(5, r.Mime);
    s.Bind(6, r.ChunkRoot).Bind(7, r.Vfp).Bind(8, r.Label).Bind(9, r.Prev).Bind(10, r.CapturedAt);
    s.Bind(11, r.DeviceID).Bind(12, r.PublicKey).Bind(13, r.Signature).Bind(14, r.Message).Bind(15, r.Leaf);
    s.Bind(16, r.Platform).Bind(17, r.Manifest).Bind(18, r.ReceivedAt);
    if (s.Step() != SQLITE_DONE) {
      out = base::Fail(DbErr(db_, "add seal"));
      break;
    }
    // OR IGNORE reports success even when nothing was inserted, so the count of changed rows tells
    // the two apart.
    const bool added = sqlite3_changes(db_) == 1;
    // Only after a real insert is the last row ID this row's own; after an ignored one it would
    // still be that of an earlier insert. An ignored row keeps the Seq it came with.
    if (added) r.Seq = sqlite3_last_insert_rowid(db_);
    out->push_back(added);
  }
  // A failure undoes the rows inserted earlier in this call. Inside Transaction the caller must
  // pass the error on, since it is the return value of fn that causes the rollback there.
  if (own) sqlite3_exec(db_, out ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return out;
}

// Lists the seals not yet in a batch in arrival order, with just the fields of OpenSeal and not
// whole rows.
base::Result<std::vector<OpenSeal>> SqliteStore::OpenSeals() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT seq, hash, leaf FROM seals WHERE batch_id = 0 ORDER BY seq"));
  if (!s.ok()) return base::Fail(DbErr(db_, "open seals"));
  std::vector<OpenSeal> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back({s.Int(0), s.Text(1), s.Text(2)});
  // An error ends the loop just as the last row does; without this check a list cut short would
  // pass for a complete one.
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "open seals"));
  return out;
}

// Stores a batch and moves its seals into it in one transaction; paths pairs a seal's seq with its
// path. If the new batch were 3 and held seals 7 and 9, but 9 was taken already, the change to 7
// and batch 3 itself would be undone too. The anchor fields of b are not stored; Anchor fills them
// later.
base::Result<int64_t> SqliteStore::AddBatch(BatchRow b, const std::vector<std::pair<int64_t, std::string>>& paths) {
  std::lock_guard lock(mu_);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(DbErr(db_, "add batch"));
  auto rollback = [&](const char* what) {
    // Read first, because ROLLBACK would replace the message.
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
    // The test for batch_id 0 keeps a seal from being moved out of the batch it already belongs
    // to.
    Stmt u(Prepared("UPDATE seals SET batch_id = ?, path = ? WHERE seq = ? AND batch_id = 0"));
    if (!u.ok()) return rollback("add batch");
    u.Bind(1, id).Bind(2, path).Bind(3, seq);
    if (u.Step() != SQLITE_DONE) return rollback("add batch");
    if (sqlite3_changes(db_) != 1) {
      // An update that matches no row is no error to SQLite, so there is no message to read and
      // the text is written here.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return base::Fail(base::Sprintf("add batch: seal %lld is in a batch already", static_cast<long long>(seq)));
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback("add batch");
  return id;
}

base::Result<std::optional<BatchRow>> SqliteStore::Batch(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kBatchColumns + " FROM batches WHERE id = ?")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read batch"));
  s.Bind(1, id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<BatchRow>(ReadBatch(s));
  if (rc == SQLITE_DONE) return std::optional<BatchRow>();
  return base::Fail(DbErr(db_, "read batch"));
}

// Batches not yet anchored have an empty tx_hash; the second condition keeps an empty query from
// finding one of them.
base::Result<std::optional<BatchRow>> SqliteStore::BatchByTx(const std::string& txHash) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kBatchColumns + " FROM batches WHERE tx_hash = ? AND tx_hash != ''")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read batch"));
  s.Bind(1, txHash);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<BatchRow>(ReadBatch(s));
  if (rc == SQLITE_DONE) return std::optional<BatchRow>();
  return base::Fail(DbErr(db_, "read batch"));
}

base::Result<std::vector<BatchRow>> SqliteStore::UnanchoredBatches() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared((std::string("SELECT ") + kBatchColumns + " FROM batches WHERE anchored_at = 0 ORDER BY id")));
  if (!s.ok()) return base::Fail(DbErr(db_, "read batches"));
  std::vector<BatchRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadBatch(s));
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read batches"));
  return out;
}

// Writes the anchor only while the batch has none, so the first one stands. Returns false when the
// batch is anchored already or doesn't exist. AnchoredAt must not be 0, or the batch would still
// be listed by UnanchoredBatches.
base::Result<bool> SqliteStore::Anchor(const BatchRow& b) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("UPDATE batches SET anchored_at = ?, block_height = ?, tx_hash = ?, block_hash = ?, contract_hash = ? "
         "WHERE id = ? AND anchored_at = 0"));
  if (!s.ok()) return base::Fail(DbErr(db_, "anchor batch"));
  s.Bind(1, b.AnchoredAt).Bind(2, b.BlockHeight).Bind(3, b.TxHash).Bind(4, b.BlockHash).Bind(5, b.ContractHash);
  s.Bind(6, b.ID);
  if (s.Step() != SQLITE_DONE) return base::Fail(DbErr(db_, "anchor batch"));
  return sqlite3_changes(db_) == 1;
}

// Keeps one row per batch, kind and URL. A second write replaces every other column, so the caller
// must pass the complete row and not just the fields that changed.
base::Status SqliteStore::PutTimestamp(const TimestampRow& t) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared(std::string("INSERT INTO timestamps (") + kTimestampColumns +
                  ") VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT (batch_id, kind, url) DO UPDATE SET "
                  "gen_time = excluded.gen_time, token = excluded.token, status = excluded.status, "
                  "height = excluded.height, ots = excluded.ots, path = excluded.path, updated_at = excluded.updated_at"));
  if (!s.ok()) return base::Fail(DbErr(db_, "write timestamp"));
  s.Bind(1, t.BatchID).Bind(2, t.Kind).Bind(3, t.Url).Bind(4, t.GenTime).Bind(5, t.Token).Bind(6, t.Status);
  s.Bind(7, t.Height).Bind(8, t.Ots).Bind(9, t.Path).Bind(10, t.UpdatedAt);
  if (s.Step() != SQLITE_DONE) return base::Fail(DbErr(db_, "write timestamp"));
  return {};
}

// Sorted by kind and URL, so the order doesn't depend on which stamp was written first.
base::Result<std::vector<TimestampRow>> SqliteStore::Timestamps(int64_t batchId) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared(std::string("SELECT ") + kTimestampColumns +
                  " FROM timestamps WHERE batch_id = ? ORDER BY kind, url"));
  if (!s.ok()) return base::Fail(DbErr(db_, "read timestamps"));
  s.Bind(1, batchId);
  std::vector<TimestampRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadTimestamp(s));
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read timestamps"));
  return out;
}

base::Result<std::vector<TimestampRow>> SqliteStore::TimestampsByStatus(std::string_view kind,
                                                                        std::string_view status) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared(std::string("SELECT ") + kTimestampColumns +
                  " FROM timestamps WHERE kind = ? AND status = ? ORDER BY batch_id, url"));
  if (!s.ok()) return base::Fail(DbErr(db_, "read timestamps"));
  s.Bind(1, kind).Bind(2, status);
  std::vector<TimestampRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadTimestamp(s));
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read timestamps"));
  return out;
}

// Returns batches that have no row for this kind and URL; a row counts whatever its status.
// Callers can page by passing the last ID they got: of batches 1 to 5 with 2 stamped, afterId 0
// and limit 2 give 1 and 3, and afterId 3 then gives 4 and 5.
base::Result<std::vector<BatchRow>> SqliteStore::Unstamped(std::string_view kind, std::string_view url,
                                                           int64_t afterId, int limit) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared(std::string("SELECT ") + kBatchColumns +
                  " FROM batches b WHERE id > ? AND NOT EXISTS (SELECT 1 FROM timestamps t WHERE t.batch_id = b.id "
                  "AND t.kind = ? AND t.url = ?) ORDER BY id LIMIT ?"));
  if (!s.ok()) return base::Fail(DbErr(db_, "read batches"));
  s.Bind(1, afterId).Bind(2, kind).Bind(3, url).Bind(4, int64_t{limit});
  std::vector<BatchRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadBatch(s));
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read batches"));
  return out;
}

// Runs fn only if nobody holds the lock of that name; otherwise returns false at once without
// running it. An error from fn is returned as an error, so false means only that the lock was not
// obtained. fn must not ask for the same name again, as a thread may not try a std::mutex it
// already holds.
base::Result<bool> SqliteStore::WithNamedLock(std::string_view name, const std::function<base::Status()>& fn) {
  std::mutex* m;
  {
    // Held just for the lookup, so that work under one name doesn't delay callers with another.
    std::lock_guard lock(named_mu_);
    auto it = named_.find(name);
    if (it == named_.end()) it = named_.emplace(std::string(name), std::make_unique<std::mutex>()).first;
    m = it->second.get();
  }
  std::unique_lock lock(*m, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (auto st = fn(); !st) return base::Fail(st.error());
  return true;
}

// Returns one entry per hash in the same order, with an empty string for a hash that isn't stored,
// so callers can match the two lists by index.
base::Result<std::vector<std::string>> SqliteStore::DevicesOf(const std::vector<std::string_view>& hashes) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (std::string_view h : hashes) {
    Stmt s(Prepared("SELECT device_id FROM seals WHERE hash = ?"));
    int rc = s.ok() ? s.Bind(1, h).Step() : SQLITE_ERROR;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read seals"));
    out.push_back(rc == SQLITE_ROW ? s.Text(0) : std::string());
  }
  return out;
}

// Lists the direct successors only, oldest first. There may be several, because nothing in the
// schema keeps two seals from naming the same prev.
base::Result<std::vector<std::string>> SqliteStore::Next(const std::string& hash) {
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

// Finds the oldest seal with this chunk root other than the one named by except, which would
// otherwise match itself.
base::Result<std::optional<SealRow>> SqliteStore::SameChunks(const std::string& chunkRoot, const std::string& except) {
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

// Loads the fingerprint of each seal that has one, with no limit, so time and memory grow with the
// table.
base::Result<std::vector<VfpRow>> SqliteStore::Vfps() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT hash, vfp, kind, received_at FROM seals WHERE vfp != '' ORDER BY seq"));
  if (!s.ok()) return base::Fail(DbErr(db_, "read fingerprints"));
  std::vector<VfpRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back({s.Text(0), s.Text(1), static_cast<int>(s.Int(2)), s.Int(3)});
  if (rc != SQLITE_DONE) return base::Fail(DbErr(db_, "read fingerprints"));
  return out;
}

base::Result<std::optional<DeviceRow>> SqliteStore::Device(const std::string& id) {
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

// A claim older than the stored one changes nothing and still returns success: with 200 stored,
// 150 is ignored. An equal claim_ts does replace the row, so its verified state can be updated
// under the same claim.
base::Status SqliteStore::PutDevice(const DeviceRow& d) {
  std::lock_guard lock(mu_);
  // The newest claim wins, whichever process writes last.
  Stmt s(Prepared("INSERT INTO devices (device_id, public_key, name, domain, verified, verified_at, claim_ts) "
         "VALUES (?,?,?,?,?,?,?) ON CONFLICT (device_id) DO UPDATE SET public_key = excluded.public_key, "
         "name = excluded.name, domain = excluded.domain, verified = excluded.verified, "
         "verified_at = excluded.verified_at, claim_ts = excluded.claim_ts WHERE devices.claim_ts <= excluded.claim_ts"));
  if (!s.ok()) return base::Fail(DbErr(db_, "write device"));
  s.Bind(1, d.DeviceID).Bind(2, d.PublicKey).Bind(3, d.Name).Bind(4, d.Domain);
  s.Bind(5, int64_t{d.Verified ? 1 : 0}).Bind(6, d.VerifiedAt).Bind(7, d.ClaimTs);
  if (s.Step() != SQLITE_DONE) return base::Fail(DbErr(db_, "write device"));
  return {};
}

base::Result<int64_t> SqliteStore::SealsOf(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT COUNT(*) FROM seals WHERE device_id = ?"));
  if (!s.ok()) return base::Fail(DbErr(db_, "count seals"));
  s.Bind(1, deviceId);
  // A COUNT gives a row even when nothing matches, so anything but a row is an error and an
  // unknown device gets 0.
  if (s.Step() != SQLITE_ROW) return base::Fail(DbErr(db_, "count seals"));
  return s.Int(0);
}

// One statement takes the five counts, so they describe the same moment. Their order must match
// the fields of Counts, which are filled by position.
base::Result<Counts> SqliteStore::Count() {
  std::lock_guard lock(mu_);
  Stmt s(Prepared("SELECT (SELECT COUNT(*) FROM seals), (SELECT COUNT(*) FROM seals WHERE batch_id = 0), "
         "(SELECT COUNT(*) FROM batches), (SELECT COUNT(*) FROM batches WHERE anchored_at != 0), "
         "(SELECT COUNT(*) FROM devices)"));
  if (!s.ok() || s.Step() != SQLITE_ROW) return base::Fail(DbErr(db_, "count"));
  return Counts{s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4)};
}

// The comparison is case-sensitive and looks at the prefix alone.
bool IsPostgresURL(std::string_view db) {
  return base::HasPrefix(db, "postgresql://") || base::HasPrefix(db, "postgres://");
}

// A name without a Postgres prefix is taken as an SQLite path, ":memory:" included.
base::Result<std::unique_ptr<Store>> Store::Open(const std::string& db) {
  return IsPostgresURL(db) ? OpenPostgresStore(db) : OpenSqliteStore(db);
}

}  // namespace verimo::sealserver
