// The watch state: per watched folder and relative path (forward slashes),
// what was last seen of each file, so a scan can tell new and changed files
// from known ones. Held in the store's database (and as a nested object in
// watchstate.json of earlier versions).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"

namespace verimo::store {

struct FileState {
  int64_t Size = 0;  // s: bytes
  int64_t Mod = 0;   // m: modification time, nanoseconds since the Unix epoch
  std::string Hash;  // h: whole-file hash, "" when only listed

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const FileState&) const = default;
};

// Relative path → state, in ascending key order.
using FileStates = std::map<std::string, FileState>;
// Watch ID → its files.
using WatchStates = std::map<std::string, FileStates>;

void WriteWatchStates(base::JsonWriter& w, const WatchStates& ws);
// Anything that is not an object of objects gives what it can: a null or
// missing map is empty, entries of the wrong shape are skipped.
WatchStates ReadWatchStates(const nlohmann::json& j);

}  // namespace verimo::store
