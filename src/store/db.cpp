#include "store/db.h"

#include "base/posix_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace verimo::store {
namespace {

// SQLite's message, with the system's own reason when a system call failed
// ("No space left on device", "Read-only file system").
std::string Why(sqlite3* db) {
  std::string msg = sqlite3_errmsg(db);
  if (int e = sqlite3_system_errno(db); e != 0) msg += std::string(" (") + std::strerror(e) + ")";
  return msg;
}

}  // namespace

Stmt& Stmt::Bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  if (st_) sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  if (st_) sqlite3_bind_null(st_, i);
  return *this;
}

base::Status Stmt::Run() {
  int rc;
  while ((rc = Step()) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) return {};
  return base::Fail("database: " + Why(db_));
}

std::string_view Stmt::Text(int col) const {
  if (!st_) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

void Stmt::Reset() {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

Db::~Db() { Close(); }

base::Status Db::Open(const std::string& path, bool create, bool read_only) {
  Close();
  if (create && !read_only) {
    // SQLite would create the file with the process's umask; the data
    // folder's files are private. Its -wal and -shm files take the same mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? Why(db_) : sqlite3_errstr(rc);
    Close();
    return base::Fail("open " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Another connection (a backup's reader) may hold a read lock for a
  // moment; wait for it rather than fail.
  sqlite3_busy_timeout(db_, 5000);
  return {};
}

void Db::Close() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

base::Status Db::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  sqlite3_free(err);
  return base::Fail("database: " + Why(db_));
}

StmtUse Db::Prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* st = nullptr;
    if (!db_ || sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      // The schema could not be read (full disk, I/O error); the program's
      // own SQL text is checked by the tests.
      sqlite3_finalize(st);
      return StmtUse(nullptr, db_);
    }
    it = cache_.emplace(sql, st).first;
  }
  return StmtUse(it->second, db_);
}

base::Error Db::LastError(std::string_view what) const {
  return base::Err("database: " + std::string(what) + ": " + Why(db_));
}

}  // namespace verimo::store
