#include "store/name_fold.h"

#include <utf8proc.h>

namespace verimo::store {
namespace {

// The next code point of `s` from `i`, advancing `i`.
int32_t Next(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return cp;
}

}  // namespace

int32_t SimpleFold(int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Capital I with dot has only a full (two-character) and a Turkic fold.
  if (cp == 0x130) return cp;
  utf8proc_int32_t buf[4];
  int last = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(cp, buf, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return buf[0];
  // A full fold of several characters (ß → ss): the simple fold is the lower
  // case form where there is one (ẞ → ß), else the character itself.
  return utf8proc_tolower(cp);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (x != y && SimpleFold(x) != SimpleFold(y)) return false;
      ++i, ++j;
      continue;
    }
    if (SimpleFold(Next(a, i)) != SimpleFold(Next(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace verimo::store

namespace verimo::store {

std::string FoldText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(SimpleFold(Next(s, i)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
  }
  return out;
}

}  // namespace verimo::store
