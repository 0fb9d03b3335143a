// Reading record members from nlohmann::json the way the program's records
// have always been read: unknown members are ignored, a missing or null
// member leaves the field at its zero value, and a member of the wrong type
// is an error naming the member. Integers must be JSON integers that fit.
// Internal to the core library; no exception leaves these helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace verimo::core::jsonfields {

// "string", "number", "bool", "array", "object" or "null".
const char* KindName(const nlohmann::json& v);

base::Error TypeError(const nlohmann::json& v, std::string_view field, std::string_view type);

// The member `key` of `obj`, or nullptr when absent or null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

base::Status NeedObject(const nlohmann::json& v, std::string_view what);
base::Status GetString(const nlohmann::json& obj, std::string_view key, std::string_view field, std::string& out);
base::Status GetOptString(const nlohmann::json& obj, std::string_view key, std::string_view field,
                          std::optional<std::string>& out);
base::Status GetInt64(const nlohmann::json& obj, std::string_view key, std::string_view field, int64_t& out);
base::Status GetOptInt64(const nlohmann::json& obj, std::string_view key, std::string_view field,
                         std::optional<int64_t>& out);
base::Status GetInt(const nlohmann::json& obj, std::string_view key, std::string_view field, int& out);
base::Status GetBool(const nlohmann::json& obj, std::string_view key, std::string_view field, bool& out);

// Integer value check on a value itself (not a member).
base::Status ToInt64(const nlohmann::json& v, std::string_view field, int64_t& out);

}  // namespace verimo::core::jsonfields
