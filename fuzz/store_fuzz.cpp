// Every file of the data folder, read the way the program reads it: the
// input becomes one of settings.json, key.json, proofs/index.json,
// queue.json, activity.json or watchstate.json (chosen by its first byte)
// in an otherwise fresh data folder, which is then opened and closed. The
// store must open or refuse with an error, and whatever it writes back on
// closing must parse again.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/verimo-store-fuzz-XXXXXX";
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
  const char* file = kFiles[data[0] % 6];
  WriteAll(dir / file, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  auto st = store::Store::Open(dir.string(), {.flush_interval = std::chrono::hours(1)});
  if (!st) {
    if (st.error().message.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& p : (*st)->Proofs()) (void)(*st)->GetProof(p.Hash);
  (void)(*st)->DueQueue(500);
  (void)(*st)->Events(500);
  (void)(*st)->Settings();
  (*st)->Close();
  for (const char* f : kFiles) {
    const fs::path p = dir / f;
    if (!fs::exists(p) || f == file) continue;
    if (nlohmann::json::parse(ReadAll(p), nullptr, false).is_discarded()) __builtin_trap();
  }
  // A file the store accepted and wrote back parses too.
  if (std::string(file) != store::kKeyFile && fs::exists(dir / file)) {
    const std::string now = ReadAll(dir / file);
    if (now != std::string_view(reinterpret_cast<const char*>(data + 1), size - 1) &&
        nlohmann::json::parse(now, nullptr, false).is_discarded())
      __builtin_trap();
  }
  return 0;
}
