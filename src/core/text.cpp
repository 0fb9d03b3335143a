/*
 * Lowers UTF-8 text in one pass, mapping ASCII bytes directly and sending longer sequences through
 * utf8proc.
 */
#include "core/text.h"

#include <utf8proc.h>

namespace verimo::core {

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      out.push_back(*p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : static_cast<char>(*p));
      ++p, --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Only one byte is copied and skipped on a decoding error, so valid characters right after a
    // stray byte are still lowered.
    if (n <= 0 || cp < 0) {
      out.push_back(static_cast<char>(*p));
      ++p, --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n, left -= n;
  }
  return out;
}

}  // namespace verimo::core
