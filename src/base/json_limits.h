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

#include <string_view>

#include "base/error.h"

namespace verimo::base {

inline constexpr int kMaxJsonDepth = 64;

// Fails with "json: nesting depth exceeds 64" (the limit given) when an
// array or object in `text` lies deeper than `max_depth` levels. Brackets in
// strings do not count. The text is not otherwise checked; a malformed text
// is left for the parser to refuse.
Status CheckJsonDepth(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace verimo::base
