/*
 * Reads typed values out of parsed JSON objects, treating a missing member and an explicit null
 * alike. Each getter looks its key up through Member, checks the kind of what it finds, and writes
 * the output only once the value has passed. Plain getters leave the output untouched when there
 * is no value, so a default set beforehand survives, while the optional ones clear it. A
 * non-object also looks like an object with no members, so NeedObject has to be called to have it
 * reported.
 */
#include "core/json_fields.h"

#include <limits>

#include "base/strings.h"

namespace verimo::core::jsonfields {

using nlohmann::json;

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

base::Error TypeError(const json& v, std::string_view field, std::string_view type) {
  // The views need not end in a NUL, so their lengths are passed through %.*s.
  return base::Err(base::Sprintf("json: cannot unmarshal %s into field %.*s of type %.*s", KindName(v),
                                 static_cast<int>(field.size()), field.data(), static_cast<int>(type.size()),
                                 type.data()));
}

// The returned pointer refers into `obj` and is good only while that object lives and the member
// stays in place.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status NeedObject(const json& v, std::string_view what) {
  if (v.is_object()) return {};
  return base::Fail(base::Sprintf("json: cannot unmarshal %s into value of type %.*s", KindName(v),
                                  static_cast<int>(what.size()), what.data()));
}

base::Status GetString(const json& obj, std::string_view key, std::string_view field, std::string& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  if (!m->is_string()) return base::Fail(TypeError(*m, field, "string"));
  out = m->get_ref<const std::string&>();
  return {};
}

base::Status GetOptString(const json& obj, std::string_view key, std::string_view field,
                          std::optional<std::string>& out) {
  const json* m = Member(obj, key);
  if (!m) {
    out.reset();
    return {};
  }
  if (!m->is_string()) return base::Fail(TypeError(*m, field, "string"));
  out = m->get_ref<const std::string&>();
  return {};
}

base::Status ToInt64(const json& v, std::string_view field, int64_t& out) {
  // is_number_integer is also true for unsigned values, hence the second test; the parser stores 5
  // as unsigned and -5 as signed.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; one more falls through to the type error, as do floats, even
    // 1.0.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return base::Fail(TypeError(v, field, "int64"));
}

base::Status GetInt64(const json& obj, std::string_view key, std::string_view field, int64_t& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  return ToInt64(*m, field, out);
}

base::Status GetOptInt64(const json& obj, std::string_view key, std::string_view field,
                         std::optional<int64_t>& out) {
  const json* m = Member(obj, key);
  if (!m) {
    out.reset();
    return {};
  }
  // Converts into a local so that a failure leaves `out` as it was.
  int64_t v = 0;
  if (auto s = ToInt64(*m, field, v); !s) return s;
  out = v;
  return {};
}

base::Status GetInt(const json& obj, std::string_view key, std::string_view field, int& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  int64_t v = 0;
  // The range test runs only after a successful conversion; 2147483648 passes ToInt64 but fails
  // here with a 32-bit int, and both failures name the type "int".
  if (!ToInt64(*m, field, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return base::Fail(TypeError(*m, field, "int"));
  out = static_cast<int>(v);
  return {};
}

base::Status GetBool(const json& obj, std::string_view key, std::string_view field, bool& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  if (!m->is_boolean()) return base::Fail(TypeError(*m, field, "bool"));
  out = m->get<bool>();
  return {};
}

}  // namespace verimo::core::jsonfields
