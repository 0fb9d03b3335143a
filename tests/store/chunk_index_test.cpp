// The chunk index: sealed files found by the chunks an edited copy shares.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "store/chunk_index.h"
#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

constexpr int64_t kT0 = 1'760'000'000'000;

// A 64-hex chunk hash whose index key (its first 16 digits) is `n`.
std::string C(int n) { return H(n).substr(48) + H(n).substr(0, 48); }

// The proof `hash` with its proof file listing `chunks`.
void Seal(Store& s, const std::string& hash, const std::string& name, const std::vector<std::string>& chunks,
          bool index) {
  ProofFile pf;
  pf.File.Name = name;
  pf.File.Hash = hash;
  pf.File.Size = static_cast<int64_t>(chunks.size()) * 1048576;
  pf.File.Chunks = chunks;
  ASSERT_TRUE(s.WriteProofFile(pf));
  s.PutProof({.Hash = hash, .Name = name, .Kind = 2, .Status = "sealed"}, index ? chunks : std::vector<std::string>{});
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::map<std::string, int> Found(const Store& s, const std::vector<std::string>& chunks) {
  std::map<std::string, int> out;
  for (const auto& m : s.SharingChunks(chunks, 10)) out[m.Record.Name] = m.Shared;
  return out;
}

TEST(ChunkIndex, SealedFilesAreFoundByTheChunksTheyShareInPlace) {
  TempDir d;
  auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
  ASSERT_TRUE(s);
  Seal(*s, H(1), "four", {C(1), C(2), C(3), C(4)}, true);
  Seal(*s, H(2), "two", {C(1), C(5)}, true);
  // A file of one chunk: its seal hash is that chunk's hash.
  Seal(*s, C(9), "one", {C(9)}, true);
  // Only files of several chunks have rows of their own.
  EXPECT_EQ(DbText(d.path() + "/verimo.db", "SELECT count(*) FROM chunks"), "6");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::map<std::string, int> want;
  } cases[] = {
      {"one chunk edited", {C(1), C(7), C(3), C(4)}, {{"four", 3}, {"two", 1}}},
      {"appended to", {C(1), C(2), C(3), C(4), C(8)}, {{"four", 4}, {"two", 1}}},
      {"grown from a file of one chunk", {C(9), C(8)}, {{"one", 1}}},
      {"same chunks, other places", {C(2), C(1)}, {}},
      {"upper-case hex", {Upper(C(9))}, {{"one", 1}}},
      {"nothing shared", {C(20), C(21)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(*s, c.chunks), c.want) << c.name;
  // Most shared first.
  auto ranked = s->SharingChunks({C(1), C(7), C(3), C(4)}, 1);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].Record.Hash, H(1));
}

// A data folder of an earlier version has proofs but no chunk index: it
// opens at once and the index fills from the proof files behind it.
TEST(ChunkIndex, AnEarlierDatabaseFillsItsIndexFromTheProofFiles) {
  TempDir d;
  {
    auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
    ASSERT_TRUE(s);
    for (int i = 0; i < 450; ++i) Seal(*s, H(1000 + i), "f" + std::to_string(i), {C(2 * i + 1), C(2 * i + 2)}, false);
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((d / "verimo.db").c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "DROP TABLE chunks; PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);

  auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
  ASSERT_TRUE(s);
  EXPECT_EQ(DbText(d.path() + "/verimo.db", "PRAGMA user_version"), "3");
  // The fill ends on its own; the bound only keeps a broken one from
  // hanging the run.
  for (int i = 0; i < 600 && DbText(d.path() + "/verimo.db", "SELECT count(*) FROM meta WHERE key = 'chunk_fill'") != "0";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(DbText(d.path() + "/verimo.db", "SELECT count(*) FROM chunks"), "900");
  EXPECT_EQ(Found(*s, {C(1), C(2)}), (std::map<std::string, int>{{"f0", 2}}));
  EXPECT_EQ(Found(*s, {C(7), C(899)}), (std::map<std::string, int>{{"f3", 1}}));
  // A new seal is indexed as it is stored, and a reopened store has no
  // fill left to do.
  Seal(*s, H(5000), "new", {C(3000), C(3001)}, true);
  s.reset();
  s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
  EXPECT_EQ(Found(*s, {C(3000), C(3001)}), (std::map<std::string, int>{{"new", 2}}));
  EXPECT_EQ(DbText(d.path() + "/verimo.db", "SELECT count(*) FROM chunks"), "902");
}

}  // namespace
}  // namespace verimo::store
