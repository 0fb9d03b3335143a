// Shared pieces of the store tests: a private home for the key protection,
// a store on a fake clock, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "store/store.h"
#include "testutil/db.h"
#include "testutil/subprocess.h"

namespace verimo::store::testing {

using testutil::TempDir;

// Points the key protection's master key at a folder of the test's own, so
// tests never touch the real per-user folder. Each test binary run gets one.
inline const std::string& KeyHome() {
  static TempDir dir;  // removed when the test binary ends
  static bool set = ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1) == 0;
  (void)set;
  return dir.path();
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A store on `clock`.
inline std::unique_ptr<Store> MustOpen(const std::string& dir, std::shared_ptr<base::Clock> clock) {
  KeyHome();
  auto s = Store::Open(dir, {.clock = std::move(clock)});
  if (!s) {
    ADD_FAILURE() << "open: " << s.error().text();
    return nullptr;
  }
  return std::move(*s);
}

using testutil::DbText;

// A 64-hex hash made from a number.
inline std::string H(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

}  // namespace verimo::store::testing
