// The base layer's needs of the operating system on Windows: random bytes,
// local time and the processors it may use (the Linux forms are in
// os_linux.cpp).
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/local_time.h"
#include "base/processors.h"
#include "base/random.h"

namespace verimo::base {

unsigned Processors() {
  DWORD_PTR mine = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) && mine != 0) {
    unsigned n = 0;
    for (; mine; mine &= mine - 1) ++n;
    return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  if (n > 0 && ::BCryptGenRandom(nullptr, p, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::fputs("Verimo: no random source\n", stderr);
    std::abort();
  }
}

// The C runtime's localtime refuses moments before 1970 and reads TZ rules of
// its own; the system's time zone conversion covers every date from 1601.
LocalTime ToLocalTime(int64_t unix_seconds) {
  LocalTime out;
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  const int64_t ticks = (unix_seconds + 11644473600LL) * 10000000LL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  TIME_ZONE_INFORMATION tz{};
  if (ticks < 0 || !::FileTimeToSystemTime(&ft, &utc) || ::GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID ||
      !::SystemTimeToTzSpecificLocalTime(&tz, &utc, &local)) {
    gmtime_s(&out.tm, &when);
    return out;
  }
  FILETIME lft{};
  ::SystemTimeToFileTime(&local, &lft);
  const int64_t lticks = (static_cast<int64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
  out.offset_seconds = static_cast<long>((lticks - ticks) / 10000000LL);
  out.tm.tm_year = local.wYear - 1900;
  out.tm.tm_mon = local.wMonth - 1;
  out.tm.tm_mday = local.wDay;
  out.tm.tm_hour = local.wHour;
  out.tm.tm_min = local.wMinute;
  out.tm.tm_sec = local.wSecond;
  out.tm.tm_wday = local.wDayOfWeek;
  return out;
}

int64_t FromUtc(std::tm tm) { return static_cast<int64_t>(::_mkgmtime(&tm)); }

}  // namespace verimo::base
