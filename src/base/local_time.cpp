/*
 * Breaks a Unix time down into local calendar fields and an offset from UTC, with one
 * implementation for each system. Where the local conversion fails, both fall back to UTC, leaving
 * the offset 0 and the zone empty.
 */
#include "base/local_time.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace verimo::base {

#ifdef _WIN32

// The C runtime's localtime refuses moments before 1970 and reads TZ rules of
// its own; the system's time zone conversion covers every date from 1601.
LocalTime ToLocalTime(int64_t unix_seconds) {
  LocalTime out;
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  // FILETIME counts 100-nanosecond ticks from 1601, which lies 11644473600 seconds before 1970; a
  // negative count means an earlier date and takes the UTC fallback.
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
  // The local fields are converted as if they were UTC, so the difference is the offset: one hour
  // ahead gives 36000000000 ticks, or 3600 seconds.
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

#else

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

#endif

}  // namespace verimo::base
