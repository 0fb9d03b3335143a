#include "store/activity.h"

#include "store/json_read.h"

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
  using jsonread::Get;
  Get(j, "t", e.T);
  Get(j, "kind", e.Kind);
  Get(j, "name", e.Name);
  Get(j, "msg", e.Msg);
  Get(j, "hash", e.Hash);
  Get(j, "watchId", e.WatchID);
}

}  // namespace verimo::store
