// The send queue's record and its retry schedule. The queue holds signed
// seals that still have to reach the seal server, in insertion order; an
// item is identified by the hash of its seal.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "api/records.h"
#include "base/json_writer.h"

namespace verimo::store {

struct QueueItem {
  api::SubmitItem Item;   // the signed seal exactly as it will be sent
  int Attempts = 0;       // failed attempts so far
  int64_t NextTry = 0;    // earliest next attempt, Unix ms; 0 = at once
  std::string LastError;  // code of the last failure; omitted when empty
  // In memory only: the store's enqueue count when the item was added, so
  // the sender can tell whether a completed flush has written it (0 for
  // items read from disk).
  uint64_t seq = 0;

  void WriteJson(base::JsonWriter& w) const;
};
// nullopt when the entry is not an object or its seal cannot be decoded.
std::optional<QueueItem> ReadQueueItem(const nlohmann::json& j);

// The queue's items in order, with a look-up by seal hash, so that finding,
// replacing and removing an item costs the same however long the queue is
// (a sender removing N sent items from a queue of N stays linear).
class SendQueue {
 public:
  using List = std::list<QueueItem>;

  void PushBack(QueueItem q);
  // The first item with this hash, or null.
  QueueItem* First(std::string_view hash);
  bool Contains(std::string_view hash) const { return by_hash_.contains(hash); }
  // Removes the first item with this hash; false when there is none.
  bool RemoveFirst(std::string_view hash);
  // Calls fn on every item with this hash, in queue order.
  template <class F>
  void ForEachWith(std::string_view hash, F&& fn) {
    auto it = by_hash_.find(hash);
    if (it == by_hash_.end()) return;
    for (auto li : it->second) fn(*li);
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  List::iterator begin() { return items_.begin(); }
  List::iterator end() { return items_.end(); }
  List::const_iterator begin() const { return items_.begin(); }
  List::const_iterator end() const { return items_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  List items_;
  // Every item's position, in queue order per hash (a hash is queued more
  // than once only in rare races).
  std::unordered_map<std::string, std::deque<List::iterator>, Hash, std::equal_to<>> by_hash_;
};

// Milliseconds to wait after the failure that brought the count to
// `attempts`: 5 s × 2^min(attempts, 7), at most 600 s (10 s after the first
// failure, 600 s from the seventh on). The schedule never gives up.
int64_t RetryDelayMs(int attempts);

}  // namespace verimo::store
