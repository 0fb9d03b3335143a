// The PostgreSQL store: several server processes share one database.
//
// Each process keeps a few connections; a call takes a free one for its
// statement, and a transaction keeps its connection for the calls made
// inside it (the connection is remembered per thread). Statements are
// prepared once per connection. Batching and anchoring take a session
// advisory lock, so one process at a time does them and a process that
// dies releases it with its connection.
#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "sealserver/store.h"

namespace verimo::sealserver {
namespace {

// Advisory lock keys: one class for this server, one key per purpose.
constexpr const char* kLockClass = "1448234319";  // "VRMO"
// Taken by Init for the length of its transaction, where kBatchLock belongs to the session and has
// to be given back explicitly.
constexpr const char* kSchemaLock = "1";
constexpr const char* kBatchLock = "2";
constexpr const char* kNamedLockClass = "1448234323";  // "VRMS"
// Counts the connections of one PgStore, whether in use, idle or being opened. A ninth call at the
// same time waits in Lease::Take until one of the eight comes back, unless its thread has one
// pinned.
constexpr size_t kMaxConnections = 8;

// Version 1 of the schema. Zero carries meaning here: a seal with batch_id 0 is in no batch yet
// and a batch with anchored_at 0 is not anchored, which the partial indexes seals_open and
// batches_open serve. BIGSERIAL starts at 1, so a generated batch id is not taken for the marker.
// ON CONFLICT in AddSeals relies on the UNIQUE of hash. A database already at this version does
// not run this text again, so a later change needs a step of its own in kSteps.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS seals (
  seq BIGSERIAL PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  proto TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size BIGINT NOT NULL,
  mime TEXT NOT NULL,
  chunk_root TEXT NOT NULL,
  vfp TEXT NOT NULL,
  label TEXT NOT NULL,
  prev TEXT NOT NULL,
  captured_at BIGINT NOT NULL,
  device_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  signature TEXT NOT NULL,
  message TEXT NOT NULL,
  leaf TEXT NOT NULL,
  platform TEXT NOT NULL,
  manifest TEXT NOT NULL,
  received_at BIGINT NOT NULL,
  batch_id BIGINT NOT NULL DEFAULT 0,
  path TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS seals_prev ON seals(prev);
CREATE INDEX IF NOT EXISTS seals_chunk_root ON seals(chunk_root);
CREATE INDEX IF NOT EXISTS seals_batch ON seals(batch_id);
CREATE INDEX IF NOT EXISTS seals_open ON seals(seq) WHERE batch_id = 0;
CREATE INDEX IF NOT EXISTS seals_device ON seals(device_id);
CREATE TABLE IF NOT EXISTS batches (
  id BIGSERIAL PRIMARY KEY,
  root TEXT NOT NULL,
  leaf_count BIGINT NOT NULL,
  network TEXT NOT NULL,
  submitted_at BIGINT NOT NULL,
  anchored_at BIGINT NOT NULL DEFAULT 0,
  block_height BIGINT NOT NULL DEFAULT 0,
  tx_hash TEXT NOT NULL DEFAULT '',
  block_hash TEXT NOT NULL DEFAULT '',
  contract_hash TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS batches_open ON batches(id) WHERE anchored_at = 0;
CREATE INDEX IF NOT EXISTS batches_tx ON batches(tx_hash);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  name TEXT NOT NULL,
  domain TEXT NOT NULL,
  verified INTEGER NOT NULL,
  verified_at BIGINT NOT NULL,
  claim_ts BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS submissions (
  device_id TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS submissions_device ON submissions(device_id, at);
)sql";

// What each schema version adds to the one before; a database is brought
// from its version to kSchemaVersion by the steps in between.
constexpr const char* kSteps[kSchemaVersion] = {
    kSchema,
    R"sql(
CREATE TABLE IF NOT EXISTS timestamps (
  batch_id BIGINT NOT NULL,
  kind TEXT NOT NULL,
  url TEXT NOT NULL,
  gen_time BIGINT NOT NULL DEFAULT 0,
  token TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  height BIGINT NOT NULL DEFAULT 0,
  ots TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (batch_id, kind, url)
);
CREATE INDEX IF NOT EXISTS timestamps_status ON timestamps(kind, status);
)sql",
};

// ReadSeal picks the columns by position, so a change of this list needs the same change of its
// indexes 0 to 21.
constexpr const char* kSealColumns =
    "seq, hash, proto, kind, size, mime, chunk_root, vfp, label, prev, captured_at, device_id, public_key, "
    "signature, message, leaf, platform, manifest, received_at, batch_id, path, revoked";
// Serves reading and writing: ReadTimestamp takes these by position and PutTimestamp binds $1 to
// $10 in the same order.
constexpr const char* kTimestampColumns =
    "batch_id, kind, url, gen_time, token, status, height, ots, path, updated_at";
// Read by position in ReadBatch.
constexpr const char* kBatchColumns =
    "id, root, leaf_count, network, submitted_at, anchored_at, block_height, tx_hash, block_hash, contract_hash";

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// libpq ends its messages with a newline, which would break up the one-line errors built from
// them. A null text gives an empty string.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One session with the server. Closing it in the destructor also ends what belongs to the session:
// prepared statements, an open transaction and advisory locks. PQfinish accepts null, so a Conn
// that never got a connection can be destroyed too.
struct Conn {
  PGconn* pg = nullptr;
  std::unordered_map<std::string, std::string> prepared;  // SQL → statement name
  // Set by Transaction while its BEGIN is open. It is kept here and not in the lease, because a
  // nested call has a lease of its own but the same Conn.
  bool in_tx = false;
  ~Conn() { PQfinish(pg); }
};

// A query's rows, read by column.
class Rows {
 public:
  // Takes over the PGresult, which holds the rows in client memory, so they stay readable after
  // the connection has gone back to the pool or was closed.
  explicit Rows(ResultPtr r) : r_(std::move(r)) {}
  int size() const { return PQntuples(r_.get()); }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), PQgetlength(r_.get(), row, col));
  }
  // Results are asked for in text form, so numbers arrive as digits. A NULL would read as 0, since
  // libpq gives an empty text for it.
  int64_t Int(int row, int col) const { return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10); }
  bool Bool(int row, int col) const { return PQgetvalue(r_.get(), row, col)[0] == 't'; }

 private:
  ResultPtr r_;
};

// Expects a row selected with kSealColumns and i below r.size(). Revoked is stored as an integer,
// and any value but 0 reads as true.
SealRow ReadSeal(const Rows& r, int i) {
  SealRow s;
  s.Seq = r.Int(i, 0);
  s.Hash = r.Text(i, 1);
  s.Proto = r.Text(i, 2);
  s.Kind = static_cast<int>(r.Int(i, 3));
  s.Size = r.Int(i, 4);
  s.Mime = r.Text(i, 5);
  s.ChunkRoot = r.Text(i, 6);
  s.Vfp = r.Text(i, 7);
  s.Label = r.Text(i, 8);
  s.Prev = r.Text(i, 9);
  s.CapturedAt = r.Int(i, 10);
  s.DeviceID = r.Text(i, 11);
  s.PublicKey = r.Text(i, 12);
  s.Signature = r.Text(i, 13);
  s.Message = r.Text(i, 14);
  s.Leaf = r.Text(i, 15);
  s.Platform = r.Text(i, 16);
  s.Manifest = r.Text(i, 17);
  s.ReceivedAt = r.Int(i, 18);
  s.BatchID = r.Int(i, 19);
  s.Path = r.Text(i, 20);
  s.Revoked = r.Int(i, 21) != 0;
  return s;
}

BatchRow ReadBatch(const Rows& r, int i) {
  BatchRow b;
  b.ID = r.Int(i, 0);
  b.Root = r.Text(i, 1);
  b.LeafCount = r.Int(i, 2);
  b.Network = r.Text(i, 3);
  b.SubmittedAt = r.Int(i, 4);
  b.AnchoredAt = r.Int(i, 5);
  b.BlockHeight = r.Int(i, 6);
  b.TxHash = r.Text(i, 7);
  b.BlockHash = r.Text(i, 8);
  b.ContractHash = r.Text(i, 9);
  return b;
}

TimestampRow ReadTimestamp(const Rows& r, int i) {
  TimestampRow t;
  t.BatchID = r.Int(i, 0);
  t.Kind = r.Text(i, 1);
  t.Url = r.Text(i, 2);
  t.GenTime = r.Int(i, 3);
  t.Token = r.Text(i, 4);
  t.Status = r.Text(i, 5);
  t.Height = r.Int(i, 6);
  t.Ots = r.Text(i, 7);
  t.Path = r.Text(i, 8);
  t.UpdatedAt = r.Int(i, 9);
  return t;
}

// Parameters: single values as text, the form PostgreSQL reads every type
// from; lists of values as binary arrays (see Array).
class Params {
 public:
  // The value is copied, so temporaries such as the text made for an int64_t may be passed. The
  // first Add fills $1, the second $2, so the order of the calls is part of each statement.
  Params& Add(std::string_view v) {
    vals_.emplace_back(v);
    binary_.push_back(0);
    return *this;
  }
  Params& Add(int64_t v) { return Add(std::string_view(std::to_string(v))); }
  Params& Add(const class Array& a);
  int size() const { return static_cast<int>(vals_.size()); }
  // The pointers lead into vals_ and hold only while this object lives and gets no further Add: a
  // growing vector may move its strings, and short strings carry their bytes inside the object.
  std::vector<const char*> Pointers() const {
    std::vector<const char*> p;
    for (const auto& v : vals_) p.push_back(v.data());
    return p;
  }
  // Needed for the binary arrays, which contain zero bytes. A text value libpq reads up to its
  // terminating zero and ignores the length.
  std::vector<int> Lengths() const {
    std::vector<int> n;
    for (const auto& v : vals_) n.push_back(static_cast<int>(v.size()));
    return n;
  }
  const int* Formats() const { return binary_.data(); }

 private:
  std::vector<std::string> vals_;
  std::vector<int> binary_;  // per value: 1 binary, 0 text
};

// One column of many rows as a one-dimensional array in PostgreSQL's
// binary form: the server takes each element as it comes, where a JSON
// document or an array's text it would read character by character (a
// JSON document once for every field it picks out).
class Array {
 public:
  enum Type : uint32_t { kInt4 = 23, kInt8 = 20, kText = 25 };  // the element types' OIDs
  // The capacity only saves reallocations. A kInt8 element takes exactly 12 bytes, 4 of length and
  // 8 of value; a kInt4 element takes 8.
  Array(Type type, size_t n) : type_(type) { elems_.reserve(n * (type == kText ? 72 : 12)); }
  // For kText arrays only: the bytes go out as they are behind their length, with no conversion to
  // a number.
  Array& Add(std::string_view v) {
    Put32(elems_, static_cast<uint32_t>(v.size()));
    elems_.append(v);
    ++count_;
    return *this;
  }
  // For the integer types only. With kInt4 just the low 32 bits are sent, so v must fit an int.
  // With kInt8 the high half goes first: 5 becomes the length 00 00 00 08, then 00 00 00 00 00 00
  // 00 05.
  Array& Add(int64_t v) {
    if (type_ == kInt4) {
      Put32(elems_, 4);
      Put32(elems_, static_cast<uint32_t>(static_cast<int32_t>(v)));
    } else {
      Put32(elems_, 8);
      Put32(elems_, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
      Put32(elems_, static_cast<uint32_t>(v));
    }
    ++count_;
    return *this;
  }
  // Dimensions, no NULLs, element type, then length and lower bound of the
  // one dimension (none for an empty array), then the elements.
  std::string Bytes() const {
    // Three words of header and two for the dimension make the 20 bytes. An array holding the one
    // bigint 5 is 20 + 4 + 8 = 32 bytes long: 1 dimension, flag 0, OID 20, length 1, lower bound
    // 1, then the element.
    std::string b;
    b.reserve(20 + elems_.size());
    Put32(b, count_ ? 1 : 0);
    Put32(b, 0);
    Put32(b, type_);
    if (count_) {
      Put32(b, count_);
      Put32(b, 1);
    }
    return b + elems_;
  }

 private:
  // Highest byte first, whatever the host's own order, as PostgreSQL's binary forms require: 258
  // goes out as 00 00 01 02.
  static void Put32(std::string& s, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    s.append(b, 4);
  }
  Type type_;
  uint32_t count_ = 0;
  std::string elems_;
};

// Defined down here because it needs the complete Array. Bytes makes a snapshot, so elements added
// to the array afterwards are not sent.
Params& Params::Add(const Array& a) {
  vals_.push_back(a.Bytes());
  binary_.push_back(1);
  return *this;
}

// Most calls go through Exec, which leases a connection for one statement; where several
// statements need the same session, the method holds a lease itself. Threads may call at once: mu_
// guards the pool, and a Conn is used by the one thread that leased it. Failures come back as a
// failed Result or Status, while an absent row is an empty optional and no error.
class PgStore final : public Store {
 public:
  explicit PgStore(std::string url) : url_(std::move(url)) {}

  base::Status Init();

  base::Status Transaction(const std::function<base::Status()>& fn) override;
  base::Result<bool> WithBatchLock(const std::function<base::Status()>& fn) override;
  // Uses the pool like other calls, so with all connections taken it waits for one before it can
  // say anything about the server.
  base::Status Ping() override {
    auto r = Exec("SELECT 1", {}, "ping");
    if (!r) return base::Fail(r.error());
    return {};
  }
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

 private:
  // A connection for one call: the thread's pinned one, else a free one
  // from the pool (opened when none is free and the pool is not full).
  class Lease {
   public:
    Lease(PgStore& s) : s_(s) {}
    // c_ is empty when Take failed or found a pinned connection, which stays with the lease that
    // pinned it. A lease that called Pin must call Unpin before it ends, as only then does its
    // connection go back to the pool.
    ~Lease() {
      if (c_ && !pinned_) s_.Release(std::move(c_));
    }
    base::Status Take();
    // Valid only after a successful Take.
    Conn& conn() { return pinned_ ? *pinned_ptr_ : *c_; }
    // Keeps the connection for this thread's later calls until Unpin.
    void Pin();
    void Unpin();

   private:
    PgStore& s_;
    std::unique_ptr<Conn> c_;
    Conn* pinned_ptr_ = nullptr;
    bool pinned_ = false;
  };

  base::Result<std::unique_ptr<Conn>> Connect();
  void Release(std::unique_ptr<Conn> c);
  // Runs one statement on `c`, prepared there on its first use.
  base::Result<Rows> Run(Conn& c, const std::string& sql, const Params& p, const char* what);
  base::Result<Rows> Exec(const std::string& sql, const Params& p, const char* what);
  base::Status Simple(Conn& c, const char* sql, const char* what);

  // Keyed by store, so that a thread working with two stores does not get the connection of one
  // for the other. The pointers are borrowed from the lease that pinned them.
  static thread_local std::unordered_map<const PgStore*, Conn*> t_pinned;

  std::string url_;
  // Guards free_ and open_. It is not held while a connection is being opened or a statement runs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> free_;
  // Connections in use, idle in free_ or still being opened; at most kMaxConnections.
  size_t open_ = 0;
};

thread_local std::unordered_map<const PgStore*, Conn*> PgStore::t_pinned;

// PQconnectdb returns an object even when connecting fails, and that object holds the error text.
// It has to be finished all the same, which c's destructor does after the message was copied.
base::Result<std::unique_ptr<Conn>> PgStore::Connect() {
  auto c = std::make_unique<Conn>();
  c->pg = PQconnectdb(url_.c_str());
  if (!c->pg) return base::Fail("database: out of memory");
  if (PQstatus(c->pg) != CONNECTION_OK) return base::Fail("database: " + Trimmed(PQerrorMessage(c->pg)));
  // Notices (an index that exists already) are not worth a line each.
  PQsetNoticeProcessor(c->pg, [](void*, const char*) {}, nullptr);
  return c;
}

// Keeps a connection only if its next user can start outside any transaction. As c is a parameter,
// a dropped connection is closed after the lock is let go, so the closing does not hold up the
// pool.
void PgStore::Release(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  if (PQstatus(c->pg) != CONNECTION_OK || PQtransactionStatus(c->pg) != PQTRANS_IDLE) {
    // A broken connection, or one left inside a transaction by a failure
    // half-way: a new one is opened when needed.
    --open_;
  } else {
    // Take removes from the back as well, so the connection used last, with its statements already
    // prepared, is used again first.
    free_.push_back(std::move(c));
  }
  // Either branch gives one waiter something: an idle connection, or room to open one.
  cv_.notify_one();
}

// The thread's pinned connection has to be looked for first. Otherwise the calls inside a
// transaction would run outside it, and a thread that holds a connection could wait for itself in
// a full pool.
base::Status PgStore::Lease::Take() {
  if (auto it = t_pinned.find(&s_); it != t_pinned.end()) {
    pinned_ptr_ = it->second;
    pinned_ = true;
    return {};
  }
  {
    std::unique_lock lock(s_.mu_);
    // Waits without a time limit. With 8 open and none idle the caller sleeps; with 3 open and
    // none idle it passes at once and opens the fourth.
    s_.cv_.wait(lock, [&] { return !s_.free_.empty() || s_.open_ < kMaxConnections; });
    if (!s_.free_.empty()) {
      c_ = std::move(s_.free_.back());
      s_.free_.pop_back();
      return {};
    }
    // Reserves the place before the lock is let go, so that threads connecting at the same moment
    // cannot exceed the limit together.
    ++s_.open_;
  }
  // Outside the lock, as connecting can take long and other threads should be able to take and
  // return connections meanwhile.
  auto c = s_.Connect();
  if (!c) {
    // Gives the reserved place back and wakes a waiter, which can then try to connect itself.
    std::lock_guard lock(s_.mu_);
    --s_.open_;
    s_.cv_.notify_one();
    return base::Fail(c.error());
  }
  c_ = std::move(*c);
  return {};
}

// Enters the connection in t_pinned, where later leases of this thread find it. A lease that
// borrowed a pinned connection changes nothing here, so the outermost one stays in charge. Needs a
// successful Take before it.
void PgStore::Lease::Pin() {
  if (pinned_) return;
  t_pinned.emplace(&s_, c_.get());
  pinned_ptr_ = c_.get();
  pinned_ = true;
}

// Ownership stayed in c_ all along, so from here on the destructor returns the connection to the
// pool. A reference to the Conn remains usable until then, which Transaction needs for its COMMIT
// and the lock methods for their unlock.
void PgStore::Lease::Unpin() {
  if (!c_) return;  // pinned by an outer lease
  t_pinned.erase(&s_);
  pinned_ = false;
  pinned_ptr_ = nullptr;
}

// The SQL text is the key to the prepared statements, so values belong in p. Text with values
// pasted in would leave another statement in the session for each of them. `what` names the action
// in error messages.
base::Result<Rows> PgStore::Run(Conn& c, const std::string& sql, const Params& p, const char* what) {
  auto fail = [&]() { return base::Fail(base::Sprintf("database: %s: %s", what, Trimmed(PQerrorMessage(c.pg)).c_str())); };
  auto it = c.prepared.find(sql);
  if (it == c.prepared.end()) {
    // The first statement of a connection is s0, the second s1. Entries are not removed from the
    // map, so its size gives an unused name; a failed prepare is not entered and its name is tried
    // again.
    std::string name = "s" + std::to_string(c.prepared.size());
    // No parameter types are passed, so the server infers them from the SQL. That is why array
    // parameters carry casts such as $1::text[].
    ResultPtr r(PQprepare(c.pg, name.c_str(), sql.c_str(), 0, nullptr), PQclear);
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail();
    it = c.prepared.emplace(sql, name).first;
  }
  auto ptrs = p.Pointers();
  auto lengths = p.Lengths();
  ResultPtr r(PQexecPrepared(c.pg, it->second.c_str(), p.size(), ptrs.data(), lengths.data(), p.Formats(), 0),
              PQclear);
  if (!r) return fail();
  auto st = PQresultStatus(r.get());
  // Statements without a result set end in PGRES_COMMAND_OK. Those that return rows end in
  // PGRES_TUPLES_OK, even with zero rows.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail();
  return Rows(std::move(r));
}

// The lease ends on return, so two Exec calls may run on different connections unless the thread
// has one pinned. Whatever must happen together belongs in Transaction.
base::Result<Rows> PgStore::Exec(const std::string& sql, const Params& p, const char* what) {
  Lease l(*this);
  if (auto st = l.Take(); !st) return base::Fail(st.error());
  return Run(l.conn(), sql, p, what);
}

// PQexec takes several statements in one string, which a prepared statement cannot, and the texts
// in kSteps need that. It is for SQL that returns no rows, as PGRES_TUPLES_OK counts as a failure
// here.
base::Status PgStore::Simple(Conn& c, const char* sql, const char* what) {
  ResultPtr r(PQexec(c.pg, sql), PQclear);
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
    return base::Fail(base::Sprintf("database: %s: %s", what, Trimmed(PQerrorMessage(c.pg)).c_str()));
  return {};
}

// Brings the database to kSchemaVersion within one transaction. The steps use Run and Simple on c
// and not Exec: this lease is not pinned, so Exec would take another connection, outside the
// transaction.
base::Status PgStore::Init() {
  Lease l(*this);
  if (auto st = l.Take(); !st) return st;
  Conn& c = l.conn();
  // Processes that start together create the schema one after the other.
  if (auto st = Simple(c, "BEGIN", "schema"); !st) return st;
  // Ends the transaction according to the status it is given and hands that status on. Every
  // return below goes through it, so the connection does not go back with the transaction open.
  auto done = [&](base::Status st) {
    Simple(c, st ? "COMMIT" : "ROLLBACK", "schema");
    return st;
  };
  // Waits for a process that is already at it. The lock ends with the transaction, so the next
  // process reads the version after the first one's commit and finds the steps done. It comes
  // before the first CREATE TABLE, because two sessions running CREATE TABLE IF NOT EXISTS for the
  // same name at once can still collide.
  if (auto r = Run(c, std::string("SELECT pg_advisory_xact_lock(") + kLockClass + ", " + kSchemaLock + ")", {},
                   "schema");
      !r)
    return done(base::Fail(r.error()));
  if (auto st = Simple(c, "CREATE TABLE IF NOT EXISTS verimo_schema (version INTEGER NOT NULL)", "schema"); !st)
    return done(st);
  // A new database has no row here, which counts as version 0.
  auto v = Run(c, "SELECT COALESCE(MAX(version), 0) FROM verimo_schema", {}, "schema");
  if (!v) return done(base::Fail(v.error()));
  const int64_t version = v->Int(0, 0);
  // Refused, because this server does not know what the later steps changed.
  if (version > kSchemaVersion)
    return done(base::Fail(base::Sprintf("database: its schema version %lld is newer than this server's (%d)",
                                         static_cast<long long>(version), kSchemaVersion)));
  // kSteps[i] leads from version i to i + 1. A database at version 1 starts with kSteps[1] and
  // skips kSchema; one at version 0 runs them all.
  if (version < kSchemaVersion) {
    // In the same transaction as the new number: all steps or none.
    for (int64_t i = version; i < kSchemaVersion; ++i)
      if (auto st = Simple(c, kSteps[i], "schema"); !st) return done(st);
    // The old number goes first, so the table holds a single row.
    if (auto r = Run(c, "DELETE FROM verimo_schema", {}, "schema"); !r) return done(base::Fail(r.error()));
    if (auto r = Run(c, "INSERT INTO verimo_schema (version) VALUES ($1)", Params().Add(int64_t{kSchemaVersion}),
                     "schema");
        !r)
      return done(base::Fail(r.error()));
  }
  return done({});
}

// Store calls that fn makes on this thread join the transaction through the pinned connection.
// Calls it makes from another thread would lease a connection of their own and stay outside.
base::Status PgStore::Transaction(const std::function<base::Status()>& fn) {
  Lease l(*this);
  if (auto st = l.Take(); !st) return st;
  Conn& c = l.conn();
  // A nested call joins the running transaction, with no BEGIN and no rollback of its own part.
  // Its error goes to the outer fn, which has to return it for the whole to be rolled back.
  if (c.in_tx) return fn();
  if (auto st = Simple(c, "BEGIN", "begin"); !st) return st;
  c.in_tx = true;
  l.Pin();
  base::Status st = fn();
  // COMMIT goes to c directly and needs no pin. Inside WithBatchLock an outer lease did the
  // pinning; there Pin and Unpin change nothing and the connection stays pinned.
  l.Unpin();
  c.in_tx = false;
  // A failed COMMIT becomes the result and falls through to the rollback.
  if (st) {
    if (auto cst = Simple(c, "COMMIT", "commit"); !cst) st = cst;
    else return {};
  }
  // Its outcome is not looked at, since the caller needs the error that led here. A connection
  // still inside a transaction is dropped by Release.
  Simple(c, "ROLLBACK", "rollback");
  return st;
}

// Does not wait. False means that another session holds the lock and fn did not run, true that fn
// ran and succeeded, an error that the lock query or fn failed. Two threads with different
// connections shut each other out just as two processes do.
base::Result<bool> PgStore::WithBatchLock(const std::function<base::Status()>& fn) {
  Lease l(*this);
  if (auto st = l.Take(); !st) return base::Fail(st.error());
  Conn& c = l.conn();
  auto got = Run(c, std::string("SELECT pg_try_advisory_lock(") + kLockClass + ", " + kBatchLock + ")", {}, "lock");
  if (!got) return base::Fail(got.error());
  if (!got->Bool(0, 0)) return false;
  // Only the session that took the lock can release it, so the connection stays with this thread
  // until then. Session locks outlast transactions, so fn may run several under the one lock.
  l.Pin();
  base::Status st = fn();
  l.Unpin();
  // Should the unlock fail the connection is broken, and the lock went with it.
  (void)Run(c, std::string("SELECT pg_advisory_unlock(") + kLockClass + ", " + kBatchLock + ")", {}, "unlock");
  if (!st) return base::Fail(st.error());
  return true;
}

// hash is unique, so there is at most one row. An unknown hash gives an empty optional; an error
// means that the query failed.
base::Result<std::optional<SealRow>> PgStore::Seal(const std::string& hash) {
  auto r = Exec(std::string("SELECT ") + kSealColumns + " FROM seals WHERE hash = $1", Params().Add(hash), "read seal");
  if (!r) return base::Fail(r.error());
  if (r->size() == 0) return std::optional<SealRow>();
  return std::optional<SealRow>(ReadSeal(*r, 0));
}

// Answers in the order of the question, repeats included: for A, B, A with only A stored the
// result is true, false, true.
base::Result<std::vector<bool>> PgStore::Known(const std::vector<std::string_view>& hashes) {
  std::vector<bool> out(hashes.size(), false);
  if (hashes.empty()) return out;
  // The hashes travel as one array, so a whole batch costs one query.
  Array a(Array::kText, hashes.size());
  for (auto h : hashes) a.Add(h);
  auto r = Exec("SELECT hash FROM seals WHERE hash = ANY($1::text[])", Params().Add(a), "read seals");
  if (!r) return base::Fail(r.error());
  // The rows come in no set order, and a hash asked for twice comes back once, so answers are
  // matched by hash and not by position.
  std::unordered_map<std::string, bool> found;
  for (int i = 0; i < r->size(); ++i) found[r->Text(i, 0)] = true;
  for (size_t i = 0; i < hashes.size(); ++i) out[i] = found.count(std::string(hashes[i])) > 0;
  return out;
}

// Tells for each row whether it was new, and writes the assigned Seq into those that were. With
// the rows A, B, A and B already stored, the statement returns A alone and the result is true,
// false, false. A skipped row can still use up a number, so seq rises with arrival but may have
// gaps.
base::Result<std::vector<bool>> PgStore::AddSeals(std::vector<SealRow>& rows) {
  std::vector<bool> out(rows.size(), false);
  if (rows.empty()) return out;
  // One statement for the whole list: each column travels as one array,
  // and the rows are inserted in the arrays' order, which gives them their
  // arrival order.
  const size_t n = rows.size();
  // Each array must get one element per row. Were one shorter, unnest would fill it up with NULL
  // and the NOT NULL columns would refuse the statement. The element types have to agree with the
  // casts in the SQL.
  Array hash(Array::kText, n), proto(Array::kText, n), kind(Array::kInt4, n), size(Array::kInt8, n), mime(Array::kText, n), chunk_root(Array::kText, n),
      vfp(Array::kText, n), label(Array::kText, n), prev(Array::kText, n), captured_at(Array::kInt8, n), device_id(Array::kText, n),
      public_key(Array::kText, n), signature(Array::kText, n), message(Array::kText, n), leaf(Array::kText, n), platform(Array::kText, n),
      manifest(Array::kText, n), received_at(Array::kInt8, n);
  for (const SealRow& r : rows) {
    hash.Add(r.Hash);
    proto.Add(r.Proto);
    kind.Add(int64_t{r.Kind});
    size.Add(r.Size);
    mime.Add(r.Mime);
    chunk_root.Add(r.ChunkRoot);
    vfp.Add(r.Vfp);
    label.Add(r.Label);
    prev.Add(r.Prev);
    captured_at.Add(r.CapturedAt);
    device_id.Add(r.DeviceID);
    public_key.Add(r.PublicKey);
    signature.Add(r.Signature);
    message.Add(r.Message);
    leaf.Add(r.Leaf);
    platform.Add(r.Platform);
    manifest.Add(r.Manifest);
    received_at.Add(r.ReceivedAt);
  }
  // RETURNING yields the inserted rows only, not those passed over by ON CONFLICT, which is how
  // the code below tells new seals from known ones. The Add calls have to follow the numbering $1
  // to $18.
  auto res = Exec(
      "INSERT INTO seals (hash, proto, kind, size, mime, chunk_root, vfp, label, prev, captured_at, device_id, "
      "public_key, signature, message, leaf, platform, manifest, received_at) "
      "SELECT hash, proto, kind, size, mime, chunk_root, vfp, label, prev, captured_at, device_id, public_key, "
      "signature, message, leaf, platform, manifest, received_at "
      "FROM unnest($1::text[], $2::text[], $3::integer[], $4::bigint[], $5::text[], $6::text[], $7::text[], "
      "$8::text[], $9::text[], $10::bigint[], $11::text[], $12::text[], $13::text[], $14::text[], $15::text[], "
      "$16::text[], $17::text[], $18::bigint[]) WITH ORDINALITY AS x(hash, proto, kind, size, mime, chunk_root, vfp, "
      "label, prev, captured_at, device_id, public_key, signature, message, leaf, platform, manifest, received_at, n) "
      "ORDER BY n ON CONFLICT (hash) DO NOTHING RETURNING hash, seq",
      Params()
          .Add(hash)
          .Add(proto)
          .Add(kind)
          .Add(size)
          .Add(mime)
          .Add(chunk_root)
          .Add(vfp)
          .Add(label)
          .Add(prev)
          .Add(captured_at)
          .Add(device_id)
          .Add(public_key)
          .Add(signature)
          .Add(message)
          .Add(leaf)
          .Add(platform)
          .Add(manifest)
          .Add(received_at),
      "add seals");
  if (!res) return base::Fail(res.error());
  std::unordered_map<std::string, int64_t> seqs;
  for (int i = 0; i < res->size(); ++i) seqs[res->Text(i, 0)] = res->Int(i, 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = seqs.find(rows[i].Hash);
    // Already stored, or a repeat within the list: Seq keeps the value the caller passed.
    if (it == seqs.end()) continue;
    rows[i].Seq = it->second;
    out[i] = true;
    seqs.erase(it);  // the same hash twice in one list: only the first is new
  }
  return out;
}

// Ordered by seq, so the same open seals come in the same order on each call. AddBatch takes these
// seq values to find the rows again.
base::Result<std::vector<OpenSeal>> PgStore::OpenSeals() {
  auto r = Exec("SELECT seq, hash, leaf FROM seals WHERE batch_id = 0 ORDER BY seq", {}, "open seals");
  if (!r) return base::Fail(r.error());
  std::vector<OpenSeal> out;
  out.reserve(r->size());
  for (int i = 0; i < r->size(); ++i) out.push_back({r->Int(i, 0), r->Text(i, 1), r->Text(i, 2)});
  return out;
}

// Writes the batch and claims its seals in one transaction. Only four fields of b are stored: the
// database makes the id, and the anchoring columns keep their defaults until Anchor. Each entry of
// paths pairs a seal's seq with the path to store in it.
base::Result<int64_t> PgStore::AddBatch(BatchRow b, const std::vector<std::pair<int64_t, std::string>>& paths) {
  int64_t id = 0;
  auto st = Transaction([&]() -> base::Status {
    auto r = Exec("INSERT INTO batches (root, leaf_count, network, submitted_at) VALUES ($1, $2, $3, $4) RETURNING id",
                  Params().Add(b.Root).Add(b.LeafCount).Add(b.Network).Add(b.SubmittedAt), "add batch");
    if (!r) return base::Fail(r.error());
    id = r->Int(0, 0);
    Array seqs(Array::kInt8, paths.size()), texts(Array::kText, paths.size());
    for (const auto& [seq, path] : paths) {
      seqs.Add(seq);
      texts.Add(path);
    }
    // The condition batch_id = 0 keeps a seal from being moved out of a batch it already has. Such
    // a seal is passed over without an error, so the count that follows has to catch it.
    auto u = Exec(
        "UPDATE seals SET batch_id = $1, path = x.path FROM unnest($2::bigint[], $3::text[]) AS x(seq, path) "
        "WHERE seals.seq = x.seq AND seals.batch_id = 0",
        Params().Add(id).Add(seqs).Add(texts), "add batch");
    if (!u) return base::Fail(u.error());
    // The rows' count says whether every seal was still open.
    auto n = Exec("SELECT COUNT(*) FROM seals WHERE batch_id = $1", Params().Add(id), "add batch");
    if (!n) return base::Fail(n.error());
    // With three paths and one seal already in a batch, two rows carry the new id, and 2 != 3
    // fails. The rollback then removes the batch and reopens both seals. An unknown seq, or the
    // same seq twice, fails in the same way.
    if (n->Int(0, 0) != static_cast<int64_t>(paths.size()))
      return base::Fail("add batch: some of its seals are in another batch already");
    return {};
  });
  if (!st) return base::Fail(st.error());
  return id;
}

base::Result<std::optional<BatchRow>> PgStore::Batch(int64_t id) {
  auto r = Exec(std::string("SELECT ") + kBatchColumns + " FROM batches WHERE id = $1", Params().Add(id), "read batch");
  if (!r) return base::Fail(r.error());
  if (r->size() == 0) return std::optional<BatchRow>();
  return std::optional<BatchRow>(ReadBatch(*r, 0));
}

base::Result<std::optional<BatchRow>> PgStore::BatchByTx(const std::string& txHash) {
  auto r = Exec(std::string("SELECT ") + kBatchColumns + " FROM batches WHERE tx_hash = $1 AND tx_hash != ''",
                Params().Add(txHash), "read batch");
  if (!r) return base::Fail(r.error());
  if (r->size() == 0) return std::optional<BatchRow>();
  return std::optional<BatchRow>(ReadBatch(*r, 0));
}

// Oldest first. A batch leaves this list once Anchor has stored an anchored_at other than 0.
base::Result<std::vector<BatchRow>> PgStore::UnanchoredBatches() {
  auto r = Exec(std::string("SELECT ") + kBatchColumns + " FROM batches WHERE anchored_at = 0 ORDER BY id", {},
                "read batches");
  if (!r) return base::Fail(r.error());
  std::vector<BatchRow> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(ReadBatch(*r, i));
  return out;
}

// The first anchoring stands: anchored_at = 0 in the condition lets one of several writers
// through, and the others get false, as does an unknown id. b.AnchoredAt must not be 0, or the
// batch would go on counting as unanchored.
base::Result<bool> PgStore::Anchor(const BatchRow& b) {
  auto r = Exec(
      "UPDATE batches SET anchored_at = $1, block_height = $2, tx_hash = $3, block_hash = $4, contract_hash = $5 "
      "WHERE id = $6 AND anchored_at = 0 RETURNING id",
      Params().Add(b.AnchoredAt).Add(b.BlockHeight).Add(b.TxHash).Add(b.BlockHash).Add(b.ContractHash).Add(b.ID),
      "anchor batch");
  if (!r) return base::Fail(r.error());
  return r->size() == 1;
}

// There is one row per batch, kind and url. A second write replaces all its other columns without
// comparing updated_at, so the last writer wins and the caller has to pass the full row, not just
// what changed.
base::Status PgStore::PutTimestamp(const TimestampRow& t) {
  auto r = Exec(std::string("INSERT INTO timestamps (") + kTimestampColumns +
                    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (batch_id, kind, url) DO UPDATE SET "
                    "gen_time = EXCLUDED.gen_time, token = EXCLUDED.token, status = EXCLUDED.status, "
                    "height = EXCLUDED.height, ots = EXCLUDED.ots, path = EXCLUDED.path, updated_at = EXCLUDED.updated_at",
                Params().Add(t.BatchID).Add(t.Kind).Add(t.Url).Add(t.GenTime).Add(t.Token).Add(t.Status)
                    .Add(t.Height).Add(t.Ots).Add(t.Path).Add(t.UpdatedAt),
                "write timestamp");
  if (!r) return base::Fail(r.error());
  return {};
}

// Collation C compares bytes, so the order is the same whatever the locale of the database.
base::Result<std::vector<TimestampRow>> PgStore::Timestamps(int64_t batchId) {
  auto r = Exec(std::string("SELECT ") + kTimestampColumns +
                    " FROM timestamps WHERE batch_id = $1 ORDER BY kind COLLATE \"C\", url COLLATE \"C\"",
                Params().Add(batchId), "read timestamps");
  if (!r) return base::Fail(r.error());
  std::vector<TimestampRow> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(ReadTimestamp(*r, i));
  return out;
}

base::Result<std::vector<TimestampRow>> PgStore::TimestampsByStatus(std::string_view kind, std::string_view status) {
  auto r = Exec(std::string("SELECT ") + kTimestampColumns +
                    " FROM timestamps WHERE kind = $1 AND status = $2 ORDER BY batch_id, url COLLATE \"C\"",
                Params().Add(kind).Add(status), "read timestamps");
  if (!r) return base::Fail(r.error());
  std::vector<TimestampRow> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(ReadTimestamp(*r, i));
  return out;
}

// A row for this kind and url excludes the batch whatever its status. afterId lets a caller go on
// where it stopped: with batches 4 to 7, of which 5 has a row, afterId 4 and limit 2 give 6 and 7,
// and the next call passes 7.
base::Result<std::vector<BatchRow>> PgStore::Unstamped(std::string_view kind, std::string_view url, int64_t afterId,
                                                       int limit) {
  auto r = Exec(std::string("SELECT ") + kBatchColumns +
                    " FROM batches b WHERE id > $1 AND NOT EXISTS (SELECT 1 FROM timestamps t WHERE t.batch_id = b.id "
                    "AND t.kind = $2 AND t.url = $3) ORDER BY id LIMIT $4",
                Params().Add(afterId).Add(kind).Add(url).Add(int64_t{limit}), "read batches");
  if (!r) return base::Fail(r.error());
  std::vector<BatchRow> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(ReadBatch(*r, i));
  return out;
}

// Gives the same three answers as WithBatchLock, with a key made from the name. hashtext yields 32
// bits, so two names can share a key; they then shut each other out without need, but a name still
// maps to the same key in each process.
base::Result<bool> PgStore::WithNamedLock(std::string_view name, const std::function<base::Status()>& fn) {
  Lease l(*this);
  if (auto st = l.Take(); !st) return base::Fail(st.error());
  Conn& c = l.conn();
  // A class of its own for named locks, so that no name meets the fixed keys.
  auto got = Run(c, std::string("SELECT pg_try_advisory_lock(") + kNamedLockClass + ", hashtext($1))",
                 Params().Add(name), "lock");
  if (!got) return base::Fail(got.error());
  if (!got->Bool(0, 0)) return false;
  l.Pin();
  base::Status st = fn();
  l.Unpin();
  (void)Run(c, std::string("SELECT pg_advisory_unlock(") + kNamedLockClass + ", hashtext($1))", Params().Add(name),
            "unlock");
  if (!st) return base::Fail(st.error());
  return true;
}

// One entry per asked hash, in the same order. An unknown hash leaves its entry empty and does not
// fail the call.
base::Result<std::vector<std::string>> PgStore::DevicesOf(const std::vector<std::string_view>& hashes) {
  std::vector<std::string> out(hashes.size());
  if (hashes.empty()) return out;
  Array a(Array::kText, hashes.size());
  for (auto h : hashes) a.Add(h);
  auto r = Exec("SELECT hash, device_id FROM seals WHERE hash = ANY($1::text[])", Params().Add(a), "read seals");
  if (!r) return base::Fail(r.error());
  std::unordered_map<std::string, std::string> found;
  for (int i = 0; i < r->size(); ++i) found[r->Text(i, 0)] = r->Text(i, 1);
  for (size_t i = 0; i < hashes.size(); ++i)
    if (auto it = found.find(std::string(hashes[i])); it != found.end()) out[i] = it->second;
  return out;
}

// Several seals may name the same prev, so the answer is a list in order of arrival. It goes one
// step on, not down the whole chain.
base::Result<std::vector<std::string>> PgStore::Next(const std::string& hash) {
  auto r = Exec("SELECT hash FROM seals WHERE prev = $1 ORDER BY seq", Params().Add(hash), "read versions");
  if (!r) return base::Fail(r.error());
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(r->Text(i, 0));
  return out;
}

// `except` keeps a seal from being found as its own match. Of several others, the one that arrived
// first is returned.
base::Result<std::optional<SealRow>> PgStore::SameChunks(const std::string& chunkRoot, const std::string& except) {
  auto r = Exec(std::string("SELECT ") + kSealColumns +
                    " FROM seals WHERE chunk_root = $1 AND hash != $2 ORDER BY seq LIMIT 1",
                Params().Add(chunkRoot).Add(except), "read seal");
  if (!r) return base::Fail(r.error());
  if (r->size() == 0) return std::optional<SealRow>();
  return std::optional<SealRow>(ReadSeal(*r, 0));
}

// The whole result is held in memory, by libpq and again in the vector, so the cost of a call
// grows with the number of matching seals.
base::Result<std::vector<VfpRow>> PgStore::Vfps() {
  auto r = Exec("SELECT hash, vfp, kind, received_at FROM seals WHERE vfp != '' ORDER BY seq", {},
                "read fingerprints");
  if (!r) return base::Fail(r.error());
  std::vector<VfpRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back({r->Text(i, 0), r->Text(i, 1), static_cast<int>(r->Int(i, 2)), r->Int(i, 3)});
  return out;
}

base::Result<std::optional<DeviceRow>> PgStore::Device(const std::string& id) {
  auto r = Exec("SELECT device_id, public_key, name, domain, verified, verified_at, claim_ts FROM devices "
                "WHERE device_id = $1",
                Params().Add(id), "read device");
  if (!r) return base::Fail(r.error());
  if (r->size() == 0) return std::optional<DeviceRow>();
  // The indexes follow the column list written out in the query above, so the two have to change
  // together.
  DeviceRow d;
  d.DeviceID = r->Text(0, 0);
  d.PublicKey = r->Text(0, 1);
  d.Name = r->Text(0, 2);
  d.Domain = r->Text(0, 3);
  d.Verified = r->Int(0, 4) != 0;
  d.VerifiedAt = r->Int(0, 5);
  d.ClaimTs = r->Int(0, 6);
  return std::optional<DeviceRow>(std::move(d));
}

// An older claim is no error: with claim_ts 200 stored, a write with 150 changes nothing and still
// returns success, while 200 or 201 replaces the row. The comparison is part of the statement, so
// no other write can slip in between.
base::Status PgStore::PutDevice(const DeviceRow& d) {
  // The newest claim wins, whichever process writes last.
  auto r = Exec(
      "INSERT INTO devices (device_id, public_key, name, domain, verified, verified_at, claim_ts) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (device_id) DO UPDATE SET public_key = EXCLUDED.public_key, "
      "name = EXCLUDED.name, domain = EXCLUDED.domain, verified = EXCLUDED.verified, "
      "verified_at = EXCLUDED.verified_at, claim_ts = EXCLUDED.claim_ts WHERE devices.claim_ts <= EXCLUDED.claim_ts",
      Params().Add(d.DeviceID).Add(d.PublicKey).Add(d.Name).Add(d.Domain).Add(int64_t{d.Verified ? 1 : 0})
          .Add(d.VerifiedAt).Add(d.ClaimTs),
      "write device");
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<int64_t> PgStore::SealsOf(const std::string& deviceId) {
  auto r = Exec("SELECT COUNT(*) FROM seals WHERE device_id = $1", Params().Add(deviceId), "count seals");
  if (!r) return base::Fail(r.error());
  // COUNT without GROUP BY gives exactly one row, so row 0 can be read without a check.
  return r->Int(0, 0);
}

// One statement, so the five figures come from the same snapshot and fit together. They fill
// Counts by position, so the order of the subqueries matters.
base::Result<Counts> PgStore::Count() {
  auto r = Exec("SELECT (SELECT COUNT(*) FROM seals), (SELECT COUNT(*) FROM seals WHERE batch_id = 0), "
                "(SELECT COUNT(*) FROM batches), (SELECT COUNT(*) FROM batches WHERE anchored_at != 0), "
                "(SELECT COUNT(*) FROM devices)",
                {}, "count");
  if (!r) return base::Fail(r.error());
  return Counts{r->Int(0, 0), r->Int(0, 1), r->Int(0, 2), r->Int(0, 3), r->Int(0, 4)};
}

// Counts the device's admitted requests in a sliding window of 60'000, in the unit of now. With
// now 100000, entries up to 40000 are deleted. If two are left and limit is 3, the request is let
// in as the third, and another at the same moment is refused.
base::Result<bool> PgStore::TakeRate(const std::string& deviceId, int64_t now, int limit) {
  bool allowed = false;
  // The lock taken first lasts until the transaction ends, so one request is counted and recorded
  // before the next of its device is counted. Without it two requests could both see 2 of 3 and
  // both get in. PostgreSQL keeps single-key locks like this one apart from the two-key locks used
  // above.
  auto st = Transaction([&]() -> base::Status {
    // Requests of one device through different processes count one after
    // the other.
    if (auto r = Exec("SELECT pg_advisory_xact_lock(hashtext($1))", Params().Add(deviceId), "rate"); !r)
      return base::Fail(r.error());
    if (auto r = Exec("DELETE FROM submissions WHERE device_id = $1 AND at <= $2",
                      Params().Add(deviceId).Add(now - 60'000), "rate");
        !r)
      return base::Fail(r.error());
    auto n = Exec("SELECT COUNT(*) FROM submissions WHERE device_id = $1", Params().Add(deviceId), "rate");
    if (!n) return base::Fail(n.error());
    allowed = n->Int(0, 0) < limit;
    // A refused request is not recorded, so repeated attempts do not prolong the refusal.
    // Returning success still commits the deletions.
    if (!allowed) return {};
    if (auto r = Exec("INSERT INTO submissions (device_id, at) VALUES ($1, $2)", Params().Add(deviceId).Add(now),
                      "rate");
        !r)
      return base::Fail(r.error());
    return {};
  });
  // allowed may already be true when the insert or the commit fails, so the status decides first.
  if (!st) return base::Fail(st.error());
  return allowed;
}

}  // namespace

// The caller gets either a store whose schema is up to date or an error. The connection that Init
// used stays in the pool for the first call.
base::Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& url) {
  auto s = std::make_unique<PgStore>(url);
  if (auto st = s->Init(); !st) return base::Fail(st.error());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace verimo::sealserver
