// The files of a data folder, read the way the program reads them: the
// input becomes one of settings.json, key.json, proofs/index.json,
// queue.json, activity.json or watchstate.json (chosen by its first byte)
// in an otherwise fresh data folder, which is then opened (importing the
// JSON files into the database), asked what the program asks, closed and
// opened again. The store must open or refuse with an error; once it has
// opened, the imported file has been renamed, the database passes its
// integrity check and opens again.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/store.h"

using namespace verimo;
namespace fs = std::filesystem;

namespace {

fs::path g_dir;
std::string g_key;  // a good key.json, made once

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(s.data(), static_cast<std::streamsize>(s.size()));
}

bool IntegrityOk(const fs::path& db) {
  sqlite3* h = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      ok = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/verimo-import-fuzz-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", (g_dir / "xdg").c_str(), 1);
  auto st = store::Store::Open(g_dir / "data");
  if (!st) __builtin_trap();
  (*st)->Close();
  g_key = ReadAll(g_dir / "data" / store::kKeyFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kFiles[] = {store::kSettingsFile, store::kKeyFile,      store::kIndexFile,
                                        store::kQueueFile,    store::kActivityFile, store::kWatchStateFile};
  if (size < 1) return 0;
  const fs::path dir = g_dir / "data";
  std::error_code ec;
  fs::remove_all(dir, ec);
  WriteAll(dir / store::kKeyFile, g_key);
  const int which = data[0] % 6;
  const char* file = kFiles[which];
  WriteAll(dir / file, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  auto st = store::Store::Open(dir.string());
  if (!st) {
    if (st.error().message.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& p : (*st)->ListProofs("", "", 0, 50).Proofs()) (void)(*st)->GetProof(p.Hash);
  (void)(*st)->ListProofs("a", "pending", 0, 50);
  (void)(*st)->ListProofs("abc\"d", "", 0, 50);
  (void)(*st)->ProofCounts();
  (void)(*st)->DueQueue(500);
  (void)(*st)->Events(500);
  (void)(*st)->WatchState("w1");
  (void)(*st)->Settings();
  (*st)->Close();
  // The four list files are imported and put aside, never left to import again.
  if (which >= 2 && (fs::exists(dir / file) || !fs::exists(dir / (std::string(file) + store::kImportedSuffix))))
    __builtin_trap();
  if (!IntegrityOk(dir / store::kDbFile)) __builtin_trap();
  auto again = store::Store::Open(dir.string());
  if (!again) __builtin_trap();
  (*again)->Close();
  return 0;
}
