// Text from outside never acts on a terminal or splits a log entry: control
// characters, broken UTF-8 and characters that hide or reorder text are
// written as escapes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/escape.h"
#include "base/logger.h"

namespace verimo {
namespace {

TEST(Escape, ControlCharactersAndBrokenUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ä ✓ 😀", "plain ä ✓ 😀"},
      {"back\\slash", "back\\slash"},
      {"\x1b[31m", "\\x1b[31m"},
      {"a\r\nb", "a\\r\\nb"},
      {"\xc2\x9b" "2J", "\\u009b2J"},  // the one-byte CSI, written as UTF-8
      {"\x9b" "2J", "\\x9b2J"},         // and as a lone byte
      {"\xe0\x80\x80", "\\xe0\\x80\\x80"},
      // A right-to-left override would print "report-exe.pdf" for this
      // name; isolates, marks and zero-width characters hide or reorder too.
      {"report-\u202efdp.exe", "report-\\u202efdp.exe"},
      {"a\u2066b\u2069\u200fc\u061c", "a\\u2066b\\u2069\\u200fc\\u061c"},
      {"zero\u200bwidth\ufeff\u00ad", "zero\\u200bwidth\\ufeff\\u00ad"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"tag\U000e0041", "tag\\U000e0041"},
      // Visible neighbours of those ranges stay as they are.
      {"\u2010\u2027\u2030\u00ac\u00ae", "\u2010\u2027\u2030\u00ac\u00ae"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EscapeControl(c.in), c.out) << c.out;
}

TEST(Log, EveryEntryStaysOneLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(base::LogLine(0, "job 1: hashing /tmp/a\n1970/01/01 00:00:00 stopped"),
            "1970/01/01 00:00:00 job 1: hashing /tmp/a\\n1970/01/01 00:00:00 stopped\n");
  EXPECT_EQ(base::LogLine(0, "x\x1b[2K\n"), "1970/01/01 00:00:00 x\\x1b[2K\n");
  EXPECT_EQ(base::LogLine(0, "job 1: verify /tmp/\u202etxt.exe"), "1970/01/01 00:00:00 job 1: verify /tmp/\\u202etxt.exe\n");
}

}  // namespace
}  // namespace verimo
