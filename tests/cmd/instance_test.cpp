/*
 * Checks version comparison, the on-disk record of an instance, the JSON command built from parsed
 * options, and the printing of a finished job, mostly against exact text. The record test depends
 * on its order: the file is written, inspected, read back, then removed first with a foreign
 * process id and then with the right one. The command records start from parse, so they also rest
 * on its rules. The printing test writes to a temporary stream and compares text and exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cmd/console.h"
#include "cmd/instance.h"
#include "testutil/subprocess.h"

namespace verimo::cmd {
namespace {

// A missing or non-numeric component counts as 0 and text after the digits is ignored, so
// 3.0.0-rc1 equals 3.0.0, and equal versions are not newer. Components compare as numbers, which
// puts 3.10.0 above 3.9.0. x.1 reads as 0.1.0 and so beats 0.0.9.
TEST(Instance, NewerComparesThreeNumericComponents) {
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"3.0.1", "3.0.0", true},  {"3.0.0", "3.0.1", false}, {"3.0", "3.0.0", false},
      {"3.0.0", "3.0", false},   {"3.0.0-rc1", "3.0.0", false}, {"3.1.0-beta", "3.0.9", true},
      {"3.10.0", "3.9.0", true}, {"x.1", "0.0.9", true},      {"4", "3.99.99", true},
      {"", "0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Instance, FileRoundTripsPrivatelyAndIsRemovedOnlyByItsOwner) {
  testutil::TempDir t;
  instanceInfo info{4242, std::string(48, 'a'), 77, "3.0.0", "/opt/verimo"};
  ASSERT_TRUE(writeInstance(t.path(), info));
  std::ifstream f(t / "instance.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The text is compared byte for byte, which fixes the member order, the two-space indent and the
  // lack of a final newline.
  EXPECT_EQ(text, "{\n  \"port\": 4242,\n  \"token\": \"" + std::string(48, 'a') +
                      "\",\n  \"pid\": 77,\n  \"version\": \"3.0.0\",\n  \"exe\": \"/opt/verimo\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((t / "instance.json").c_str(), &st), 0);
  // The mask drops the file type bits. The token is stored as plain text, so only the owner may
  // read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto back = readInstance(t.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Port, 4242);
  EXPECT_EQ(back->PID, 77);

  removeInstance(t.path(), 78);  // another process's file stays
  EXPECT_TRUE(readInstance(t.path()));
  removeInstance(t.path(), 77);
  EXPECT_FALSE(readInstance(t.path()));
}

TEST(Instance, ForwardedRecordLeavesEmptyMembersOut) {
  auto o = parse({"seal", "--package", "--label", "X", "/tmp/a.txt"});
  ASSERT_TRUE(o);
  EXPECT_EQ(commandFor(*o, o->cmd),
            R"({"cmd":"seal","paths":["/tmp/a.txt"],"mode":"package","label":"X","version":"3.0.0"})");
  // watch is not sent under its own name: it goes out as show with background set, and without a
  // paths member because there are none.
  auto w = parse({"watch"});
  EXPECT_EQ(commandFor(*w, w->cmd), R"({"cmd":"show","version":"3.0.0","background":true})");
}

// The printed lines and the exit code of a finished job.
TEST(Console, PrintResult) {
  struct Case {
    std::string name, view;
    bool json;
    std::string out;
    int code;
  } cases[] = {
      {"queued seal",
       R"({"id":"j","state":"done","hashes":["ab"],"proofs":[{"hash":"ab","name":"a.txt","status":"queued"}]})",
       false, "ab  Queued  a.txt\n", 0},
      {"failed proof",
       R"({"state":"done","hashes":[],"proofs":[{"hash":"cd","name":"b.txt","status":"failed","error":"offline"}]})",
       false, "cd  Error (No connection to the server)  b.txt\n", 1},
      {"failed job", R"({"state":"failed","error":"no files found","hashes":[],"proofs":[]})", false,
       "Failed: no files found\n", 1},
      {"nothing found",
       R"({"state":"done","hashes":[],"proofs":[],"result":{"name":"a.txt","verdict":"none","hash":"ef"}})", false,
       "a.txt: not sealed  ef\n", 3},
      {"folder",
       R"({"state":"done","hashes":[],"proofs":[],"result":{"kind":"folder","name":"d","verdict":"partial","hash":"01","filesSealed":1,"files":[{"path":"x","status":"anchored"},{"path":"y","status":"none"}]}})",
       false, "d: 1 of 2 files sealed  01\n  anchored   x\n  none       y\n", 3},
      {"partial copy",
       R"({"state":"done","hashes":[],"proofs":[],"result":{"name":"f","verdict":"partial","hash":"02","partialName":"f.txt","partial":{"percent":87.54,"sameChunks":7,"sealedChunks":8,"diffs":[{"start":1048576,"end":2097152},{"start":5242880,"end":6291456}]}}})",
       false,
       "f: modified copy of the sealed file f.txt  02\n  7 of 8 chunks of 1 MiB unchanged; the differences lie between "
       "1.0 MB and 6.3 MB\n",
       3},
      {"json keeps lists", R"({"state":"done","hashes":[],"proofs":[],"label":"<&>"})", true,
       "{\n  \"state\": \"done\",\n  \"hashes\": [],\n  \"proofs\": [],\n  \"label\": \"<&>\"\n}\n", 0},
  };
  // In the partial copy the printed range runs from the first start to the last end, in decimal
  // megabytes although chunks are 1 MiB: 1048576 prints as 1.0 MB and 6291456 as 6.3 MB.
  for (const auto& c : cases) {
    Options o;
    o.json = c.json;
    std::FILE* f = std::tmpfile();
    int code = printResult(o, c.view, "en", f);
    // A stream opened for update has to be repositioned between writing and reading; the rewind
    // also puts the read at the first byte printed.
    std::rewind(f);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace verimo::cmd
