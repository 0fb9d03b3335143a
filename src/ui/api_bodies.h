// The request bodies of the page's API as records, and their decoding from
// the JSON value readBody gives. Decoding needs no server or socket, so each
// function can be called (and fuzzed) on its own.
//
// Rules of every decoder: a null value or an empty object gives the zero
// record; members the record does not know are ignored; a member that is
// null counts as absent; a member of the wrong type, or a value that is not
// an object, is an error ("json: cannot unmarshal <type> into <member>").
// Optional members are set only when present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/upload.h"
#include "base/error.h"

namespace verimo::ui {

struct PickBody {
  std::string Kind;
};
struct SealBody {
  std::vector<std::string> Paths;
  std::string Mode;
  bool Each = false;
  std::string Label;
  std::string Prev;
};
struct NewJobBody {
  std::string Kind;
  std::string Mode;
  std::string Label;
  std::string Prev;
  std::string Proof;  // verify: compare with the proof file of this device's seal
  std::vector<app::UploadFile> Files;
};
struct PathsBody {
  std::vector<std::string> Paths;
  std::string ProofJob;  // verify together with the proof file this verification read
  std::string Proof;     // verify together with the proof file of this device's seal
};
struct CertBody {
  bool Open = false;
};
struct PathBody {
  std::string Path;
};
struct AddWatchBody {
  std::string Path;
  bool Recursive = false;
  std::string Patterns;
  bool Versions = false;
  bool Existing = false;
};
struct UpdateWatchBody {
  std::optional<bool> Paused, Recursive, Versions;
  std::optional<std::string> Patterns;
};
struct SettingsBody {
  std::optional<std::string> Lang, Server;
  std::optional<bool> PublishManifest;
  std::optional<std::string> Mode;
  std::optional<bool> InstallHintDismissed;
};
struct IdentityBody {
  std::string Name;
  std::string Domain;
};
struct IntegrationBody {
  std::optional<bool> ContextMenu, VerifyEntry, Autostart;
};
struct ExportBody {
  std::string Dir;
  bool Choose = false;
};
struct OpenBody {
  std::string What;
  std::string Path;
};

base::Result<PickBody> DecodePick(const nlohmann::json& j);
base::Result<SealBody> DecodeSeal(const nlohmann::json& j);
base::Result<NewJobBody> DecodeNewJob(const nlohmann::json& j);
base::Result<PathsBody> DecodePaths(const nlohmann::json& j);
base::Result<CertBody> DecodeCert(const nlohmann::json& j);
base::Result<PathBody> DecodePath(const nlohmann::json& j);
base::Result<AddWatchBody> DecodeAddWatch(const nlohmann::json& j);
base::Result<UpdateWatchBody> DecodeUpdateWatch(const nlohmann::json& j);
base::Result<SettingsBody> DecodeSettings(const nlohmann::json& j);
base::Result<IdentityBody> DecodeIdentity(const nlohmann::json& j);
base::Result<IntegrationBody> DecodeIntegration(const nlohmann::json& j);
base::Result<ExportBody> DecodeExport(const nlohmann::json& j);
base::Result<OpenBody> DecodeOpen(const nlohmann::json& j);

// ---- Query parameters and addresses ------------------------------------------------

// The `offset` of the proof list: the decimal value, 0 when missing, not a
// number or negative.
long long ProofsOffset(std::string_view text);
// The `limit` of the proof list: the decimal value when it lies between 1
// and 500, else 100.
long long ProofsLimit(std::string_view text);
// A decimal integer with an optional sign, nothing else; nullopt otherwise
// (also on overflow).
std::optional<int64_t> ParseDecimal(std::string_view text);

// Whether a seal-server address may be stored (already trimmed): empty (the
// default server); https with any host; plain http only when the host is
// exactly 127.0.0.1, localhost or [::1], with or without a port and a path.
// The address is parsed, so "http://localhost.evil.example" and
// "http://127.0.0.1@evil.example" are refused.
bool ServerAddressAllowed(std::string_view url);

// The domain as the identity record wants it: trimmed, lower-cased, without a
// leading "https://" or "http://" and without one trailing "/".
std::string CleanDomain(std::string_view domain);

}  // namespace verimo::ui
