/*
 * Turns the settings and their watches into JSON and back. Settings::WriteJson calls
 * Watch::WriteJson for each entry of its list, and ReadSettings calls ReadWatch in the same way.
 * The readers fill an object the caller supplies instead of returning a new one. Member names are
 * spelled out on both sides, so a renamed or added member has to change in the writer and the
 * reader together.
 */
#include "store/settings.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/version.h"

namespace verimo::store {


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
  // Each watch writes a complete object into the open array, which must be closed before the outer
  // object can take further members.
  for (const auto& x : Watches) x.WriteJson(w);
  w.EndArray().Field("firstRun", FirstRun);
  // Written only when true, so a file without this member stands for false.
  if (InstallHintDismissed) w.Field("installHintDismissed", true);
  w.OmitEmpty("tsaTrust", TsaTrust).OmitEmpty("bitcoinNode", BitcoinNode).OmitEmpty("bitcoinNodeAuth", BitcoinNodeAuth);
  w.EndObject();
}

// Only the server is set here; the other fields keep the initial values of the type.
Settings DefaultSettings() {
  Settings s;
  s.Server = std::string(kDefaultServer);
  return s;
}

void ReadWatch(const nlohmann::json& j, Watch& w) {
  auto r = base::JsonReader::Lenient(j);
  r.Str("id", w.ID);
  r.Str("path", w.Path);
  r.Bool("recursive", w.Recursive);
  r.Str("patterns", w.Patterns);
  r.Bool("versions", w.Versions);
  r.Bool("paused", w.Paused);
  r.Int("added", w.Added);
  r.Int("sealed", w.Sealed);
  r.Int("lastScan", w.LastScan);
  r.Str("error", w.Error);
}

void ReadSettings(const nlohmann::json& j, Settings& s) {
  // A value that is not an object leaves the settings untouched.
  if (!j.is_object()) return;
  auto r = base::JsonReader::Lenient(j);
  r.Str("lang", s.Lang);
  r.Str("server", s.Server);
  r.Str("signerName", s.SignerName);
  r.Str("signerDomain", s.SignerDomain);
  r.Bool("signerVerified", s.SignerVerified);
  r.Bool("publishManifest", s.PublishManifest);
  r.Str("mode", s.Mode);
  r.Bool("contextMenu", s.ContextMenu);
  r.Bool("verifyEntry", s.VerifyEntry);
  r.Bool("autostart", s.Autostart);
  // An array replaces the whole list, so an empty one removes all watches; without an array the
  // list in s stays as it was.
  if (auto* m = r.Get("watches"); m && m->is_array()) {
    s.Watches.clear();
    for (const auto& e : *m) {
      if (!e.is_object()) continue;
      // A new Watch for each entry keeps values of one entry from carrying over into the next.
      Watch w;
      ReadWatch(e, w);
      s.Watches.push_back(std::move(w));
    }
  }
  r.Int("firstRun", s.FirstRun);
  r.Bool("installHintDismissed", s.InstallHintDismissed);
  r.Str("tsaTrust", s.TsaTrust);
  r.Str("bitcoinNode", s.BitcoinNode);
  r.Str("bitcoinNodeAuth", s.BitcoinNodeAuth);
}

}  // namespace verimo::store
