// What console mode prints and returns: exit codes scripts can trust, and
// names that cannot act on the terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/escape.h"
#include "base/json_writer.h"
#include "cmd/console.h"

namespace verimo {
namespace {

struct Printed {
  int code;
  std::string out;
};

// Runs printResult with default options and the language "en" on an in-memory stream, and returns
// the exit code with every byte written. open_memstream allocates the buffer itself, so this
// function has to free it.
Printed Print(const std::string& view) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  cmd::Options o;
  int code = cmd::printResult(o, view, "en", f);
  // The close must come before the copy: buf and len are only brought up to date when the stream
  // is flushed or closed.
  std::fclose(f);
  Printed p{code, std::string(buf, len)};
  std::free(buf);
  return p;
}

// Builds the view of a finished verify job. The JSON writer is used rather than plain
// concatenation because the names hold control bytes, which a JSON string may not carry raw.
std::string VerifyView(std::string_view verdict, std::string_view name) {
  base::JsonWriter w;
  w.BeginObject().Field("id", "j1").Field("kind", "verify").Field("state", "done");
  w.Key("result").BeginObject().Field("kind", "file").Field("verdict", verdict).Field("name", name);
  w.Field("size", 1).Field("hash", "ab").EndObject().EndObject();
  return w.str();
}

// Three exit codes are told apart: 0 for "anchored" and "package", 1 for "offline", where no
// answer could be had, and 3 for the other verdicts.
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
    // The whole output is compared, so a stray second line fails the case as well.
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

}  // namespace
}  // namespace verimo
