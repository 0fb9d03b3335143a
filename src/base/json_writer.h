// The one JSON writer of the program, HTML escaping off: members in the
// order the caller gives them, two-space indentation on request, "{}" and
// "[]" for empty containers, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD. Values kept "as received" (proof bundles) go through Raw, which
// keeps every token byte for byte and only changes the white space between
// tokens.
//
//   JsonWriter w({.indent = 2});
//   w.BeginObject().Field("v", 1).Key("list").BeginArray().EndArray().EndObject();
//   WriteFileAtomic(path, w.Line());
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verimo::base {

class JsonWriter {
 public:
  struct Options {
    int indent = 0;            // 0: compact; 2: files meant for people
    bool escape_html = false;  // only the UI server's error replies turn this on
  };
  JsonWriter() = default;
  explicit JsonWriter(Options o) : opt_(o) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A complete JSON value in text form. Its tokens are copied unchanged and
  // re-indented to the writer's layout; an empty or blank text writes null.
  JsonWriter& Raw(std::string_view json);

  // Members: Key followed by the value.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& Field(std::string_view k, double v) { return Key(k).Double(v); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonWriter& Field(std::string_view k, I v) {
    if constexpr (std::is_signed_v<I>) return Key(k).Int(static_cast<int64_t>(v));
    else return Key(k).Uint(static_cast<uint64_t>(v));
  }
  // A list of texts: [] when empty.
  JsonWriter& StringList(std::string_view k, const std::vector<std::string>& v);
  // The member is left out when the value is empty or zero.
  JsonWriter& OmitEmpty(std::string_view k, std::string_view v) { return v.empty() ? *this : Field(k, v); }
  template <std::integral I>
  JsonWriter& OmitEmpty(std::string_view k, I v) { return v == 0 ? *this : Field(k, v); }
  JsonWriter& OmitEmptyRaw(std::string_view k, std::string_view json);

  // The document so far.
  const std::string& str() const { return out_; }
  // The document with a trailing line end, as files and replies carry it.
  std::string Line() const { return out_ + "\n"; }
  // The same, taking the document out of the writer instead of copying it.
  std::string TakeLine() && {
    out_.push_back('\n');
    return std::move(out_);
  }

 private:
  void BeforeValue();
  JsonWriter& End(char close);
  void Newline(size_t depth);
  Options opt_;
  std::string out_;
  struct Level { bool array; size_t count; };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// The JSON string literal for `s` (with quotes), HTML escaping off unless asked.
std::string JsonQuote(std::string_view s, bool escape_html = false);
// A double in JSON: the shortest text that reads back the same, exponent form
// below 1e-6 and from 1e21 on, without a leading zero in the exponent.
std::string JsonNumber(double v);
// Re-indents a JSON text without touching its tokens; indent 0 compacts it.
// Returns false when the text is not one well-formed JSON value.
bool JsonReformat(std::string_view in, int indent, size_t base_depth, std::string& out, bool escape_html = false);

}  // namespace verimo::base
