// Date and size texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "i18n/i18n.h"

namespace verimo::i18n {
namespace {

TEST(Size, Texts) {
  // MiB is binary while GB and TB are decimal, so 200 MiB is 209,715,200 bytes and shows as 209.7
  // MB.
  constexpr int64_t MiB = 1024 * 1024, GB = 1000LL * 1000 * 1000, TB = GB * 1000;
  struct Case {
    const char* lang;
    int64_t bytes;
    const char* want;
  };
  // Below 1000 the count is printed whole. 999960 is 999.96 kB, which one decimal would round to
  // 1000.0, so the unit must be chosen with rounding in mind. INT64_MIN has no positive
  // counterpart in int64_t, so negative counts cannot be handled by negating them.
  const Case cases[] = {
      {"en", 0, "0 B"},
      {"en", 999, "999 B"},
      {"de", 999, "999 B"},
      {"fr", 999, "999 o"},
      {"en", -5, "-5 B"},
      {"en", INT64_MIN, "-9223372036854775808 B"},
      {"en", 1000, "1.0 kB"},
      {"en", 1500, "1.5 kB"},
      {"de", 1500, "1,5 kB"},
      {"fr", 1500, "1,5 ko"},
      {"es-MX", 1500, "1,5 kB"},
      {"xx", 1500, "1.5 kB"},
      {"en", 999960, "1.0 MB"},  // rounding to 1000.0 kB moves up a unit
      {"en", 200 * MiB, "209.7 MB"},  // what a file manager shows for 200 MiB
      {"fr", 200 * MiB, "209,7 Mo"},
      {"fr", 3 * GB / 2, "1,5 Go"},
      {"en", TB, "1.0 TB"},
      {"en", 5000 * TB, "5000.0 TB"},  // TB is the largest unit
      {"it", INT64_MAX, "9223372,0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Size(c.lang, c.bytes), c.want) << c.lang << " " << c.bytes;
}

// Sets TZ for one test and restores it afterwards.
class DateTimeTest : public ::testing::Test {
 protected:
  // The 1 overwrites an existing TZ, and tzset makes the C library take up the new value at once.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Runs after a failed assertion too. A TZ that was not set is removed again, since an empty one
  // would not mean the same.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Read while the fixture is constructed, before a test body can call SetZone. The value is
  // copied because setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved_ = [] {
    const char* v = std::getenv("TZ");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
};

// Unix milliseconds of a UTC calendar time.
int64_t UtcMs(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  // tm counts years from 1900 and months from 0, so March 2026 is 126 and 2.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, where mktime would shift them by the zone
  // just set.
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

TEST_F(DateTimeTest, Utc) {
  SetZone("UTC");
  struct Case {
    const char* lang;
    int64_t ms;
    const char* want;
  };
  // The extra 999 ms stay within the same second. For -1 ms the division must round down to second
  // -1; cutting towards zero would show 1970. Portuguese has no texts here and gets the English
  // form.
  const Case cases[] = {
      {"en", UtcMs(2026, 1, 2, 3, 4, 5), "January 2, 2026 03:04:05 (UTC)"},
      {"en", UtcMs(2026, 1, 2, 3, 4, 5) + 999, "January 2, 2026 03:04:05 (UTC)"},
      {"de", UtcMs(2026, 3, 5, 14, 3, 9), "5. März 2026, 14:03:09 (UTC)"},
      {"es", UtcMs(2026, 3, 5, 14, 3, 9), "5 de marzo de 2026, 14:03:09 (UTC)"},
      {"fr", UtcMs(2026, 3, 5, 14, 3, 9), "5 mars 2026, 14:03:09 (UTC)"},
      {"it", UtcMs(2026, 12, 31, 23, 59, 59), "31 dicembre 2026, 23:59:59 (UTC)"},
      {"pt", UtcMs(2026, 8, 1, 0, 0, 0), "August 1, 2026 00:00:00 (UTC)"},
      {"en", -1, "December 31, 1969 23:59:59 (UTC)"},  // before 1970 rounds down
      {"en", 0, "January 1, 1970 00:00:00 (UTC)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTime(c.lang, c.ms), c.want) << c.lang << " " << c.ms;
}

TEST_F(DateTimeTest, ZonesWithAndWithoutNames) {
  struct Case {
    const char* tz;
    const char* lang;
    int64_t ms;
    const char* want;
  };
  // Both moments are 14:03:09 in Central Europe, one hour ahead in winter and two in summer.
  const int64_t winter = UtcMs(2026, 3, 5, 13, 3, 9), summer = UtcMs(2026, 7, 5, 12, 3, 9);
  // POSIX zone texts count west as positive, so CET-1 lies an hour ahead of UTC, and they carry
  // their own rules without needing zone files. A name that is merely an offset, such as <+0530>,
  // is left out of the result, and a zero offset is written as plain UTC. NST3:30 takes 13:03 back
  // to 09:33.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "de", winter, "5. März 2026, 14:03:09 (CET, UTC+01:00)"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "en", winter, "March 5, 2026 14:03:09 (CET, UTC+01:00)"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "fr", summer, "5 juillet 2026, 14:03:09 (CEST, UTC+02:00)"},
      {"<+0530>-5:30", "en", winter, "March 5, 2026 18:33:09 (UTC+05:30)"},
      {"<-03>3", "es", winter, "5 de marzo de 2026, 10:03:09 (UTC-03:00)"},
      {"NST3:30", "en", winter, "March 5, 2026 09:33:09 (NST, UTC-03:30)"},
      {"GMT0", "en", winter, "March 5, 2026 13:03:09 (GMT, UTC)"},
  };
  for (const auto& c : cases) {
    // Set inside the loop, as each case has a zone of its own.
    SetZone(c.tz);
    EXPECT_EQ(DateTime(c.lang, c.ms), c.want) << c.tz << " " << c.lang;
  }
}

// The short names of named zones come from the system's time-zone data.
TEST_F(DateTimeTest, SystemZoneData) {
  // Without the data files a zone name cannot be resolved, so the test is skipped instead of
  // failing.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time-zone data";
  SetZone("Europe/Berlin");
  EXPECT_EQ(DateTime("de", UtcMs(2026, 3, 5, 13, 3, 9)), "5. März 2026, 14:03:09 (CET, UTC+01:00)");
  EXPECT_EQ(DateTime("it", UtcMs(2026, 7, 5, 12, 3, 9)), "5 luglio 2026, 14:03:09 (CEST, UTC+02:00)");
  SetZone("America/Sao_Paulo");  // its data names the zone only by its offset
  EXPECT_EQ(DateTime("en", UtcMs(2026, 3, 5, 13, 3, 9)), "March 5, 2026 10:03:09 (UTC-03:00)");
  // The offset matches the <+0530> case above, but this zone has a real short name, so IST
  // appears.
  SetZone("Asia/Kolkata");
  EXPECT_EQ(DateTime("en", UtcMs(2026, 3, 5, 13, 3, 9)), "March 5, 2026 18:33:09 (IST, UTC+05:30)");
}

}  // namespace
}  // namespace verimo::i18n
