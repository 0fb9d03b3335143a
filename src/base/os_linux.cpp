// The base layer's needs of the operating system on Linux: random bytes,
// local time and the processors it may use (the Windows forms are in
// os_windows.cpp).
#include <sched.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/local_time.h"
#include "base/processors.h"
#include "base/random.h"

namespace verimo::base {

unsigned Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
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
}

LocalTime ToLocalTime(int64_t unix_seconds) {
  LocalTime out;
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  if (::localtime_r(&when, &out.tm) == nullptr) {
    if (::gmtime_r(&when, &out.tm) == nullptr) out.tm = std::tm{};
    return out;
  }
  out.offset_seconds = out.tm.tm_gmtoff;
  if (out.tm.tm_zone != nullptr) out.zone = out.tm.tm_zone;
  return out;
}

int64_t FromUtc(std::tm tm) { return static_cast<int64_t>(::timegm(&tm)); }

}  // namespace verimo::base
