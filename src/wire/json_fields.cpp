/*
 * Turns parsed JSON into plain values and keeps the first failure as a status. A FieldReader holds
 * a pointer into the document it was built over, so that document must outlive it. The typed
 * readers fetch their member through Get, which makes missing and null look alike, and on a wrong
 * type they hand over to TypeError and leave the target unchanged. Callers can therefore read a
 * whole record straight through and test status() once at the end.
 */
#include "wire/json_fields.h"

#include <limits>

#include "base/json_limits.h"
#include "base/strings.h"

namespace verimo::wire {

std::string_view JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating numbers are separate types in the library and share this one
    // name.
    default: return "number";
  }
}

bool JsonInt64(const nlohmann::json& v, int64_t& out) {
  // The library calls unsigned values integers too, and its parser stores 5 as unsigned but -5 as
  // signed. The second test keeps unsigned values out of this branch so that they reach the range
  // check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 is refused here, where the cast would make
    // it negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // 1.0 and 1e3 are parsed as floating numbers, so they end here although their values are whole.
  return false;
}

base::Result<nlohmann::json> ParseJson(std::string_view text) {
  // Answers come from the network; a deeply nested one would cost many
  // times its size in memory before the parser refused it.
  if (auto st = base::CheckJsonLimits(text); !st) return base::Fail(st.error());
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return base::Fail(what);
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

FieldReader::FieldReader(const nlohmann::json& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    // obj_ stays null here as well, so later reads find no members and the error recorded now is
    // the one that remains.
    status_ = base::Fail(base::Sprintf("json: cannot unmarshal %s into value of type %s",
                                       std::string(JsonTypeName(j)).c_str(), record_.c_str()));
  }
}

const nlohmann::json* FieldReader::Get(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  if (!status_) return;
  status_ = base::Fail(base::Sprintf("json: cannot unmarshal %s into field %s.%.*s of type %.*s",
                                     std::string(JsonTypeName(v)).c_str(), record_.c_str(),
                                     static_cast<int>(key.size()), key.data(),
                                     static_cast<int>(want.size()), want.data()));
}

void FieldReader::Fail(const base::Error& e) {
  if (status_) status_ = base::Fail(e);
}

void FieldReader::Str(std::string_view key, std::string& out) {
  const nlohmann::json* v = Get(key);
  if (!v) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
}

void FieldReader::OptStr(std::string_view key, std::optional<std::string>& out) {
  const nlohmann::json* v = Get(key);
  if (!v) {
    out.reset();
    return;
  }
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
}

void FieldReader::Int(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Get(key);
  if (!v) return;
  if (!JsonInt64(*v, out)) TypeError(key, *v, "int64");
}

void FieldReader::Int(std::string_view key, int& out) {
  const nlohmann::json* v = Get(key);
  if (!v) return;
  // The value is read at 64 bits first so that the range can be tested before narrowing:
  // 2147483648 fits int64_t but is a type error for a 32-bit int.
  int64_t x = 0;
  if (!JsonInt64(*v, x) || x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
    return TypeError(key, *v, "int");
  out = static_cast<int>(x);
}

void FieldReader::OptInt(std::string_view key, std::optional<int64_t>& out) {
  const nlohmann::json* v = Get(key);
  if (!v) {
    out.reset();
    return;
  }
  int64_t x = 0;
  if (!JsonInt64(*v, x)) return TypeError(key, *v, "int64");
  out = x;
}

void FieldReader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Get(key);
  if (!v) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

void FieldReader::StrList(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Get(key);
  if (!v) return;
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  // Collected aside and moved at the end, so a bad element halfway leaves the caller's list as it
  // was.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    // A null element becomes an empty string rather than being dropped, which keeps the positions
    // of the others.
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(key, e, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

}  // namespace verimo::wire
