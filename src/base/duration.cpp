/*
 * Turns text such as "2h45m" into signed nanoseconds and back. Parsing strips one leading sign,
 * then loops over number and unit pairs, scaling each through the unit table and adding it to an
 * unsigned total that gets its sign at the end. Formatting likewise works on an unsigned magnitude
 * and puts the minus back last. Errors quote the whole input, not just the part that failed.
 */
#include "base/duration.h"

#include <limits>

#include "base/strings.h"

namespace verimo::base {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteText(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too; any other number needs a unit.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tests before multiplying, so v never wraps: after 922337203685477580 a final 7 still fits
      // int64, an 8 does not. The loop runs on to consume the remaining digits.
      if (v > (kMax - (s[i] - '0')) / 10) overflow = true;
      else v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // fraction
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (f < (kMax - 9) / 10) {  // digits past int64 precision are dropped
          f = f * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass, but a dot with no digit on either side is refused.
    if (!pre && !post) return invalid();
    // unit
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + QuoteText(orig));
    // The unit runs up to the next digit or dot, so in "1h-5m" it is "h-", which is unknown: a
    // sign can only lead the whole text.
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits)
      if (k.name == u) unit = &k;
    if (!unit) return Fail("time: unknown unit " + QuoteText(u) + " in duration " + QuoteText(orig));
    if (v > kMax / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 5 * (3.6e12 / 10) = 1.8e12 ns to the 3.6e12 of
      // the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid();
    }
    // Both operands are at most kMax, so the unsigned sum cannot wrap before the check below, and
    // the final negation cannot overflow.
    total += v;
    if (total > kMax) return invalid();
  }
  return neg ? -static_cast<int64_t>(total) : static_cast<int64_t>(total);
}

std::string FormatDuration(Duration d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Adding 1 before negating keeps the most negative int64 from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1000000000ull) {
    // below one second: a single unit with a fraction
    const char* unit;
    uint64_t div;
    if (u < 1000) { unit = "ns"; div = 1; }
    else if (u < 1000000) { unit = "\xc2\xb5s"; div = 1000; }
    else { unit = "ms"; div = 1000000; }
    out = std::to_string(u / div);
    uint64_t frac = u % div;
    if (frac) {
      // Adding div keeps the leading zeros: 1050000 ns leaves frac 50000, "1050000" loses its
      // first digit, and trimming gives "05", hence "1.05ms".
      std::string fs = std::to_string(frac + div).substr(1);
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      out += "." + fs;
    }
    out += unit;
  } else {
    uint64_t secs = u / 1000000000ull, frac = u % 1000000000ull;
    // Smaller units are kept once a larger one appears: 3600 seconds print as "1h0m0s", 90 as
    // "1m30s".
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = std::to_string(s);
    if (frac) {
      std::string fs = std::to_string(frac + 1000000000ull).substr(1);
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      sec += "." + fs;
    }
    if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec + "s";
    else if (m) out = std::to_string(m) + "m" + sec + "s";
    else out = sec + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace verimo::base
