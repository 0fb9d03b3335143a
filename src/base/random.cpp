#include "base/random.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace verimo::base {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
#ifdef _WIN32
  if (n > 0 && ::BCryptGenRandom(nullptr, p, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::fputs("Verimo: no random source\n", stderr);
    std::abort();
  }
#else
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("Verimo: no random source\n", stderr);
      std::abort();
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
#endif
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
