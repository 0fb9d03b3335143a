/*
 * Writes the watch state as nested JSON, watch id to relative path to an object with s, m and h,
 * and reads it back, leaving out what has the wrong shape instead of failing.
 */
#include "store/watch_state.h"

#include "base/json_read.h"

namespace verimo::store {

void FileState::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("s", Size).Field("m", Mod).Field("h", Hash).EndObject();
}

void WriteWatchStates(base::JsonWriter& w, const WatchStates& ws) {
  w.BeginObject();
  for (const auto& [id, files] : ws) {
    w.Key(id).BeginObject();
    for (const auto& [rel, st] : files) {
      w.Key(rel);
      st.WriteJson(w);
    }
    w.EndObject();
  }
  w.EndObject();
}

WatchStates ReadWatchStates(const nlohmann::json& j) {
  WatchStates ws;
  // items() walks arrays too, with indices as keys, so the shape is checked before each loop.
  if (!j.is_object()) return ws;
  for (const auto& [id, files] : j.items()) {
    auto& m = ws[id];  // a null entry still names the watch, as decoding does
    if (!files.is_object()) continue;
    for (const auto& [rel, v] : files.items()) {
      if (!v.is_object()) continue;
      FileState st;
      // The reader's status is never asked for, so a bad member does not drop the entry.
      auto r = base::JsonReader::Lenient(v);
      r.Int("s", st.Size);
      r.Int("m", st.Mod);
      r.Str("h", st.Hash);
      m.emplace(rel, std::move(st));
    }
  }
  return ws;
}

}  // namespace verimo::store
