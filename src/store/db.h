// A thin layer over one SQLite connection: statements prepared once and
// kept, values bound by position, errors as values. Nothing here builds SQL
// text from data; every value travels as a bound parameter.
//
// A Db is not thread-safe by itself: its owner serialises the calls (the
// store holds its lock around every use).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::store {

// A prepared statement, or the failure to prepare one (a database that
// cannot be read, as on a full disk): then every step fails with the
// reason, and nothing runs.
class Stmt {
 public:
  Stmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& BindNull(int i);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  // Steps until done; the error text when a step fails.
  base::Status Run();
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  std::string_view Text(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  // Ready for the next use: resets and clears the bindings.
  void Reset();

 private:
  sqlite3_stmt* st_;
  sqlite3* db_;
};

// Resets a statement when the scope that used it ends, so a cached
// statement is never left half-stepped holding a read.
class StmtUse {
 public:
  StmtUse(sqlite3_stmt* st, sqlite3* db) : s_(st, db) {}
  ~StmtUse() { s_.Reset(); }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  Stmt* operator->() { return &s_; }
  Stmt& operator*() { return s_; }

 private:
  Stmt s_;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when `create`) the database file. `read_only` opens a
  // second connection for long reads beside the writer.
  base::Status Open(const std::string& path, bool create, bool read_only = false);
  void Close();
  bool open() const { return db_ != nullptr; }

  // Runs SQL text without parameters (schema, pragmas, transaction control).
  base::Status Exec(const char* sql);
  // The statement for this SQL text, prepared on first use and kept (a
  // failure is not kept: the next use tries again). The text must be a
  // literal (its address keys the cache).
  StmtUse Prepare(const char* sql);
  int64_t LastRowId() const { return sqlite3_last_insert_rowid(db_); }
  // Rows the last statement inserted, changed or removed.
  int64_t Changes() const { return sqlite3_changes64(db_); }
  base::Error LastError(std::string_view what) const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace verimo::store
