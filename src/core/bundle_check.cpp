#include "core/bundle_check.h"

#include <nlohmann/json.hpp>

namespace verimo::core {

void BundleFields::WriteJsonFields(base::JsonWriter&) const {}
base::Result<BundleFields> BundleFieldsFromJson(const nlohmann::json&) { return base::Fail("not implemented"); }
void BundleCheck::WriteJson(base::JsonWriter&) const {}
BundleCheck CheckBundle(const BundleFields&) { return {}; }
void Range::WriteJson(base::JsonWriter&) const {}
void PartialResult::WriteJson(base::JsonWriter&) const {}
PartialResult ComparePartial(const Fingerprint&, int64_t, const std::vector<std::string>&, std::string_view) { return {}; }

}  // namespace verimo::core
