/*
 * Parses JSON text after a size and depth check, and copies members of the result into typed
 * variables. Each reader method looks its member up through Get, checks the type and only then
 * writes the target, so a mismatch leaves the target untouched. In the strict form a mismatch goes
 * to TypeError, which keeps the first error in the status while later reads carry on; callers
 * therefore read all members and check status() at the end. The lenient form shares the same path
 * but records nothing.
 */
#include "base/json_read.h"

#include <limits>

#include "base/json_limits.h"
#include "base/strings.h"

namespace verimo::base {

using nlohmann::json;

std::string_view JsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    // Signed, unsigned and floating-point values all land here, so an error text does not tell 1
    // from 1.5.
    default: return "number";
  }
}

bool JsonInt64(const json& v, int64_t& out) {
  // is_number_integer() is true for unsigned values as well, so these are excluded here and get
  // their own range check below. The parser stores 5 as unsigned and -5 as signed.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775808 fits uint64 but not int64; without this check the cast would turn it
    // negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

Error JsonTypeError(const json& v, std::string_view field, std::string_view want) {
  // The views need not end in a null byte, so their lengths are passed along with "%.*s".
  return Err(Sprintf("json: cannot unmarshal %s into field %.*s of type %.*s", std::string(JsonTypeName(v)).c_str(),
                     static_cast<int>(field.size()), field.data(), static_cast<int>(want.size()), want.data()));
}

const json* JsonMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string JsonStr(const json& obj, std::string_view key) {
  const json* m = JsonMember(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

Result<json> ParseJson(std::string_view text) {
  // Outside text: a deeply nested one would cost many times its size in
  // memory before the parser refused it.
  if (auto st = CheckJsonLimits(text); !st) return Fail(st.error());
  // The library reports bad input by throwing; both handlers turn that into an Error, so callers
  // only have to check the Result.
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return Fail(what);
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

namespace {

Error NotAnObject(const json& v, const std::string& record, JsonReader::Wording wording) {
  // This wording uses the library's own type names, which say "boolean" where JsonTypeName says
  // "bool".
  if (wording == JsonReader::Wording::Member)
    return Err("json: cannot unmarshal " + std::string(v.type_name()) + " into " + record);
  return Err(Sprintf("json: cannot unmarshal %s into value of type %s", std::string(JsonTypeName(v)).c_str(),
                     record.c_str()));
}

}  // namespace

// A value that is neither an object nor null sets the error here and leaves obj_ null, so later
// reads find every member missing and cannot replace this first error.
JsonReader::JsonReader(const json& j, std::string_view record, Wording wording)
    : value_(&j), record_(record), wording_(wording) {
  if (j.is_object()) obj_ = &j;
  else if (!j.is_null()) status_ = base::Fail(NotAnObject(j, record_, wording_));
}

// Even a value that is not an object gives no error: obj_ stays null and the targets keep their
// defaults.
JsonReader JsonReader::Lenient(const json& j) {
  JsonReader r;
  r.value_ = &j;
  r.lenient_ = true;
  if (j.is_object()) r.obj_ = &j;
  return r;
}

// Only null is left to refuse, since the constructor has already failed other non-objects. Does
// nothing once an error is recorded.
void JsonReader::RequireObject() {
  if (!lenient_ && status_ && value_ && value_->is_null()) status_ = base::Fail(NotAnObject(*value_, record_, wording_));
}

const json* JsonReader::Get(std::string_view key) const { return obj_ ? JsonMember(*obj_, key) : nullptr; }

void JsonReader::TypeError(std::string_view key, const json& v, std::string_view want) {
  // The first error wins, so the status names the earliest mismatch in reading order, not in
  // document order.
  if (lenient_ || !status_) return;
  if (wording_ == Wording::Member)
    status_ = base::Fail(Err("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(key)));
  else
    status_ = base::Fail(JsonTypeError(v, record_ + "." + std::string(key), want));
}

void JsonReader::Fail(const Error& e) {
  // The base:: prefix is needed because this member hides the free function of the same name.
  if (!lenient_ && status_) status_ = base::Fail(e);
}

void JsonReader::Str(std::string_view key, std::string& out) {
  const json* v = Get(key);
  if (!v) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void JsonReader::OptStr(std::string_view key, std::optional<std::string>& out) {
  const json* v = Get(key);
  if (!v) {
    // Strict reading empties the target for a missing or null member, so a reused record keeps no
    // stale value; lenient reading keeps the default. A mistyped member changes the target in
    // neither form.
    if (!lenient_) out.reset();
    return;
  }
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void JsonReader::Int(std::string_view key, int64_t& out) {
  const json* v = Get(key);
  if (!v) return;
  int64_t x = 0;
  if (!JsonInt64(*v, x)) return TypeError(key, *v, "int64");
  out = x;
}

void JsonReader::Int(std::string_view key, int& out) {
  const json* v = Get(key);
  if (!v) return;
  int64_t x = 0;
  // The range is checked in 64 bits before narrowing: 3000000000 passes JsonInt64 but is refused
  // here where int has 32 bits.
  if (!JsonInt64(*v, x) || x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
    return TypeError(key, *v, "int");
  out = static_cast<int>(x);
}

void JsonReader::OptInt(std::string_view key, std::optional<int64_t>& out) {
  const json* v = Get(key);
  if (!v) {
    if (!lenient_) out.reset();
    return;
  }
  int64_t x = 0;
  if (!JsonInt64(*v, x)) return TypeError(key, *v, "int64");
  out = x;
}

void JsonReader::Bool(std::string_view key, bool& out) {
  const json* v = Get(key);
  if (!v) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

void JsonReader::OptBool(std::string_view key, std::optional<bool>& out) {
  const json* v = Get(key);
  if (!v) {
    if (!lenient_) out.reset();
    return;
  }
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

void JsonReader::StrList(std::string_view key, std::vector<std::string>& out) {
  const json* v = Get(key);
  if (!v) return;
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  // Collected separately, so an error halfway through leaves the target's old list whole.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else if (lenient_) {
      continue;
    } else if (e.is_null()) {
      // Keeps positions aligned with the source: ["a", null] becomes "a" and "", while the lenient
      // form yields just "a".
      list.emplace_back();
    } else {
      // The error carries the key of the list and the type of the bad element, without its index.
      return TypeError(key, e, "string");
    }
  }
  out = std::move(list);
}

}  // namespace verimo::base
