/*
 * Spells random bytes as hex, two digits a byte with the high half first: 0x3f becomes "3f".
 */
#include "base/random.h"

namespace verimo::base {

std::string RandomHex(size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string raw(n, '\0');
  RandomBytes(raw.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace verimo::base
