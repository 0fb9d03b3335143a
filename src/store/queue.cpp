/*
 * Turns a queued seal and its retry state into JSON and back, and works out the wait between
 * attempts.
 */
#include "store/queue.h"

#include <algorithm>

#include "base/json_read.h"

namespace verimo::store {

void QueueItem::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Key("item");
  Item.WriteJson(w);
  w.Field("attempts", Attempts).Field("nextTry", NextTry).OmitEmpty("lastError", LastError).EndObject();
}

std::optional<QueueItem> ReadQueueItem(const nlohmann::json& j) {
  auto r = base::JsonReader::Lenient(j);
  auto* item = r.Get("item");
  if (!item || !item->is_object()) return std::nullopt;
  auto si = wire::SubmitItemFromJson(*item);
  if (!si) return std::nullopt;
  QueueItem q;
  q.Item = std::move(*si);
  r.Int("attempts", q.Attempts);
  r.Int("nextTry", q.NextTry);
  r.Str("lastError", q.LastError);
  return q;
}

int64_t RetryDelayMs(int attempts) {
  // The clamp keeps the shift in range for any count: 6 gives 5000 << 6 = 320000, and 7 gives
  // 640000, cut to 600000.
  int n = std::clamp(attempts, 0, 7);
  return std::min<int64_t>(5000LL << n, 600'000);
}

}  // namespace verimo::store
