// Limits for JSON that arrives from outside (proof files, bundles, request
// bodies, store files).
//
// The JSON library builds a whole document in memory, one heap object per
// array or object, so a file of nothing but opening brackets costs many
// times its size before the parser finds anything wrong. The check below
// runs over the raw text first, without allocating, and refuses such input
// before the parser sees it. No format of the program nests deeper than a
// handful of levels.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace verimo::base {

inline constexpr int kMaxJsonDepth = 64;
// Values any outside document may hold, plus one per kJsonBytesPerValue
// bytes of its text. A parsed value costs up to about 100 bytes (an empty
// object in an array, a member in its map), so this keeps a document's
// cost near four times its size plus 50 MB, while a real proof file (a
// package of 100,000 files: about 4 values in 100 bytes per file) stays
// far below it.
inline constexpr size_t kMaxJsonValuesBase = 500'000;
inline constexpr size_t kJsonBytesPerValue = 25;

// Fails with "json: nesting depth exceeds 64" (the limit given) when an
// array or object in `text` lies deeper than `max_depth` levels. Brackets in
// strings do not count. The text is not otherwise checked; a malformed text
// is left for the parser to refuse.
Status CheckJsonDepth(std::string_view text, int max_depth = kMaxJsonDepth);

// CheckJsonDepth, and the number of values (members and elements; counted
// as separators and openings, an upper bound) against kMaxJsonValuesBase +
// size / kJsonBytesPerValue: "json: more than N values". For every
// document that comes from outside (proof files, server answers, request
// bodies), before the parser builds anything.
Status CheckJsonLimits(std::string_view text);

}  // namespace verimo::base
