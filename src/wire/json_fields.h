// Reading members of a decoded JSON object into plain records, with the
// rules the seal-server records are exchanged under: unknown members are
// ignored, a missing or null member leaves the target as it was (an optional
// target becomes empty), and a member of the wrong type is an error that
// names the record and the member. Reading goes on after the first error so
// callers that tolerate one still get the rest; `status()` reports the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace verimo::wire {

class FieldReader {
 public:
  // `record` names the record in error texts ("Bundle").
  FieldReader(const nlohmann::json& j, std::string_view record);

  // True when `j` was an object (a null object reads as all-missing).
  bool is_object() const { return obj_ != nullptr; }
  // The member, or nullptr when it is missing or null.
  const nlohmann::json* Get(std::string_view key) const;

  void Str(std::string_view key, std::string& out);
  void OptStr(std::string_view key, std::optional<std::string>& out);
  void Int(std::string_view key, int64_t& out);
  void Int(std::string_view key, int& out);
  void OptInt(std::string_view key, std::optional<int64_t>& out);
  void Bool(std::string_view key, bool& out);
  void StrList(std::string_view key, std::vector<std::string>& out);

  // Records a type error for `key` (for members read by the caller).
  void TypeError(std::string_view key, const nlohmann::json& v, std::string_view want);
  // Records an error from a nested decoder, unless one is already recorded.
  void Fail(const base::Error& e);

  const base::Status& status() const { return status_; }

 private:
  const nlohmann::json* obj_ = nullptr;
  std::string record_;
  base::Status status_;
};

// The JSON type name of a value as decoders report it ("string", "number",
// "bool", "array", "object", "null").
std::string_view JsonTypeName(const nlohmann::json& v);

// Reads an int64 from a JSON integer; false for anything else (fractions,
// exponents, out-of-range values).
bool JsonInt64(const nlohmann::json& v, int64_t& out);

// Parses JSON text. A syntax error becomes an error whose text is the
// parser's explanation (without the library's bracketed prefix).
base::Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace verimo::wire
