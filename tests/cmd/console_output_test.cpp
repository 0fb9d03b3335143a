// What console mode prints and returns: exit codes scripts can trust, and
// names that cannot act on the terminal; the log keeps one line per entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/escape.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "cmd/console.h"

namespace verimo {
namespace {

struct Printed {
  int code;
  std::string out;
};

Printed Print(const std::string& view) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  cmd::Options o;
  int code = cmd::printResult(o, view, "en", f);
  std::fclose(f);
  Printed p{code, std::string(buf, len)};
  std::free(buf);
  return p;
}

std::string VerifyView(std::string_view verdict, std::string_view name) {
  base::JsonWriter w;
  w.BeginObject().Field("id", "j1").Field("kind", "verify").Field("state", "done");
  w.Key("result").BeginObject().Field("kind", "file").Field("verdict", verdict).Field("name", name);
  w.Field("size", 1).Field("hash", "ab").EndObject().EndObject();
  return w.str();
}

TEST(Console, ExitCodesAndEscapedNames) {
  const std::string hidden = "report\x1b[8m.pdf\nanchored";
  struct Case {
    const char* verdict;
    std::string name;
    int code;
    std::string line;
  } cases[] = {
      {"anchored", "a.txt", 0, "a.txt: anchored  ab\n"},
      {"none", "a.txt", 3, "a.txt: none  ab\n"},
      {"mismatch", "a.txt", 3, "a.txt: mismatch  ab\n"},
      {"notRegistered", "a.txt", 3, "a.txt: notRegistered  ab\n"},
      {"offline", "a.txt", 1, "a.txt: offline  ab\n"},
      {"error", "a.txt", 3, "a.txt: error  ab\n"},
      // A changed copy is not the sealed file.
      {"partial", "a.txt", 3, "a.txt: partial  ab\n"},
      {"package", "a.txt", 0, "a.txt: package  ab\n"},
      // The hidden part stays visible, and no second line appears.
      {"mismatch", hidden, 3, "report\\x1b[8m.pdf\\nanchored: mismatch  ab\n"},
      {"none", "tab\there\rdel\x7f", 3, "tab\\there\\rdel\\x7f: none  ab\n"},
  };
  for (const auto& c : cases) {
    auto p = Print(VerifyView(c.verdict, c.name));
    EXPECT_EQ(p.code, c.code) << c.verdict;
    EXPECT_EQ(p.out, c.line) << c.verdict;
  }
}

TEST(Console, FolderPathsAndProofNamesAreEscaped) {
  std::string view = R"({"id":"j","state":"done","proofs":[{"hash":"h","name":"x\u001b]0;t\u0007.txt","status":"queued"}],)"
                     R"("result":{"kind":"folder","verdict":"partial","name":"d","hash":"f","files":[)"
                     R"({"path":"d/a\nb","hash":"1","size":1,"status":"none"}]}})";
  auto p = Print(view);
  EXPECT_EQ(p.code, 3);  // only some files of the folder are sealed
  EXPECT_EQ(p.out,
            "h  Queued  x\\x1b]0;t\\x07.txt\n"
            "d: partial  f\n"
            "  none       d/a\\nb\n");
}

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
