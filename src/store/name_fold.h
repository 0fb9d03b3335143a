// Comparing file names without regard to letter case, by Unicode simple case
// folding: each character folds to one character (so "ß" does not match
// "ss", but "ẞ" matches "ß" and the Kelvin sign matches "k").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace verimo::store {

// The simple case fold of one code point.
int32_t SimpleFold(int32_t cp);

// True when `a` and `b` are equal under simple case folding. Bytes that are
// not valid UTF-8 count as U+FFFD each.
bool EqualFold(std::string_view a, std::string_view b);

// `s` with every character simply folded (invalid bytes as U+FFFD), so that
// EqualFold(a, b) is FoldText(a) == FoldText(b): a key for looking names up.
std::string FoldText(std::string_view s);

}  // namespace verimo::store
