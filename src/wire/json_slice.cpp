/*
 * Finds where values begin and end in a JSON text by stepping over tokens, and returns views of
 * those bytes. MemberBytes and ElementBytes walk the outermost container and leave inner values to
 * SkipValue, which in turn relies on SkipString. The skip functions pass an index forward and
 * report failure as kBad. The returned views point into the caller's text and are valid only as
 * long as it is.
 */
#include "wire/json_slice.h"

#include <string>

#include <nlohmann/json.hpp>

namespace verimo::wire {
namespace {

constexpr size_t kBad = std::string_view::npos;

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

// `i` at an opening quote; returns the index after the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Steps over the escaped character, so the quote in \" does not end the string. A backslash at
    // the very end pushes i past the size and the result is kBad.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return kBad;
}

// `i` at the first byte of a value; returns the index after it. Containers
// are walked with a depth counter rather than recursion, so deeply nested
// answers cannot exhaust the stack.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kBad;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      // Strings are skipped whole so that brackets inside them are not counted: in {"a":"}"} the
      // first } is only text.
      if (d == '"') {
        i = SkipString(s, i);
        if (i == kBad) return kBad;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        // The walk starts on an opening bracket, so depth is at least 1 before a closing one is
        // met and cannot drop below zero.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kBad;
  }
  size_t start = i;
  while (i < s.size() && !IsWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':') ++i;
  // An empty run means no value stood here, as after the comma in [1,].
  return i == start ? kBad : i;
}

// The text of a key token (quotes included) as a plain string.
bool KeyEquals(std::string_view token, std::string_view key) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  try {
    return nlohmann::json::parse(token).get<std::string>() == key;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<std::string_view> MemberBytes(std::string_view json, std::string_view key) {
  size_t i = SkipWs(json, 0);
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  i = SkipWs(json, i + 1);
  std::optional<std::string_view> found;
  if (i < json.size() && json[i] == '}') return std::nullopt;
  for (;;) {
    // Also reached after a comma, so a trailing one as in {"a":1,} gives nullopt.
    if (i >= json.size() || json[i] != '"') return std::nullopt;
    size_t kend = SkipString(json, i);
    if (kend == kBad) return std::nullopt;
    bool match = KeyEquals(json.substr(i, kend - i), key);
    i = SkipWs(json, kend);
    if (i >= json.size() || json[i] != ':') return std::nullopt;
    i = SkipWs(json, i + 1);
    size_t vend = SkipValue(json, i);
    if (vend == kBad) return std::nullopt;
    // The walk goes on after a match, so a later duplicate replaces it: {"a":1,"a":[2]} gives [2]
    // for a. It also means that a malformed remainder still yields nullopt.
    if (match) found = json.substr(i, vend - i);
    i = SkipWs(json, vend);
    if (i >= json.size()) return std::nullopt;
    if (json[i] == '}') return found;
    if (json[i] != ',') return std::nullopt;
    i = SkipWs(json, i + 1);
  }
}

std::optional<std::vector<std::string_view>> ElementBytes(std::string_view json) {
  size_t i = SkipWs(json, 0);
  if (i >= json.size() || json[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  i = SkipWs(json, i + 1);
  if (i < json.size() && json[i] == ']') return out;
  for (;;) {
    size_t vend = SkipValue(json, i);
    if (vend == kBad) return std::nullopt;
    // For [1, [2, 3]] the slices are 1 and [2, 3]; inner spacing is kept.
    out.push_back(json.substr(i, vend - i));
    i = SkipWs(json, vend);
    if (i >= json.size()) return std::nullopt;
    if (json[i] == ']') return out;
    if (json[i] != ',') return std::nullopt;
    i = SkipWs(json, i + 1);
  }
}

}  // namespace verimo::wire
