#include "store/settings.h"

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "store/json_read.h"

namespace verimo::store {

using jsonread::Get;

void Watch::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("path", Path)
      .Field("recursive", Recursive)
      .Field("patterns", Patterns)
      .Field("versions", Versions)
      .Field("paused", Paused)
      .Field("added", Added)
      .Field("sealed", Sealed)
      .Field("lastScan", LastScan)
      .OmitEmpty("error", Error)
      .EndObject();
}

void Settings::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("lang", Lang)
      .Field("server", Server)
      .Field("signerName", SignerName)
      .Field("signerDomain", SignerDomain)
      .Field("signerVerified", SignerVerified)
      .Field("publishManifest", PublishManifest)
      .Field("mode", Mode)
      .Field("contextMenu", ContextMenu)
      .Field("verifyEntry", VerifyEntry)
      .Field("autostart", Autostart)
      .Key("watches")
      .BeginArray();
  for (const auto& x : Watches) x.WriteJson(w);
  w.EndArray().Field("firstRun", FirstRun);
  if (InstallHintDismissed) w.Field("installHintDismissed", true);
  w.EndObject();
}

Settings DefaultSettings() {
  Settings s;
  s.Server = std::string(kDefaultServer);
  return s;
}

void ReadWatch(const nlohmann::json& j, Watch& w) {
  Get(j, "id", w.ID);
  Get(j, "path", w.Path);
  Get(j, "recursive", w.Recursive);
  Get(j, "patterns", w.Patterns);
  Get(j, "versions", w.Versions);
  Get(j, "paused", w.Paused);
  Get(j, "added", w.Added);
  Get(j, "sealed", w.Sealed);
  Get(j, "lastScan", w.LastScan);
  Get(j, "error", w.Error);
}

void ReadSettings(const nlohmann::json& j, Settings& s) {
  if (!j.is_object()) return;
  Get(j, "lang", s.Lang);
  Get(j, "server", s.Server);
  Get(j, "signerName", s.SignerName);
  Get(j, "signerDomain", s.SignerDomain);
  Get(j, "signerVerified", s.SignerVerified);
  Get(j, "publishManifest", s.PublishManifest);
  Get(j, "mode", s.Mode);
  Get(j, "contextMenu", s.ContextMenu);
  Get(j, "verifyEntry", s.VerifyEntry);
  Get(j, "autostart", s.Autostart);
  if (auto* m = jsonread::Member(j, "watches"); m && m->is_array()) {
    s.Watches.clear();
    for (const auto& e : *m) {
      if (!e.is_object()) continue;
      Watch w;
      ReadWatch(e, w);
      s.Watches.push_back(std::move(w));
    }
  }
  Get(j, "firstRun", s.FirstRun);
  Get(j, "installHintDismissed", s.InstallHintDismissed);
}

}  // namespace verimo::store
