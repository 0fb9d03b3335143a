// The activity log: a bounded list of events the user sees (sealed,
// anchored, errors, new watches), held in the store's database (and oldest
// first in activity.json of earlier versions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"

namespace verimo::store {

// The log keeps the newest this many events.
inline constexpr size_t kMaxEvents = 500;

struct Event {
  int64_t T = 0;        // Unix ms
  std::string Kind;     // "sealed", "version", "anchored", "test", "queued", "error", "added", "paused", "resumed", "removed"
  std::string Name;     // file, package or folder name
  std::string Msg;      // detail; omitted when empty
  std::string Hash;     // omitted when empty
  std::string WatchID;  // omitted when empty

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Event&) const = default;
};

void ReadEvent(const nlohmann::json& j, Event& e);

}  // namespace verimo::store
