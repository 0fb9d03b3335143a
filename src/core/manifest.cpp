#include "core/manifest.h"

#include <nlohmann/json.hpp>

namespace verimo::core {

std::string Manifest::Canonical() const { return {}; }
std::string Manifest::Hash() const { return {}; }
int64_t Manifest::TotalSize() const { return 0; }
void Manifest::WriteJson(base::JsonWriter&) const {}
std::string NormPath(std::string_view p) { return std::string(p); }
std::string NFC(std::string_view s) { return std::string(s); }
Manifest BuildManifest(std::vector<ManifestFile>) { return {}; }
base::Status DecodeManifest(const nlohmann::json&, Manifest&) { return base::Fail("not implemented"); }
base::Result<Manifest> ManifestFromJson(const nlohmann::json&) { return base::Fail("not implemented"); }
base::Result<Manifest> ParseManifest(std::string_view) { return base::Fail("not implemented"); }

}  // namespace verimo::core
