#include "core/device_key.h"

#include <nlohmann/json.hpp>

namespace verimo::core {

struct Key::Impl {};
void JWK::WriteJson(base::JsonWriter&) const {}
base::Result<JWK> JWKFromJson(const nlohmann::json&) { return base::Fail("not implemented"); }
std::string Key::D() const { return {}; }
std::pair<std::string, std::string> Key::XY() const { return {}; }
struct JWK Key::JWK() const { return {}; }
std::string Key::DeviceID() const { return {}; }
base::Result<std::string> Key::Sign(std::string_view) const { return base::Fail("not implemented"); }
base::Result<Key> NewKey() { return base::Fail("not implemented"); }
base::Result<Key> KeyFromD(std::string_view) { return base::Fail("not implemented"); }
std::string DeviceIDOf(std::string_view, std::string_view) { return {}; }
base::Result<std::string> DeviceIDFromJWK(const struct JWK&) { return base::Fail("not implemented"); }
bool VerifySignature(const struct JWK&, std::string_view, std::string_view) { return false; }

}  // namespace verimo::core
