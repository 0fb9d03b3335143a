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

// Runs printResult with default options, apart from the language, on an in-memory stream and
// returns its exit code with all the bytes it wrote, so a test can compare whole outputs, spacing
// included.
Printed Print(const std::string& view, const char* lang = "en") {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  cmd::Options o;
  int code = cmd::printResult(o, view, lang, f);
  // open_memstream brings buf and len up to date only on a flush or close, so the stream has to be
  // closed before the copy below. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  Printed p{code, std::string(buf, len)};
  std::free(buf);
  return p;
}

// A verification's job view; `evidence` is the result's evidence list.
std::string VerifyView(std::string_view verdict, std::string_view name, std::string_view evidence = "[]") {
  base::JsonWriter w;
  w.BeginObject().Field("id", "j1").Field("kind", "verify").Field("state", "done");
  w.Key("result").BeginObject().Field("kind", "file").Field("verdict", verdict).Field("name", name);
  // Raw splices evidence in as it stands, so it has to be a complete JSON value. The hash ab is
  // what ends the first printed line in the cases below.
  w.Field("size", 1).Field("hash", "ab").Key("evidence").Raw(evidence).EndObject().EndObject();
  return w.str();
}

TEST(Console, ExitCodesAndEscapedNames) {
  // ESC [8m asks a terminal to conceal what follows, and the line feed would start a line that
  // looks like a separate result.
  const std::string hidden = "report\x1b[8m.pdf\nanchored";
  const std::string server = R"([{"checked":true,"detail":"seal.example","kind":"server","time":0}])";
  const std::string stamp = R"([{"checked":true,"detail":"Test TSA","kind":"rfc3161","time":0}])";
  // The same two kinds of evidence with checked set to false: they are printed under a heading of
  // their own and do not earn exit code 0.
  const std::string claims =
      R"([{"checked":false,"detail":"seal.example","kind":"server","time":0},)"
      R"({"checked":false,"detail":"Test TSA","kind":"rfc3161","time":0}])";
  // The expected text is complete, so values the view leaves out show as gaps: a time of 0 prints
  // nothing after "at". Code 0 needs a positive verdict and checked evidence, offline gives 1, and
  // the other rows give 3.
  struct Case {
    const char* verdict;
    std::string name;
    std::string evidence;
    int code;
    std::string out;
  } cases[] = {
      {"anchored", "a.txt", server, 0, "a.txt: confirmed by seal.example  ab\n  \xE2\x9C\x93 Confirmed by the seal server seal.example\n"},
      {"sealed", "a.txt", stamp, 0,
       "a.txt: time-stamped by Test TSA  ab\n"
       "  \xE2\x9C\x93 Time-stamped by Test TSA at  (RFC 3161, checked on this computer)\n"},
      // A positive verdict that rests on nothing checked here is no match.
      {"anchored", "a.txt", "[]", 3, "a.txt:   ab\n"},
      {"sealed", "a.txt", claims, 3,
       "a.txt:   ab\n  claimed, not checked:\n    The seal server seal.example could not be asked\n"
       "    Time stamp from Test TSA at  \xE2\x80\x93 not checked: this computer does not trust its authority\n"},
      {"none", "a.txt", "[]", 3, "a.txt: not sealed  ab\n"},
      {"mismatch", "a.txt", "[]", 3, "a.txt: forged or changed \xE2\x80\x93 does not match:   ab\n"},
      {"notRegistered", "a.txt", "[]", 3, "a.txt: not registered on the seal server  ab\n"},
      {"offline", "a.txt", claims, 1,
       "a.txt: not verified \xE2\x80\x93 the seal server seal.example could not be reached and no evidence could be "
       "checked on this computer  ab\n  claimed, not checked:\n    The seal server seal.example could not be asked\n"
       "    Time stamp from Test TSA at  \xE2\x80\x93 not checked: this computer does not trust its authority\n"},
      {"error", "a.txt", "[]", 3, "a.txt: error \xE2\x80\x93   ab\n"},
      // A changed copy is not the sealed file.
      {"partial", "a.txt", server, 3, "a.txt: modified copy of the sealed file   ab\n  \xE2\x9C\x93 Confirmed by the seal server seal.example\n"},
      {"package", "a.txt", server, 0,
       "a.txt: member of the sealed package , confirmed by seal.example  ab\n  \xE2\x9C\x93 Confirmed by the seal server seal.example\n"},
      // The hidden part stays visible, and no second line appears.
      {"none", hidden, "[]", 3, "report\\x1b[8m.pdf\\nanchored: not sealed  ab\n"},
      {"none", "tab\there\rdel\x7f", "[]", 3, "tab\\there\\rdel\\x7f: not sealed  ab\n"},
  };
  for (const auto& c : cases) {
    auto p = Print(VerifyView(c.verdict, c.name, c.evidence));
    EXPECT_EQ(p.code, c.code) << c.verdict << " " << c.evidence;
    EXPECT_EQ(p.out, c.out) << c.verdict << " " << c.evidence;
  }
}

// What does not match is said in the user's language, as on the page.
TEST(Console, MismatchedMembersAreNamedInWords) {
  // The codes signature and timestamps are replaced by wording in the chosen language, while novel
  // has none and is printed as it came. The parts are joined with a semicolon.
  const std::string view =
      R"({"id":"j1","kind":"verify","state":"done","result":{"kind":"file","verdict":"mismatch","name":"a.txt",)"
      R"("hash":"ab","mismatch":["signature","timestamps","novel"]}})";
  auto en = Print(view);
  EXPECT_EQ(en.code, 3);
  EXPECT_EQ(en.out,
            "a.txt: forged or changed \xE2\x80\x93 does not match: the device signature is invalid; "
            "a time stamp does not belong to this seal; novel  ab\n");
  EXPECT_NE(Print(view, "de").out.find("die Gerätesignatur ist ungültig; ein Zeitstempel gehört nicht zu diesem Siegel"),
            std::string::npos);
}

TEST(Console, FolderPathsAndProofNamesAreEscaped) {
  std::string view = R"({"id":"j","state":"done","proofs":[{"hash":"h","name":"x\u001b]0;t\u0007.txt","status":"queued"}],)"
                     R"("result":{"kind":"folder","verdict":"partial","name":"d","hash":"f","files":[)"
                     R"({"path":"d/a\nb","hash":"1","size":1,"status":"none"}]}})";
  auto p = Print(view);
  EXPECT_EQ(p.code, 3);  // only some files of the folder are sealed
  // Proofs are listed before the result. The view has no filesSealed, which prints as 0, and the
  // status is padded so that paths line up.
  EXPECT_EQ(p.out,
            "h  Queued  x\\x1b]0;t\\x07.txt\n"
            "d: 0 of 1 files sealed  f\n"
            "  none       d/a\\nb\n");
}

}  // namespace
}  // namespace verimo
