#include "base/duration.h"

#include <gtest/gtest.h>

namespace verimo::base {
namespace {

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } ok[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * kSecond},
      {"2m", 120 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"-1.5h", -5400 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"300ms", 300 * kMillisecond},
      {"10us", 10000},
      {"10\xc2\xb5s", 10000},
      {"10\xce\xbcs", 10000},
      {"7ns", 7},
      {"1h1m1s1ms", 3661 * kSecond + kMillisecond},
      {"9223372036854775807ns", INT64_MAX},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.msg);
  }
}

TEST(Duration, Format) {
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(5400 * kSecond), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500 * kMillisecond), "1.5s");
  EXPECT_EQ(FormatDuration(250 * kMillisecond), "250ms");
  EXPECT_EQ(FormatDuration(-2 * kSecond), "-2s");
}

}  // namespace
}  // namespace verimo::base
