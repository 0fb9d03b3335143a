// The send queue's record and its retry schedule. The queue holds signed
// seals that still have to reach the seal server, in insertion order; an
// item is identified by the hash of its seal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"
#include "wire/records.h"

namespace verimo::store {

struct QueueItem {
  wire::SubmitItem Item;   // the signed seal exactly as it will be sent
  int Attempts = 0;       // failed attempts so far
  int64_t NextTry = 0;    // earliest next attempt, Unix ms; 0 = at once
  std::string LastError;  // code of the last failure; omitted when empty

  void WriteJson(base::JsonWriter& w) const;
};
// nullopt when the entry is not an object or its seal cannot be decoded.
std::optional<QueueItem> ReadQueueItem(const nlohmann::json& j);

// Milliseconds to wait after the failure that brought the count to
// `attempts`: 5 s × 2^min(attempts, 7), at most 600 s (10 s after the first
// failure, 600 s from the seventh on). The schedule never gives up.
int64_t RetryDelayMs(int attempts);

}  // namespace verimo::store
