#include "store/store.h"

#include "base/posix_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/text.h"
#include "store/chunk_index.h"
#include "store/index_reader.h"
#include "store/key_file.h"
#include "store/name_fold.h"

namespace verimo::store {
namespace {

// The database's layout. A database of a newer version is refused rather
// than misread; an older one would be brought up to date here, step by step.
constexpr int64_t kSchemaVersion = 3;
// Proofs whose chunks the background fill indexes per transaction.
constexpr int64_t kChunkFillBatch = 200;
// The page cache of everyday work; an import of many proofs takes more for
// its duration.
constexpr const char* kCacheSize = "PRAGMA cache_size = -32768";
constexpr size_t kBulkImport = 2000;
// Up to this many matches a search sorts them itself; above it, walking the
// list's index in order costs less than reading every match's row.
constexpr size_t kSortedMatches = 4096;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;
-- One row per seal. The record itself is its JSON text; the columns beside
-- it are what the program looks records up and orders them by.
CREATE TABLE IF NOT EXISTS proofs(
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  status TEXT NOT NULL,
  grp INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  name_fold TEXT NOT NULL,
  rec TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS proofs_by_time ON proofs(created DESC, hash);
CREATE INDEX IF NOT EXISTS proofs_by_group ON proofs(grp, created DESC, hash);
CREATE INDEX IF NOT EXISTS proofs_by_status ON proofs(status, created DESC, hash);
CREATE INDEX IF NOT EXISTS proofs_by_name ON proofs(name_fold);
CREATE INDEX IF NOT EXISTS proofs_packages ON proofs(created DESC, hash) WHERE kind = 5;
-- The lower-cased name and label of each proof (rowid = proofs.id), for
-- substring search.
CREATE VIRTUAL TABLE IF NOT EXISTS proofs_text USING fts5(name, label, tokenize = 'trigram case_sensitive 1');
-- The lower-cased paths of a package's files, one per line (rowid =
-- proofs.id), so that a search for a file's name finds its package.
CREATE VIRTUAL TABLE IF NOT EXISTS members_text USING fts5(names, tokenize = 'trigram case_sensitive 1');
-- Proofs per status, kept by the triggers so that nobody counts.
CREATE TABLE IF NOT EXISTS counts(status TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS proofs_counted AFTER INSERT ON proofs BEGIN
  INSERT INTO counts(status, n) VALUES(new.status, 1) ON CONFLICT(status) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS proofs_uncounted AFTER DELETE ON proofs BEGIN
  UPDATE counts SET n = n - 1 WHERE status = old.status;
END;
CREATE TRIGGER IF NOT EXISTS proofs_recounted AFTER UPDATE OF status ON proofs
  WHEN old.status IS NOT new.status BEGIN
  UPDATE counts SET n = n - 1 WHERE status = old.status;
  INSERT INTO counts(status, n) VALUES(new.status, 1) ON CONFLICT(status) DO UPDATE SET n = n + 1;
END;
-- The send queue in insertion order (seq never reused).
CREATE TABLE IF NOT EXISTS queue(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  hash TEXT NOT NULL,
  item TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  next_try INTEGER NOT NULL,
  last_error TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS queue_by_hash ON queue(hash, seq);
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT, rec TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS watch_files(
  watch TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mod INTEGER NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY(watch, path)) WITHOUT ROWID;
)sql";

bool Exists(const std::string& path) { return platform::FileAt(path).has_value(); }

// The file's JSON, or a discarded value when it is missing or not JSON.
nlohmann::json ParseJson(std::string_view text) {
  if (!base::CheckJsonDepth(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json ReadJsonFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return nlohmann::json(nlohmann::json::value_t::discarded);
  return ParseJson(*text);
}

// One read transaction around a run of reads: the log's read lock is taken
// once instead of once per statement. Inside an open transaction it does
// nothing.
class ReadScope {
 public:
  explicit ReadScope(Db& db) : db_(db), own_(sqlite3_get_autocommit(db.raw()) != 0 && db.Exec("BEGIN")) {}
  ~ReadScope() {
    // A read transaction left open would hold back every later write.
    if (own_ && !db_.Exec("COMMIT")) (void)db_.Exec("ROLLBACK");
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  Db& db_;
  bool own_;
};

// The number of proofs per status, as the database keeps it.
std::map<std::string, int> CountsIn(Db& db) {
  std::map<std::string, int> out;
  auto q = db.Prepare("SELECT status, n FROM counts WHERE n > 0");
  while (q->Step() == SQLITE_ROW) out.emplace(std::string(q->Text(0)), static_cast<int>(q->Int(1)));
  return out;
}

// The list's filter groups.
// "test" is final but never anchored: a seal on the test network has a
// group of its own, so "anchored" counts only real anchorings.
enum Group : int { kAnchored = 0, kPending = 1, kErrors = 2, kOther = 3, kTest = 4 };

int GroupOf(std::string_view status) {
  if (status == "anchored") return kAnchored;
  if (status == "test") return kTest;
  if (status == "queued" || status == "sealed" || status == "submitted") return kPending;
  if (status == "failed") return kErrors;
  return kOther;
}

// -1 for "all".
int FilterGroup(std::string_view filter) {
  if (filter == "anchored") return kAnchored;
  if (filter == "pending") return kPending;
  if (filter == "errors") return kErrors;
  if (filter == "test") return kTest;
  return -1;
}

std::string ProofJson(const Proof& p) {
  base::JsonWriter w;
  p.WriteJson(w);
  return w.str();
}

Proof ProofOf(std::string_view rec) {
  // The reader of whole indexes reads a record as ReadProof does, without
  // building a document of it first.
  std::string one;
  one.reserve(rec.size() + 2);
  one.append(1, '[').append(rec).append(1, ']');
  std::vector<Proof> read = ParseIndex(one);
  return read.size() == 1 ? std::move(read[0]) : Proof{};
}

std::string EventJson(const Event& e) {
  base::JsonWriter w;
  e.WriteJson(w);
  return w.str();
}

std::string ItemJson(const wire::SubmitItem& item) {
  base::JsonWriter w;
  item.WriteJson(w);
  return w.str();
}

size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// Process-wide, so two stores never hand out the same stamp.
uint64_t NextProofsStamp() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

// One transaction scope. The outermost scope begins the transaction and
// commits it at its end; inner scopes (store calls inside Atomically) join
// it. The store's lock is held for the scope's life.
class Store::Tx {
 public:
  Tx(const Store& s, bool durable = false) : s_(const_cast<Store&>(s)), lk_(s.mu_) {
    if (s_.depth_++ > 0) {
      s_.want_durable_ |= durable;
      return;
    }
    s_.want_durable_ = durable;
    s_.tx_error_.reset();
    if (auto st = s_.db_.Exec("BEGIN IMMEDIATE"); !st) s_.tx_error_ = st.error();
  }
  ~Tx() { (void)End(); }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // False once anything in the transaction failed: the rest is skipped, and
  // the end rolls everything back.
  bool ok() const { return !s_.tx_error_; }
  void Check(base::Status st) {
    if (!st && !s_.tx_error_) s_.tx_error_ = st.error();
  }
  base::Status End() {
    if (ended_) return {};
    ended_ = true;
    if (--s_.depth_ > 0) return {};
    Db& db = s_.db_;
    base::Status st;
    if (s_.tx_error_) s_.pending_text_.clear();
    else s_.flushPendingText();
    if (s_.tx_error_) {
      st = std::unexpected(*s_.tx_error_);
    } else {
      st = db.Exec("COMMIT");
      // The commit is in the log (verimo.db-wal), which survives a crash of
      // the process; forcing the log to disk makes it survive a power cut
      // too, with every commit before it. (SQLite's own full sync cannot be
      // switched on inside a transaction, and whether one must be durable
      // is known only once something in it asks.)
      if (st && s_.want_durable_) st = s_.SyncLog();
    }
    if (!st) {
      (void)db.Exec("ROLLBACK");
      s_.Note(st);
    }
    s_.tx_error_.reset();
    if (s_.proofs_touched_) {
      s_.proofs_touched_ = false;
      s_.proofs_stamp_ = NextProofsStamp();
    }
    return st;
  }

 private:
  Store& s_;
  std::unique_lock<std::recursive_mutex> lk_;
  bool ended_ = false;
};

Store::Store(std::string dir, StoreOptions opt)
    : dir_(std::move(dir)),
      clock_(opt.clock ? std::move(opt.clock) : base::RealClock()),
      proofs_stamp_(NextProofsStamp()),
      settings_(DefaultSettings()) {}

Store::~Store() { Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, StoreOptions opt) {
  std::unique_ptr<Store> s(new Store(dir, std::move(opt)));
  for (const std::string& d : {s->dir_, s->ProofsDir(), s->ThumbsDir()})
    if (auto r = platform::MakeDirs(d, 0700); !r) return base::Fail(r.error());
  auto held = FolderLock::Take(s->dir_);
  if (!held) return base::Fail(held.error());
  s->folder_lock_ = std::move(*held);

  {
    std::lock_guard lk(s->settings_mu_);
    ReadSettings(ReadJsonFile(base::JoinPath({s->dir_, kSettingsFile})), s->settings_);
    if (s->settings_.Server.empty()) s->settings_.Server = DefaultSettings().Server;
    if (s->settings_.Mode.empty()) s->settings_.Mode = kModeEach;
    if (s->settings_.FirstRun == 0) {
      s->settings_.FirstRun = s->Now();
      (void)s->WriteSettings();
    }
  }

  const bool fresh = !Exists(s->DbPath());
  if (auto r = s->OpenDb(); !r) return base::Fail(r.error());
  bool unclean = false;
  {
    auto q = s->db_.Prepare("SELECT value FROM meta WHERE key = 'open'");
    unclean = q->Step() == SQLITE_ROW && q->Int(0) != 0;
  }
  bool imported = false;
  if (auto r = s->Import(imported); !r) return base::Fail(r.error());

  auto key = LoadOrCreateKey(base::JoinPath({s->dir_, kKeyFile}), s->Now());
  if (!key) return base::Fail(key.error());
  s->key_ = std::move(*key);

  // A database made now (a new folder, or one whose database was removed),
  // an import, or a process that ended without closing the store: proof
  // files may exist that the database lacks. After a clean close every
  // proof file has its record, so a folder of a million files is not
  // listed at every start.
  if (fresh || unclean || imported) s->Recover();

  {
    // Until Close says otherwise, the next open assumes a crash. A folder
    // that takes no write (full, read-only) still opens: it can be read,
    // and a change fails with the reason, as the change itself would.
    Tx tx(*s, true);
    tx.Check(s->db_.Prepare("INSERT INTO meta(key, value) VALUES('open', 1) ON CONFLICT(key) DO UPDATE SET value = 1")
                 ->Run());
  }
  s->failure_.reset();
  s->settings_failure_.reset();
  // Without the readers' connection (it could not be opened) every read
  // goes through the writer, as it would anyway inside a transaction.
  if (auto r = s->reader_.Open(s->DbPath(), false, true); r) {
    for (const char* sql : {kCacheSize, "PRAGMA temp_store = MEMORY"}) (void)s->reader_.Exec(sql);
  }
  bool fill = false;
  {
    auto q = s->db_.Prepare("SELECT 1 FROM meta WHERE key = 'chunk_fill'");
    fill = q->Step() == SQLITE_ROW;
  }
  if (fill) s->filler_ = std::jthread([st = s.get()](std::stop_token stop) { st->fillChunks(stop); });
  return s;
}

base::Status Store::OpenDb() {
  if (auto r = db_.Open(DbPath(), true); !r) return r;
  // WAL: readers (an export) never wait for the writer, and a commit is one
  // append. NORMAL: commits survive a crash of the process; the ones that
  // must survive a power cut ask for a full sync (Tx).
  // temp_store MEMORY: a statement's own undo log (every write inside a
  // longer transaction has one) and a sort's scratch space stay in memory
  // instead of going to a temporary file page by page.
  // wal_autocheckpoint 8192 pages (32 MiB): a job that stores its seals a
  // batch at a time copies the log into the database an eighth as often as
  // by default, each copy a synced write of the database file.
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", kCacheSize,
                          "PRAGMA temp_store = MEMORY", "PRAGMA foreign_keys = OFF",
                          "PRAGMA wal_autocheckpoint = 8192"})
    if (auto r = db_.Exec(sql); !r) return r;
  int64_t version = 0;
  {
    auto q = db_.Prepare("PRAGMA user_version");
    if (q->Step() == SQLITE_ROW) version = q->Int(0);
  }
  if (version > kSchemaVersion)
    return base::Fail("open " + DbPath() + ": made by a newer version of the program (schema " +
                      std::to_string(version) + ")");
  if (version == kSchemaVersion) return {};
  Tx tx(*this, true);
  tx.Check(db_.Exec(kSchema));
  tx.Check(db_.Exec(kChunkSchema));
  static_assert(kTest == 4 && kSchemaVersion == 3);
  if (version < 2) {
    // Databases of version 1 filed test-network seals with the anchored ones.
    tx.Check(db_.Exec("UPDATE proofs SET grp = 4 WHERE status = 'test'"));
    // ... and did not index the files inside packages.
    std::vector<std::pair<int64_t, std::string>> packages;
    {
      auto q = db_.Prepare("SELECT id, hash FROM proofs WHERE kind = 5");
      while (q->Step() == SQLITE_ROW) packages.emplace_back(q->Int(0), std::string(q->Text(1)));
    }
    for (const auto& [id, hash] : packages)
      if (tx.ok()) tx.Check(indexMembers(id, hash));
  }
  // Databases before version 3 had no chunk index: the proofs they hold get
  // theirs from their proof files in the background.
  if (tx.ok()) tx.Check(markChunkFill());
  tx.Check(db_.Exec("PRAGMA user_version = 3"));
  return tx.End();
}

base::Status Store::markChunkFill() {
  auto q = db_.Prepare(
      "INSERT INTO meta(key, value) SELECT 'chunk_fill', m FROM (SELECT max(id) AS m FROM proofs WHERE kind = 2) "
      "WHERE m IS NOT NULL "
      "ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value)");
  return q->Run();
}

void Store::fillChunks(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::pair<int64_t, std::string>> rows;
    int64_t from = 0;
    {
      std::lock_guard lk(mu_);
      if (!db_.open()) return;
      auto m = db_.Prepare("SELECT value FROM meta WHERE key = 'chunk_fill'");
      if (m->Step() != SQLITE_ROW) return;
      from = m->Int(0);
      auto q = db_.Prepare("SELECT id, hash FROM proofs WHERE id <= ?1 AND kind = 2 ORDER BY id DESC LIMIT ?2");
      q->Bind(1, from).Bind(2, kChunkFillBatch);
      while (q->Step() == SQLITE_ROW) rows.emplace_back(q->Int(0), std::string(q->Text(1)));
    }
    // The proof files are read without holding the store.
    std::vector<std::pair<int64_t, std::vector<std::string>>> found;
    for (auto& [id, hash] : rows) {
      if (stop.stop_requested()) return;
      auto pf = LoadProofFile(hash);
      if (pf && pf->File.Chunks.size() > 1) found.emplace_back(id, std::move(pf->File.Chunks));
    }
    Tx tx(*this);
    for (const auto& [id, chunks] : found)
      if (tx.ok()) tx.Check(IndexChunks(db_, id, chunks));
    if (rows.empty()) {
      tx.Check(db_.Prepare("DELETE FROM meta WHERE key = 'chunk_fill'")->Run());
    } else {
      // Only what is still to do: a schema step or an import meanwhile may
      // have asked for more.
      auto up = db_.Prepare("UPDATE meta SET value = ?1 WHERE key = 'chunk_fill' AND value = ?2");
      up->Bind(1, rows.back().first - 1).Bind(2, from);
      tx.Check(up->Run());
    }
    if (!tx.End()) return;
  }
}

base::Status Store::Import(bool& imported) {
  const std::string index_path = base::JoinPath({dir_, kIndexFile});
  const std::string queue_path = base::JoinPath({dir_, kQueueFile});
  const std::string events_path = base::JoinPath({dir_, kActivityFile});
  const std::string wstate_path = base::JoinPath({dir_, kWatchStateFile});
  std::vector<std::string> present;
  for (const auto& p : {index_path, queue_path, events_path, wstate_path})
    if (Exists(p)) present.push_back(p);
  if (present.empty()) return {};

  // The JSON files merge into what the database holds (the database wins),
  // so importing again after a cut between the commit and the renames
  // changes nothing.
  bool damaged = false;
  std::vector<Proof> proofs;
  if (auto text = platform::ReadFile(index_path)) {
    bool valid = false;
    proofs = ParseIndex(*text, &valid);
    damaged = !valid && !base::TrimSpace(*text).empty();
  }
  {
    // A later duplicate replaces an earlier one.
    std::unordered_map<std::string, size_t> last;
    for (size_t i = 0; i < proofs.size(); ++i) last[proofs[i].Hash] = i;
    if (last.size() != proofs.size()) {
      std::vector<Proof> kept;
      for (size_t i = 0; i < proofs.size(); ++i)
        if (last[proofs[i].Hash] == i) kept.push_back(std::move(proofs[i]));
      proofs = std::move(kept);
    }
  }

  // In hash order the unique index on hash grows at its end instead of at
  // random pages.
  std::sort(proofs.begin(), proofs.end(), [](const Proof& a, const Proof& b) { return a.Hash < b.Hash; });

  // A big history is written once into the database file under a rollback
  // journal instead of into the log and then again by its checkpoint; the
  // journal keeps the import all or nothing all the same.
  const bool bulk = proofs.size() >= kBulkImport;
  if (bulk) (void)db_.Exec("PRAGMA journal_mode = DELETE");
  Tx tx(*this, true);
  // A big history goes in without its secondary indexes and counting
  // triggers: built once afterwards from sorted data, they cost a fraction
  // of being updated row by row. The schema (all IF NOT EXISTS) puts them
  // back, and the counts are taken once.
  if (bulk) {
    (void)db_.Exec("PRAGMA cache_size = -262144");
    for (const char* sql : {"DROP INDEX IF EXISTS proofs_by_time", "DROP INDEX IF EXISTS proofs_by_group",
                            "DROP INDEX IF EXISTS proofs_by_status", "DROP INDEX IF EXISTS proofs_by_name",
                            "DROP INDEX IF EXISTS proofs_packages", "DROP TRIGGER IF EXISTS proofs_counted",
                            "DROP TRIGGER IF EXISTS proofs_uncounted", "DROP TRIGGER IF EXISTS proofs_recounted"})
      tx.Check(db_.Exec(sql));
  }
  // Into an empty table (the usual upgrade) nothing can collide.
  bool empty = false;
  {
    auto q = db_.Prepare("SELECT NOT EXISTS (SELECT 1 FROM proofs)");
    empty = q->Step() == SQLITE_ROW && q->Int(0) != 0;
  }
  for (const auto& p : proofs) {
    if (!tx.ok()) break;
    if (p.Hash.empty() || (!empty && Row(p.Hash))) continue;
    Write(p, 0, nullptr);
  }
  proofs.clear();
  proofs.shrink_to_fit();
  if (bulk) {
    if (tx.ok()) tx.Check(db_.Exec(kSchema));
    if (tx.ok()) tx.Check(db_.Exec("DELETE FROM counts"));
    if (tx.ok())
      tx.Check(db_.Exec("INSERT INTO counts(status, n) SELECT status, count(*) FROM proofs GROUP BY status"));
  }

  nlohmann::json j = ReadJsonFile(queue_path);
  if (j.is_array())
    for (const auto& e : j) {
      auto q = ReadQueueItem(e);
      if (!q || !tx.ok()) continue;
      {
        auto has = db_.Prepare("SELECT 1 FROM queue WHERE hash = ?1");
        has->Bind(1, q->Item.Hash);
        if (has->Step() == SQLITE_ROW) continue;
      }
      auto ins = db_.Prepare(
          "INSERT INTO queue(hash, item, attempts, next_try, last_error) VALUES(?1, ?2, ?3, ?4, ?5)");
      ins->Bind(1, q->Item.Hash).Bind(2, ItemJson(q->Item)).Bind(3, q->Attempts).Bind(4, q->NextTry).Bind(5, q->LastError);
      tx.Check(ins->Run());
    }

  j = ReadJsonFile(events_path);
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_object() || !tx.ok()) continue;
      Event ev;
      ReadEvent(e, ev);
      auto ins = db_.Prepare("INSERT INTO events(rec) SELECT ?1 WHERE NOT EXISTS (SELECT 1 FROM events WHERE rec = ?1)");
      ins->Bind(1, EventJson(ev));
      tx.Check(ins->Run());
    }
  }

  for (const auto& [watch, files] : ReadWatchStates(ReadJsonFile(wstate_path)))
    for (const auto& [path, st] : files) {
      if (!tx.ok()) break;
      auto ins = db_.Prepare("INSERT OR IGNORE INTO watch_files(watch, path, size, mod, hash) VALUES(?1, ?2, ?3, ?4, ?5)");
      ins->Bind(1, watch).Bind(2, path).Bind(3, st.Size).Bind(4, st.Mod).Bind(5, st.Hash);
      tx.Check(ins->Run());
    }

  // Records from index.json come without their chunks.
  if (tx.ok()) tx.Check(markChunkFill());

  if (damaged) {
    Event e;
    e.T = Now();
    e.Kind = "error";
    e.Name = "index.json";
    e.Msg = "the proof index could not be read; the proofs were recovered from the proof files";
    AddEvent(std::move(e));
  } else if (tx.ok()) {
    auto trim = db_.Prepare("DELETE FROM events WHERE id <= (SELECT max(id) FROM events) - ?1");
    trim->Bind(1, static_cast<int64_t>(kMaxEvents));
    tx.Check(trim->Run());
  }
  auto ended = tx.End();
  if (bulk) {
    (void)db_.Exec(kCacheSize);
    if (auto r = db_.Exec("PRAGMA journal_mode = WAL"); !r && ended) ended = r;
  }
  if (!ended) return base::Fail("import: " + ended.error().text());

  for (const auto& p : present) (void)platform::Rename(p, p + kImportedSuffix);
  imported = true;
  return {};
}

void Store::Recover() {
  std::vector<std::string> lost, unqueued;
  std::lock_guard lk(mu_);
  if (auto names = platform::ListDir(ProofsDir())) {
    for (std::string_view n : *names) {
      if (n.size() != 64 + 7 || !n.ends_with(".verimo")) continue;
      std::string h(n.substr(0, 64));
      // Only the names this program writes: lower-case hex.
      if (!core::IsHashText(h, core::HexCase::kLower)) continue;
      auto q = db_.Prepare("SELECT 1 FROM proofs WHERE hash = ?1");
      q->Bind(1, h);
      if (q->Step() != SQLITE_ROW) lost.push_back(std::move(h));
    }
  }
  {
    auto q = db_.Prepare(
        "SELECT hash FROM proofs WHERE status = 'queued' AND NOT EXISTS (SELECT 1 FROM queue WHERE queue.hash = "
        "proofs.hash)");
    while (q->Step() == SQLITE_ROW) unqueued.emplace_back(q->Text(0));
  }
  if (lost.empty() && unqueued.empty()) return;
  std::sort(lost.begin(), lost.end());
  const std::string own = key_.DeviceID();
  const int64_t now = Now();

  Tx tx(*this, true);
  auto requeue = [&](const wire::SubmitItem& seal) {
    auto has = db_.Prepare("SELECT 1 FROM queue WHERE hash = ?1");
    has->Bind(1, seal.Hash);
    if (has->Step() == SQLITE_ROW) return;
    auto ins = db_.Prepare("INSERT INTO queue(hash, item, attempts, next_try, last_error) VALUES(?1, ?2, 0, 0, '')");
    ins->Bind(1, seal.Hash).Bind(2, ItemJson(seal));
    tx.Check(ins->Run());
  };
  for (const auto& h : lost) {
    auto pf = ReadProofFile(ProofPath(h));
    if (!pf || base::AsciiLower(pf->File.Hash) != h) continue;  // not a proof of this hash
    struct stat st {};
    int64_t mtime = ::stat(ProofPath(h).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) * 1000 : now;
    Proof p = ProofFromFile(*pf, own, mtime);
    p.Thumb = Exists(ThumbPath(h));
    p.Updated = now;
    if (p.Status == "queued") requeue(*pf->Seal);
    Write(p, 0, nullptr, &pf->File.Chunks);
  }
  for (const auto& h : unqueued) {
    auto row = Row(h);
    if (!row) continue;
    Proof p = row->second;
    auto pf = ReadProofFile(ProofPath(h));
    std::optional<wire::Bundle> bundle;
    if (pf) {
      std::string_view raw = base::TrimSpace(pf->Proof);
      if (!raw.empty() && raw != "null")
        if (auto b = wire::ParseBundle(raw)) bundle = std::move(*b);
    }
    if (bundle) {
      ApplyBundleToProof(p, *bundle, own, false);
    } else if (pf && pf->Seal && pf->Seal->Hash == h) {
      requeue(*pf->Seal);
      continue;
    } else {
      // Nothing left to send: failed, so that retrying signs it anew.
      p.Status = "failed";
      p.Error = "local";
      p.ErrorMsg = "the queued seal was lost";
    }
    p.Updated = now;
    Write(p, row->first, &row->second);
  }
}

void Store::Close() {
  std::lock_guard lk(close_mu_);
  if (closed_) return;
  closed_ = true;
  if (filler_.joinable()) {
    filler_.request_stop();
    filler_.join();
  }
  if (!db_.open()) {
    folder_lock_.Release();
    return;
  }
  {
    Tx tx(*this, true);
    tx.Check(db_.Prepare("UPDATE meta SET value = 0 WHERE key = 'open'")->Run());
  }
  {
    std::lock_guard rl(read_mu_);
    reader_.Close();
  }
  std::lock_guard dl(mu_);
  db_.Close();
  folder_lock_.Release();
}

base::Status Store::SyncLog() {
  const std::string wal = DbPath() + "-wal";
  // Windows flushes only a file opened for writing.
  int fd = ::open(wal.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // No log: the commit went straight into the database file.
    if (errno == ENOENT) return {};
    return base::Fail("sync " + wal + ": " + std::strerror(errno));
  }
  int rc = base::SyncData(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail("sync " + wal + ": " + std::strerror(err));
  return {};
}

void Store::Note(base::Status st) {
  if (!st && !failure_) failure_ = st.error();
}

base::Status Store::Flush() {
  std::optional<base::Error> settings_failure;
  {
    std::lock_guard lk(settings_mu_);
    if (settings_unsaved_) (void)WriteSettings();
    settings_failure.swap(settings_failure_);
  }
  std::lock_guard lk(mu_);
  std::optional<base::Error> failure;
  failure.swap(failure_);
  if (settings_failure) return std::unexpected(std::move(*settings_failure));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

base::Status Store::Atomically(const std::function<void()>& fn, bool durable) {
  Tx tx(*this, durable);
  fn();
  return tx.End();
}

// ---- Settings

base::Status Store::WriteSettings() {
  base::JsonWriter w({.indent = 2});
  settings_.WriteJson(w);
  auto st = platform::WriteFileAtomic(base::JoinPath({dir_, kSettingsFile}), w.Line(), platform::Durability::kSynced);
  settings_unsaved_ = !st;
  if (!st && !settings_failure_) settings_failure_ = st.error();
  return st;
}

store::Settings Store::Settings() const {
  std::lock_guard lk(settings_mu_);
  return settings_;
}

store::Settings Store::UpdateSettings(const std::function<void(store::Settings&)>& change) {
  std::lock_guard lk(settings_mu_);
  change(settings_);
  (void)WriteSettings();
  return settings_;
}

// ---- Paths

std::string Store::ProofsDir() const { return dir_ + "/proofs"; }
std::string Store::ThumbsDir() const { return dir_ + "/thumbs"; }
std::string Store::LogPath() const { return dir_ + "/verimo.log"; }
std::string Store::DbPath() const { return dir_ + "/" + kDbFile; }
std::string Store::ProofPath(std::string_view hash) const {
  return ProofsDir() + "/" + std::string(hash) + ".verimo";
}
std::string Store::ThumbPath(std::string_view hash) const { return ThumbsDir() + "/" + std::string(hash) + ".jpg"; }

// ---- Proof index

std::optional<std::pair<int64_t, Proof>> Store::Row(std::string_view hash) const {
  auto q = db_.Prepare("SELECT id, rec FROM proofs WHERE hash = ?1");
  q->Bind(1, hash);
  if (q->Step() != SQLITE_ROW) return std::nullopt;
  return std::make_pair(q->Int(0), ProofOf(q->Text(1)));
}

base::Status Store::indexMembers(int64_t id, std::string_view hash) {
  auto pf = LoadProofFile(hash);
  // Without its proof file (or manifest) a package is found by its own name.
  if (!pf || !pf->File.Manifest) return {};
  std::string names;
  for (const auto& f : pf->File.Manifest->Files) {
    if (!names.empty()) names += '\n';
    names += core::LowerText(f.P);
  }
  auto ins = db_.Prepare("INSERT OR REPLACE INTO members_text(rowid, names) VALUES(?1, ?2)");
  ins->Bind(1, id).Bind(2, names);
  return ins->Run();
}

bool Store::Write(const Proof& p, int64_t id, const Proof* old, const std::vector<std::string>* chunks) {
  Tx tx(*this);
  if (!tx.ok()) return true;
  proofs_touched_ = true;
  if (id == 0) {
    auto ins = db_.Prepare(
        "INSERT INTO proofs(hash, created, updated, status, grp, kind, name_fold, rec) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(hash) DO NOTHING");
    ins->Bind(1, p.Hash).Bind(2, p.Created).Bind(3, p.Updated).Bind(4, p.Status).Bind(5, GroupOf(p.Status));
    ins->Bind(6, p.Kind).Bind(7, FoldText(p.Name)).Bind(8, ProofJson(p));
    tx.Check(ins->Run());
    if (!tx.ok()) return true;
    if (db_.Changes() == 0) return false;
    const int64_t row = db_.LastRowId();
    pending_text_.push_back({row, core::LowerText(p.Name), core::LowerText(p.Label)});
    // A package's proof file is written before its record.
    if (tx.ok() && p.Kind == 5) tx.Check(indexMembers(row, p.Hash));
    if (tx.ok() && chunks) tx.Check(IndexChunks(db_, row, *chunks));
    return true;
  }
  // SQLite changes every index over a column the statement sets, changed
  // or not: a bundle (a new status, the rest as it was) sets only what it
  // changes, and leaves the indexes by time, name and kind alone.
  if (old && old->Created == p.Created && old->Kind == p.Kind && old->Name == p.Name) {
    if (old->Status == p.Status) {
      auto up = db_.Prepare("UPDATE proofs SET updated = ?2, rec = ?3 WHERE id = ?1");
      up->Bind(1, id).Bind(2, p.Updated).Bind(3, ProofJson(p));
      tx.Check(up->Run());
    } else {
      auto up = db_.Prepare("UPDATE proofs SET updated = ?2, status = ?3, grp = ?4, rec = ?5 WHERE id = ?1");
      up->Bind(1, id).Bind(2, p.Updated).Bind(3, p.Status).Bind(4, GroupOf(p.Status)).Bind(5, ProofJson(p));
      tx.Check(up->Run());
    }
  } else {
    auto up = db_.Prepare(
        "UPDATE proofs SET created = ?2, updated = ?3, status = ?4, grp = ?5, kind = ?6, name_fold = ?7, rec = ?8 "
        "WHERE id = ?1");
    up->Bind(1, id).Bind(2, p.Created).Bind(3, p.Updated).Bind(4, p.Status).Bind(5, GroupOf(p.Status));
    up->Bind(6, p.Kind).Bind(7, FoldText(p.Name)).Bind(8, ProofJson(p));
    tx.Check(up->Run());
  }
  if (!tx.ok() || (old && old->Name == p.Name && old->Label == p.Label)) return true;
  for (auto it = pending_text_.rbegin(); it != pending_text_.rend(); ++it)
    if (it->row == id) {
      it->name = core::LowerText(p.Name);
      it->label = core::LowerText(p.Label);
      return true;
    }
  auto text = db_.Prepare("UPDATE proofs_text SET name = ?2, label = ?3 WHERE rowid = ?1");
  text->Bind(1, id).Bind(2, core::LowerText(p.Name)).Bind(3, core::LowerText(p.Label));
  tx.Check(text->Run());
  return true;
}

void Store::flushPendingText() {
  if (pending_text_.empty()) return;
  auto text = db_.Prepare("INSERT INTO proofs_text(rowid, name, label) VALUES(?1, ?2, ?3)");
  for (const auto& t : pending_text_) {
    text->Reset();
    text->Bind(1, t.row).Bind(2, t.name).Bind(3, t.label);
    if (auto st = text->Run(); !st) {
      if (!tx_error_) tx_error_ = st.error();
      break;
    }
  }
  pending_text_.clear();
}

void Store::PutProof(Proof p, const std::vector<std::string>& chunks) {
  Tx tx(*this);
  const int64_t now = Now();
  if (p.Created == 0) p.Created = now;
  p.Updated = now;
  // Most proofs put are new: the insert itself finds the one that is not.
  if (Write(p, 0, nullptr, &chunks)) return;
  if (auto row = Row(p.Hash)) Write(p, row->first, &row->second, &chunks);
}


std::optional<Proof> Store::UpdateProof(std::string_view hash, const std::function<void(Proof&)>& change) {
  Tx tx(*this);
  auto row = Row(hash);
  if (!row) return std::nullopt;
  Proof p = row->second;
  change(p);
  p.Updated = Now();
  Write(p, row->first, &row->second);
  return p;
}

std::vector<std::optional<Proof>> Store::UpdateProofs(const std::vector<std::string>& hashes,
                                                      const std::function<void(size_t, Proof&)>& change) {
  std::vector<std::optional<Proof>> out(hashes.size());
  Tx tx(*this);
  const int64_t now = Now();
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto row = Row(hashes[i]);
    if (!row) continue;
    Proof p = row->second;
    change(i, p);
    p.Updated = now;
    Write(p, row->first, &row->second);
    out[i] = std::move(p);
  }
  return out;
}

template <class F>
auto Store::Read(F&& fn) const {
  // The writer's connection when it is free: its page cache stays warm,
  // while the readers' cache starts empty after each commit of the writer.
  // When a transaction holds it, the readers' connection, without waiting.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    std::lock_guard rl(read_mu_);
    if (reader_.open()) {
      ReadScope read(reader_);
      return fn(reader_);
    }
  }
  if (!lk.owns_lock()) lk.lock();
  ReadScope read(db_);
  return fn(db_);
}

std::vector<ChunkMatch> Store::SharingChunks(const std::vector<std::string>& chunks, size_t limit) const {
  return Read([&](Db& db) {
    std::vector<std::pair<int64_t, int>> ranked;
    for (const auto& [id, n] : SharedChunks(db, chunks)) ranked.emplace_back(id, n);
    // Most shared first; among equals the newest seal.
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first > b.first; });
    std::vector<ChunkMatch> out;
    auto q = db.Prepare("SELECT rec FROM proofs WHERE id = ?1");
    for (const auto& [id, n] : ranked) {
      if (out.size() >= limit) break;
      q->Reset();
      q->Bind(1, id);
      if (q->Step() == SQLITE_ROW) out.push_back({ProofOf(q->Text(0)), n});
    }
    return out;
  });
}

std::optional<Proof> Store::GetProof(std::string_view hash) const {
  std::lock_guard lk(mu_);
  auto row = Row(hash);
  if (!row) return std::nullopt;
  return std::move(row->second);
}

std::vector<Proof> Store::GetProofs(const std::vector<std::string>& hashes) const {
  std::lock_guard lk(mu_);
  ReadScope read(db_);
  std::vector<Proof> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes)
    if (auto row = Row(h)) out.push_back(std::move(row->second));
  return out;
}

std::vector<std::string> Store::GetRecords(const std::vector<std::string>& hashes) const {
  return Read([&](Db& db) {
    std::vector<std::string> out;
    out.reserve(hashes.size());
    auto q = db.Prepare("SELECT rec FROM proofs WHERE hash = ?1");
    for (const auto& h : hashes) {
      q->Reset();
      q->Bind(1, h);
      if (q->Step() == SQLITE_ROW) out.emplace_back(q->Text(0));
    }
    return out;
  });
}

std::vector<std::string> Store::Statuses(const std::vector<std::string>& hashes) const {
  return Read([&](Db& db) {
    std::vector<std::string> out(hashes.size());
    auto q = db.Prepare("SELECT status FROM proofs WHERE hash = ?1");
    for (size_t i = 0; i < hashes.size(); ++i) {
      q->Reset();
      q->Bind(1, hashes[i]);
      if (q->Step() == SQLITE_ROW) out[i] = q->Text(0);
    }
    return out;
  });
}

std::map<std::string, int> Store::StatusCounts(const std::vector<std::string>& hashes) const {
  return Read([&](Db& db) {
    std::map<std::string, int> out;
    auto q = db.Prepare("SELECT status FROM proofs WHERE hash = ?1");
    for (const auto& h : hashes) {
      q->Reset();
      q->Bind(1, h);
      if (q->Step() == SQLITE_ROW) ++out[std::string(q->Text(0))];
    }
    return out;
  });
}

size_t Store::FirstInStatus(const std::vector<std::string>& hashes, size_t from, std::string_view status) const {
  return Read([&](Db& db) {
    auto q = db.Prepare("SELECT status FROM proofs WHERE hash = ?1");
    for (size_t i = from; i < hashes.size(); ++i) {
      q->Reset();
      q->Bind(1, hashes[i]);
      if (q->Step() == SQLITE_ROW && q->Text(0) == status) return i;
    }
    return hashes.size();
  });
}

std::vector<Proof> Store::Proofs() const {
  std::lock_guard lk(mu_);
  std::vector<Proof> out;
  auto q = db_.Prepare("SELECT rec FROM proofs ORDER BY created DESC, hash");
  while (q->Step() == SQLITE_ROW) out.push_back(ProofOf(q->Text(0)));
  return out;
}

base::Status Store::ForEachProof(const std::function<bool(const Proof&)>& fn) const {
  // A connection of its own: its read transaction sees one state of the
  // database from start to end while the program goes on changing it.
  Db reader;
  if (auto r = reader.Open(DbPath(), false, true); !r) return r;
  if (auto r = reader.Exec("BEGIN"); !r) return r;
  auto q = reader.Prepare("SELECT rec FROM proofs ORDER BY created, hash");
  int rc;
  while ((rc = q->Step()) == SQLITE_ROW)
    if (!fn(ProofOf(q->Text(0)))) break;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(reader.LastError("read proofs"));
  return {};
}

std::vector<Proof> ProofPage::Proofs() const {
  std::vector<Proof> out;
  out.reserve(Records.size());
  for (const auto& r : Records) out.push_back(ProofOf(r));
  return out;
}

ProofPage Store::ListProofs(std::string_view query, std::string_view filter, size_t offset, size_t limit) const {
  const std::string q = core::LowerText(base::TrimSpace(query));
  const int group = FilterGroup(filter);
  const auto lim = static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX));
  const auto off = static_cast<int64_t>(std::min<size_t>(offset, INT64_MAX));
  ProofPage page;
  if (q.empty()) {
    return Read([&](Db& db) {
      for (const auto& [status, n] : CountsIn(db))
        if (group < 0 || GroupOf(status) == group) page.Total += static_cast<size_t>(n);
      if (off >= static_cast<int64_t>(page.Total) || lim == 0) return std::move(page);
      auto take = [&](StmtUse s) {
        s->Bind(1, lim).Bind(2, off);
        if (group >= 0) s->Bind(3, group);
        while (s->Step() == SQLITE_ROW) page.Records.emplace_back(s->Text(0));
      };
      if (group < 0)
        take(db.Prepare("SELECT rec FROM proofs ORDER BY created DESC, hash LIMIT ?1 OFFSET ?2"));
      else
        take(db.Prepare("SELECT rec FROM proofs WHERE grp = ?3 ORDER BY created DESC, hash LIMIT ?1 OFFSET ?2"));
      return std::move(page);
    });
  }

  // A query that could begin a hash also finds the records whose hash it
  // begins.
  const bool hex = q.size() <= 64 && core::IsHexText(q, q.size(), core::HexCase::kLower);
  const std::string lo = q, hi = q + "g";
  // The trigram index finds substrings of three characters and more;
  // shorter ones are looked for in every name and label.
  const bool indexed = CodePoints(q) >= 3;
  std::string phrase = "\"";
  for (char c : q) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  phrase += '"';

  return Read([&](Db& db) {
    // The thread's own open transaction: its new rows are found too.
    if (&db == &db_) const_cast<Store*>(this)->flushPendingText();
    // Every match's id, from the name and label index, the package members'
    // index and the hash range: reading ids only, never the records.
    std::vector<int64_t> ids;
    auto collect = [&](const char* sql, const std::string& a, const std::string& b = {}) {
      auto s = db.Prepare(sql);
      s->Bind(1, a);
      if (!b.empty()) s->Bind(2, b);
      while (s->Step() == SQLITE_ROW) ids.push_back(s->Int(0));
    };
    if (indexed) {
      collect("SELECT rowid FROM proofs_text WHERE proofs_text MATCH ?1", phrase);
      collect("SELECT rowid FROM members_text WHERE members_text MATCH ?1", phrase);
    } else {
      collect("SELECT rowid FROM proofs_text WHERE instr(name, ?1) > 0 OR instr(label, ?1) > 0", q);
      collect("SELECT rowid FROM members_text WHERE instr(names, ?1) > 0", q);
    }
    if (hex) collect("SELECT id FROM proofs WHERE hash >= ?1 AND hash < ?2", lo, hi);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::vector<int64_t> rows;  // the page's ids in the list's order
    if (ids.size() <= kSortedMatches) {
      // Few matches: each one's place in the list, sorted here.
      struct Hit {
        int64_t created;
        std::string hash;
        int64_t id;
      };
      std::vector<Hit> hits;
      auto at = db.Prepare("SELECT created, hash, grp FROM proofs WHERE id = ?1");
      for (int64_t id : ids) {
        at->Reset();
        at->Bind(1, id);
        if (at->Step() == SQLITE_ROW && (group < 0 || at->Int(2) == group))
          hits.push_back({at->Int(0), std::string(at->Text(1)), id});
      }
      std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
        return x.created != y.created ? x.created > y.created : x.hash < y.hash;
      });
      page.Total = hits.size();
      for (size_t i = static_cast<size_t>(off); i < hits.size() && rows.size() < static_cast<size_t>(lim); ++i)
        rows.push_back(hits[i].id);
    } else {
      // Many matches: the list's own index, walked from its top, meets them
      // in order, so sorting them all is never needed. Without a filter the
      // walk stops at the page's end; with one it goes through the group to
      // count the matches in it.
      auto walk = group < 0 ? db.Prepare("SELECT id FROM proofs ORDER BY created DESC, hash")
                            : db.Prepare("SELECT id FROM proofs WHERE grp = ?1 ORDER BY created DESC, hash");
      if (group >= 0) walk->Bind(1, group);
      int64_t seen = 0;
      while (walk->Step() == SQLITE_ROW) {
        if (!std::binary_search(ids.begin(), ids.end(), walk->Int(0))) continue;
        if (seen >= off && seen - off < lim) rows.push_back(walk->Int(0));
        ++seen;
        if (group < 0 && seen >= off && seen - off >= lim) break;
      }
      page.Total = group < 0 ? ids.size() : static_cast<size_t>(seen);
    }
    auto rec = db.Prepare("SELECT rec FROM proofs WHERE id = ?1");
    for (int64_t id : rows) {
      rec->Reset();
      rec->Bind(1, id);
      if (rec->Step() == SQLITE_ROW) page.Records.emplace_back(rec->Text(0));
    }
    return std::move(page);
  });
}

std::map<std::string, int> Store::ProofCounts() const {
  return Read([](Db& db) { return CountsIn(db); });
}

std::vector<Awaiting> Store::AwaitingAnchor(size_t limit, const Awaiting* after) const {
  std::lock_guard lk(mu_);
  ReadScope read(db_);
  // One range of the status index per status, each cut at `limit`, then
  // merged: the cost follows `limit`, not how many proofs wait.
  auto q = db_.Prepare(
      "SELECT hash, status, updated, created FROM proofs WHERE status = ?1 "
      "AND (?2 IS NULL OR created < ?2 OR (created = ?2 AND hash > ?3)) ORDER BY created DESC, hash LIMIT ?4");
  std::vector<Awaiting> out;
  for (const char* status : {"sealed", "submitted"}) {
    q->Reset();
    q->Bind(1, status).Bind(4, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    if (after) q->Bind(2, after->Created).Bind(3, after->Hash);
    else q->BindNull(2).BindNull(3);
    while (q->Step() == SQLITE_ROW)
      out.push_back({std::string(q->Text(0)), std::string(q->Text(1)), q->Int(2), q->Int(3)});
  }
  std::sort(out.begin(), out.end(), [](const Awaiting& x, const Awaiting& y) {
    return x.Created != y.Created ? x.Created > y.Created : x.Hash < y.Hash;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

bool Store::AwaitsAnchorSince(int64_t since) const {
  std::lock_guard lk(mu_);
  auto q = db_.Prepare("SELECT 1 FROM proofs WHERE status IN ('sealed', 'submitted') AND created >= ?1 LIMIT 1");
  q->Bind(1, since);
  return q->Step() == SQLITE_ROW;
}

std::vector<Proof> Store::Packages() const {
  std::lock_guard lk(mu_);
  std::vector<Proof> out;
  auto q = db_.Prepare("SELECT rec FROM proofs WHERE kind = 5 AND status != 'failed' ORDER BY created DESC, hash");
  while (q->Step() == SQLITE_ROW) out.push_back(ProofOf(q->Text(0)));
  return out;
}

std::vector<Proof> Store::FindByName(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<Proof> out;
  auto q = db_.Prepare("SELECT rec FROM proofs WHERE name_fold = ?1 AND kind != 5 ORDER BY created DESC, hash");
  q->Bind(1, FoldText(name));
  while (q->Step() == SQLITE_ROW) out.push_back(ProofOf(q->Text(0)));
  return out;
}

base::Status Store::WriteProofFile(const ProofFile& f) const {
  if (!core::IsHashText(f.File.Hash, core::HexCase::kEither)) return base::Fail("bad hash");
  // No forced write for each file: a replacement leaves the old file or the
  // new one, and the sealer flushes a batch of new files at once
  // (FlushProofFiles) before their records are committed.
  return platform::WriteFileAtomic(ProofPath(f.File.Hash), EncodeProofFile(f), platform::Durability::kRenameOnly);
}

base::Status Store::FlushProofFiles() const { return platform::FlushFileSystem(ProofsDir()); }

base::Result<ProofFile> Store::LoadProofFile(std::string_view hash) const {
  if (!core::IsHashText(hash, core::HexCase::kEither)) return base::Fail("bad hash");
  return ReadProofFile(ProofPath(hash));
}

// ---- Send queue

base::Status Store::Enqueue(const std::vector<wire::SubmitItem>& items) {
  if (items.empty()) return {};
  Tx tx(*this, true);
  for (const auto& it : items) {
    if (!tx.ok()) break;
    auto ins = db_.Prepare("INSERT INTO queue(hash, item, attempts, next_try, last_error) VALUES(?1, ?2, 0, 0, '')");
    ins->Bind(1, it.Hash).Bind(2, ItemJson(it));
    tx.Check(ins->Run());
  }
  return tx.End();
}

std::vector<QueueItem> Store::DueQueue(size_t limit) const {
  std::lock_guard lk(mu_);
  std::vector<QueueItem> out;
  auto q = db_.Prepare(
      "SELECT item, attempts, next_try, last_error FROM queue WHERE next_try <= ?1 ORDER BY seq LIMIT ?2");
  q->Bind(1, Now()).Bind(2, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  while (q->Step() == SQLITE_ROW) {
    auto item = wire::SubmitItemFromJson(ParseJson(q->Text(0)));
    if (!item) continue;
    QueueItem qi;
    qi.Item = std::move(*item);
    qi.Attempts = static_cast<int>(q->Int(1));
    qi.NextTry = q->Int(2);
    qi.LastError = std::string(q->Text(3));
    out.push_back(std::move(qi));
  }
  return out;
}

size_t Store::QueueLen() const {
  std::lock_guard lk(mu_);
  auto q = db_.Prepare("SELECT count(*) FROM queue");
  return q->Step() == SQLITE_ROW ? static_cast<size_t>(q->Int(0)) : 0;
}

void Store::QueueRemove(std::string_view hash) { QueueRemoveMany({std::string(hash)}); }

void Store::QueueRemoveMany(const std::vector<std::string>& hashes) {
  Tx tx(*this);
  for (const auto& h : hashes) {
    if (!tx.ok()) break;
    auto del = db_.Prepare("DELETE FROM queue WHERE seq = (SELECT min(seq) FROM queue WHERE hash = ?1)");
    del->Bind(1, h);
    tx.Check(del->Run());
  }
}

void Store::QueueRetryLater(std::string_view hash, std::string_view code) {
  Tx tx(*this);
  if (!tx.ok()) return;
  int64_t seq = 0, attempts = 0;
  {
    auto q = db_.Prepare("SELECT seq, attempts FROM queue WHERE hash = ?1 ORDER BY seq LIMIT 1");
    q->Bind(1, hash);
    if (q->Step() != SQLITE_ROW) return;
    seq = q->Int(0);
    attempts = q->Int(1) + 1;
  }
  auto up = db_.Prepare("UPDATE queue SET attempts = ?2, next_try = ?3, last_error = ?4 WHERE seq = ?1");
  up->Bind(1, seq).Bind(2, attempts).Bind(3, Now() + RetryDelayMs(static_cast<int>(attempts))).Bind(4, code);
  tx.Check(up->Run());
}

void Store::QueueReplace(const wire::SubmitItem& item) {
  Tx tx(*this);
  if (!tx.ok()) return;
  auto up = db_.Prepare("UPDATE queue SET item = ?2, next_try = 0 WHERE hash = ?1");
  up->Bind(1, item.Hash).Bind(2, ItemJson(item));
  tx.Check(up->Run());
}

void Store::QueueKick() {
  Tx tx(*this);
  if (!tx.ok()) return;
  tx.Check(db_.Prepare("UPDATE queue SET next_try = 0 WHERE next_try != 0")->Run());
}

// ---- Activity log

void Store::AddEvent(Event e) {
  std::vector<Event> one;
  one.push_back(std::move(e));
  AddEvents(std::move(one));
}

void Store::AddEvents(std::vector<Event> events) {
  if (events.empty()) return;
  Tx tx(*this);
  const int64_t now = Now();
  for (auto& e : events) {
    if (!tx.ok()) return;
    if (e.T == 0) e.T = now;
    auto ins = db_.Prepare("INSERT INTO events(rec) VALUES(?1)");
    ins->Bind(1, EventJson(e));
    tx.Check(ins->Run());
  }
  auto trim = db_.Prepare("DELETE FROM events WHERE id <= ?1");
  trim->Bind(1, db_.LastRowId() - static_cast<int64_t>(kMaxEvents));
  tx.Check(trim->Run());
}

std::vector<Event> Store::Events(size_t n) const {
  return Read([&](Db& db) {
    std::vector<Event> out;
    auto q = db.Prepare("SELECT rec FROM events ORDER BY id DESC LIMIT ?1");
    q->Bind(1, static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)));
    while (q->Step() == SQLITE_ROW) {
      Event e;
      ReadEvent(ParseJson(q->Text(0)), e);
      out.push_back(std::move(e));
    }
    return out;
  });
}

// ---- Watch state

FileStates Store::WatchState(std::string_view watch_id) const {
  std::lock_guard lk(mu_);
  FileStates out;
  auto q = db_.Prepare("SELECT path, size, mod, hash FROM watch_files WHERE watch = ?1");
  q->Bind(1, watch_id);
  while (q->Step() == SQLITE_ROW)
    out.emplace_hint(out.end(), std::string(q->Text(0)), FileState{q->Int(1), q->Int(2), std::string(q->Text(3))});
  return out;
}

void Store::SetWatchFile(std::string_view watch_id, std::string_view rel_path, const FileState& st) {
  Tx tx(*this);
  if (!tx.ok()) return;
  auto up = db_.Prepare(
      "INSERT INTO watch_files(watch, path, size, mod, hash) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(watch, path) DO UPDATE SET size = excluded.size, mod = excluded.mod, hash = excluded.hash");
  up->Bind(1, watch_id).Bind(2, rel_path).Bind(3, st.Size).Bind(4, st.Mod).Bind(5, st.Hash);
  tx.Check(up->Run());
}

void Store::DropWatchState(std::string_view watch_id) {
  Tx tx(*this);
  if (!tx.ok()) return;
  auto del = db_.Prepare("DELETE FROM watch_files WHERE watch = ?1");
  del->Bind(1, watch_id);
  tx.Check(del->Run());
}

}  // namespace verimo::store
