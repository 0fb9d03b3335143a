// Durations as numbers with units: "300ms", "-1.5h", "2h45m", "0".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::base {

// Nanoseconds.
using Duration = int64_t;
inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

// Signed decimal numbers, each with an optional fraction and a unit of ns, us
// (or µs), ms, s, m or h; a bare "0" is allowed. Errors quote the text
// refused ("time: invalid duration \"abc\"").
Result<Duration> ParseDuration(std::string_view s);
// The duration as hours, minutes and seconds down to the largest unit used
// ("1h30m0s", "250ms", "0s").
std::string FormatDuration(Duration d);

}  // namespace verimo::base
