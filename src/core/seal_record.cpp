#include "core/seal_record.h"

#include <nlohmann/json.hpp>

namespace verimo::core {

std::string Submit::Message() const { return {}; }
std::string Submit::Leaf(std::string_view) const { return {}; }
void Submit::WriteJsonFields(base::JsonWriter&) const {}
void Submit::WriteJson(base::JsonWriter&) const {}
base::Result<Submit> SubmitFromJson(const nlohmann::json&) { return base::Fail("not implemented"); }
std::string MessageTf1(std::string_view, int, int64_t, std::string_view) { return {}; }
std::string LeafTf1(std::string_view, std::string_view, int, int64_t) { return {}; }
std::string NormMime(std::string_view) { return {}; }
std::string_view Extension(std::string_view) { return {}; }
std::string MimeOf(std::string_view) { return {}; }
std::string Category(std::string_view, std::string_view) { return {}; }
std::string JSString(std::string_view) { return {}; }
void AppendJSString(std::string&, std::string_view) {}

}  // namespace verimo::core
