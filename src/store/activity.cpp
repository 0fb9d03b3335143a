/*
 * Writes an event as a JSON object and reads one back; both directions spell the member names out,
 * so renaming one here means changing it in both functions.
 */
#include "store/activity.h"

#include "base/json_read.h"

namespace verimo::store {

void Event::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("t", T)
      .Field("kind", Kind)
      .Field("name", Name)
      .OmitEmpty("msg", Msg)
      .OmitEmpty("hash", Hash)
      .OmitEmpty("watchId", WatchID)
      .EndObject();
}

void ReadEvent(const nlohmann::json& j, Event& e) {
  auto r = base::JsonReader::Lenient(j);
  r.Int("t", e.T);
  r.Str("kind", e.Kind);
  r.Str("name", e.Name);
  r.Str("msg", e.Msg);
  r.Str("hash", e.Hash);
  r.Str("watchId", e.WatchID);
}

}  // namespace verimo::store
