// Base64 in the four forms the program meets: the standard alphabet with
// "=" padding (signatures), and the URL-safe alphabet without padding (JSON
// Web Keys), plus the two other combinations for completeness. Decoding
// follows the usual strict reading: a padded form requires its padding, an
// unpadded form refuses "=", any other byte outside the alphabet is refused,
// except that line breaks (CR and LF) are skipped as MIME-wrapped data has them.
#pragma once

#include <string>
#include <string_view>

namespace verimo::base {

enum class Base64Form {
  kStd,     // "+/" with "=" padding
  kRawStd,  // "+/" without padding
  kURL,     // "-_" with "=" padding
  kRawURL,  // "-_" without padding
};

std::string Base64Encode(std::string_view data, Base64Form form = Base64Form::kStd);
// Decodes `text` into `out`; returns false (and leaves `out` alone) when the
// text is not valid in `form`.
bool Base64Decode(std::string_view text, std::string& out, Base64Form form = Base64Form::kStd);

}  // namespace verimo::base
