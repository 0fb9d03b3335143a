#include "base/json_limits.h"

#include "base/strings.h"

namespace verimo::base {

namespace {

// One pass over the text outside its strings: the deepest nesting, stopped
// as soon as it passes max_depth, and a count of values (each comma and each
// opening bracket starts one).
struct Shape {
  bool too_deep = false;
  size_t values = 1;
};

Shape Scan(std::string_view text, int max_depth) {
  Shape shape;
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
        ++shape.values;
        if (++depth > max_depth) {
          shape.too_deep = true;
          return shape;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',': ++shape.values; break;
      default: break;
    }
  }
  return shape;
}

}  // namespace

Status CheckJsonDepth(std::string_view text, int max_depth) {
  if (Scan(text, max_depth).too_deep) return Fail(Sprintf("json: nesting depth exceeds %d", max_depth));
  return {};
}

Status CheckJsonLimits(std::string_view text) {
  const int max_depth = kMaxJsonDepth;
  const Shape shape = Scan(text, max_depth);
  if (shape.too_deep) return Fail(Sprintf("json: nesting depth exceeds %d", max_depth));
  const size_t limit = kMaxJsonValuesBase + text.size() / kJsonBytesPerValue;
  if (shape.values > limit) return Fail(Sprintf("json: more than %zu values", limit));
  return {};
}

}  // namespace verimo::base
