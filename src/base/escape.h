// Showing outside text (file names, paths, error texts) on a terminal or in
// a line-based log without letting it act: control characters would move
// the cursor, hide text or start new lines that look like the program's own.
#pragma once

#include <string>
#include <string_view>

namespace verimo::base {

// `s` with every control character written as an escape: "\n", "\r", "\t",
// and "\xNN" for the other C0 characters and DEL; C1 controls (U+0080 to
// U+009F), bidirectional controls, zero-width and other invisible format
// characters, and the line and paragraph separators as "\uNNNN" (or
// "\UNNNNNNNN" beyond U+FFFF); bytes that are not UTF-8 as "\xNN".
// Everything else, the backslash included, stays as it is.
std::string EscapeControl(std::string_view s);

}  // namespace verimo::base
