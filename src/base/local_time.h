// The local time of a moment, with its offset from UTC and the zone's
// abbreviation, for any date (also before 1970).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace verimo::base {

struct LocalTime {
  std::tm tm{};             // the broken-down local time
  long offset_seconds = 0;  // local time minus UTC
  std::string zone;         // abbreviation such as "CET"; "" when the system has none
};

// `unix_seconds` in the local time zone; UTC (zone "") when it cannot be
// converted.
LocalTime ToLocalTime(int64_t unix_seconds);

// The moment a broken-down UTC time names, in seconds since 1970 (fields
// out of range are carried over, as mktime does).
int64_t FromUtc(std::tm tm);

}  // namespace verimo::base
