// Reading members of a decoded JSON object into plain records. Every record
// the program reads goes through JsonReader, in one of two forms:
//
// - strict (records from the seal server, proof files, request bodies):
//   unknown members are ignored, a missing or null member leaves the target
//   as it was (an optional target becomes empty), and a member of the wrong
//   type is an error naming the record and the member. Reading goes on after
//   the first error so callers that tolerate one still get the rest;
//   `status()` reports the first.
// - lenient (the program's own files in the data folder): a member present
//   with the right type overwrites the target; absent, null or mistyped
//   members leave it as it was, so defaults survive an older or damaged file.
//
// Integers must be JSON integers that fit the target; fractions and
// exponents are of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace verimo::base {

// The JSON type name of a value as decoders report it ("string", "number",
// "bool", "array", "object", "null").
std::string_view JsonTypeName(const nlohmann::json& v);

// Reads an int64 from a JSON integer; false for anything else (fractions,
// exponents, out-of-range values).
bool JsonInt64(const nlohmann::json& v, int64_t& out);

// "json: cannot unmarshal <type of v> into field <field> of type <want>".
Error JsonTypeError(const nlohmann::json& v, std::string_view field, std::string_view want);

// The member `key` of `obj`, or nullptr when `obj` is not an object or the
// member is missing or null.
const nlohmann::json* JsonMember(const nlohmann::json& obj, std::string_view key);

// The member `key` of `obj` when it is a string, else "": one member read
// leniently.
std::string JsonStr(const nlohmann::json& obj, std::string_view key);

// Parses JSON text from outside after CheckJsonLimits. A syntax error
// becomes an error whose text is the parser's explanation (without the
// library's bracketed prefix).
Result<nlohmann::json> ParseJson(std::string_view text);

class JsonReader {
 public:
  // How errors are worded in the strict form.
  enum class Wording {
    // "json: cannot unmarshal string into field Bundle.kind of type int"
    Field,
    // "json: cannot unmarshal string into kind": the page's request bodies,
    // whose answers name only the member the page sent.
    Member,
  };

  // The strict form. `record` names the record in error texts ("Bundle"). A
  // null value reads as an object with no members. The reader keeps a
  // pointer to `j`, which must outlive it.
  JsonReader(const nlohmann::json& j, std::string_view record, Wording wording = Wording::Field);
  // The lenient form: no errors, mistyped members are passed over.
  static JsonReader Lenient(const nlohmann::json& j);

  // True when the value was an object (a null one reads as all-missing).
  bool is_object() const { return obj_ != nullptr; }
  // The member, or nullptr when it is missing or null.
  const nlohmann::json* Get(std::string_view key) const;

  void Str(std::string_view key, std::string& out);
  void OptStr(std::string_view key, std::optional<std::string>& out);
  void Int(std::string_view key, int64_t& out);
  void Int(std::string_view key, int& out);
  void OptInt(std::string_view key, std::optional<int64_t>& out);
  void Bool(std::string_view key, bool& out);
  void OptBool(std::string_view key, std::optional<bool>& out);
  // Strict: a null element reads as "", any other non-string is an error.
  // Lenient: elements that are not strings are left out.
  void StrList(std::string_view key, std::vector<std::string>& out);

  // A strict reader refuses a null value too ("into value of type <record>"),
  // for records that must be present.
  void RequireObject();
  // Records a type error for `key` (for members read by the caller).
  void TypeError(std::string_view key, const nlohmann::json& v, std::string_view want);
  // Records an error from a nested decoder, unless one is already recorded.
  void Fail(const Error& e);

  const Status& status() const { return status_; }

 private:
  JsonReader() = default;

  const nlohmann::json* obj_ = nullptr;
  const nlohmann::json* value_ = nullptr;
  std::string record_;
  Wording wording_ = Wording::Field;
  bool lenient_ = false;
  Status status_;
};

}  // namespace verimo::base
