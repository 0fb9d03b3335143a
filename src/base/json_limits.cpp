#include "base/json_limits.h"

#include "base/strings.h"

namespace verimo::base {

Status CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0, n = text.size(); i < n; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return Fail(Sprintf("json: nesting depth exceeds %d", max_depth));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

Status CheckJsonLimits(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return st;
  const size_t limit = kMaxJsonValuesBase + text.size() / kJsonBytesPerValue;
  size_t values = 1;
  bool in_string = false;
  for (size_t i = 0, n = text.size(); i < n; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == ',' || c == '[' || c == '{') ++values;
  }
  if (values > limit) return Fail(Sprintf("json: more than %zu values", limit));
  return {};
}

}  // namespace verimo::base
