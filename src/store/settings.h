// The user's settings record and the watched-folder record kept inside it,
// with their JSON forms (settings.json, written indented for people).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"

namespace verimo::store {

// One watched folder.
struct Watch {
  std::string ID;        // 16 lower-case hex characters
  std::string Path;      // cleaned absolute path
  bool Recursive = false;
  std::string Patterns;  // file-name patterns; empty means every file
  bool Versions = false;
  bool Paused = false;
  int64_t Added = 0;     // Unix ms
  int64_t Sealed = 0;    // files handed to sealing
  int64_t LastScan = 0;  // Unix ms
  std::string Error;     // stored note; omitted when empty

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Watch&) const = default;
};

inline constexpr const char* kModeEach = "each";
inline constexpr const char* kModePackage = "package";

struct Settings {
  std::string Lang;  // "" means the system's UI language
  std::string Server;
  std::string SignerName;
  std::string SignerDomain;
  bool SignerVerified = false;
  bool PublishManifest = false;
  std::string Mode = kModeEach;
  bool ContextMenu = true;
  bool VerifyEntry = false;
  bool Autostart = false;
  std::vector<Watch> Watches;
  int64_t FirstRun = 0;  // Unix ms of the first start
  // The user put the page's install suggestion away (or uninstalled on
  // purpose); omitted when false.
  bool InstallHintDismissed = false;
  // tsaTrust: a PEM file of the roots trusted for RFC 3161 time stamps
  // (VERIMO_TSA_CA_FILE wins over it; empty: the system's store).
  // bitcoinNode: Bitcoin Core's JSON-RPC address that confirms Bitcoin
  // attestations; bitcoinNodeAuth: a file holding its "user:password" (the
  // node's .cookie file will do). Each omitted when empty.
  std::string TsaTrust;
  std::string BitcoinNode;
  std::string BitcoinNodeAuth;

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Settings&) const = default;
};

// The defaults before a file is read: the default server endpoint, "each",
// the context menu on, everything else empty.
Settings DefaultSettings();

// Reads the members present in `j` over `s`; members that are absent, null
// or of the wrong type keep the value `s` already holds.
void ReadSettings(const nlohmann::json& j, Settings& s);
// Same for a watch.
void ReadWatch(const nlohmann::json& j, Watch& w);

}  // namespace verimo::store
