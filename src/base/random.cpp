/*
 * Draws bytes from getrandom, repeating until the buffer is full, and can spell them as hex text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace verimo::base {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("Verimo: no random source\n", stderr);
      std::abort();
    }
    // getrandom may return fewer bytes than asked for: with 10 of 32 delivered, the next call
    // fills the remaining 22.
    p += r;
    n -= static_cast<size_t>(r);
  }
}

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
