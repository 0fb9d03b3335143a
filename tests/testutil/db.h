// Reading the data folder's database from a test, through a connection of
// the test's own, beside a program that may have it open. The connection
// may write: after a killed process, the first reader of a WAL database
// recovers its log, which a read-only connection cannot.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace verimo::testutil {

// The first column of every row an SQL text gives (NULL as ""); a single
// "error: ..." entry when the database cannot be read.
inline std::vector<std::string> DbColumn(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"error: cannot open " + db};
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("error: ") + sqlite3_errmsg(h));
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    if (rc != SQLITE_DONE) out = {std::string("error: ") + sqlite3_errmsg(h)};
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// The first column of the first row ("" for none).
inline std::string DbText(const std::string& db, const char* sql) {
  auto col = DbColumn(db, sql);
  return col.empty() ? "" : col[0];
}

}  // namespace verimo::testutil
