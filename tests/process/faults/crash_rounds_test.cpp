// The program killed at random moments while it seals, sends and polls,
// against a seal server that fails in every way it can. Afterwards nothing
// is lost: every seal the program ever recorded ends final or failed with a
// reason, the server holds no seal the program does not know, a seal that
// reached the server twice is recorded as a duplicate, and every file of the
// data folder parses after every kill.
//
// The README's test command runs a bounded number of rounds; for the full
// count set VERIMO_FAULT_ROUNDS, for example
//   VERIMO_FAULT_ROUNDS=100 build/tests/faults/faults_test --gtest_filter='CrashRounds.*'
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "faults/fault_server.h"
#include "store/proof.h"
#include "store/store.h"
#include "testutil/db.h"

namespace verimo {
namespace {

namespace fs = std::filesystem;
using faults_testing::kBin;
using faults_testing::ServerProc;
using testutil::Proc;
using testutil::TempDir;

using faults_testing::kDrain;
using faults_testing::kProgram;

int Rounds() {
  const char* v = std::getenv("VERIMO_FAULT_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 12;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every file the program keeps in its data folder parses: the JSON files as
// JSON, proof files as proof files, and the database passes its integrity
// check. Temporary files of an interrupted write are not the store's files
// and are left out.
void ExpectStoreParses(const fs::path& data, const std::string& when) {
  if (fs::exists(data / "verimo.db")) {
    EXPECT_EQ(testutil::DbText(data / "verimo.db", "PRAGMA integrity_check"), "ok") << when;
  }
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension().string();
    if (ext == ".json") {
      EXPECT_FALSE(nlohmann::json::parse(ReadAll(e.path()), nullptr, false).is_discarded())
          << when << ": " << e.path() << " does not parse";
    } else if (ext == ".verimo") {
      auto pf = store::DecodeProofFile(ReadAll(e.path()));
      EXPECT_TRUE(pf) << when << ": " << e.path() << ": " << (pf ? "" : pf.error().text());
    }
  }
}

// The hashes of the proofs in the database as it is on disk now.
std::set<std::string> IndexedHashes(const fs::path& data) {
  auto col = testutil::DbColumn(data / "verimo.db", "SELECT hash FROM proofs");
  return {col.begin(), col.end()};
}

TEST(CrashRounds, NothingLostAgainstAFaultyServer) {
  TempDir t;
  const fs::path data = t / "data";
  const std::string log = t / "faults.log";
  std::map<std::string, std::string> env = {
      {"HOME", t.path()},        {"XDG_DATA_HOME", t / "xdg-data"}, {"XDG_CONFIG_HOME", t / "xdg-config"},
      {"VERIMO_HOME", data},     {"VERIMO_NO_BROWSER", "1"},        {"VERIMO_INSTANCE", "crash-" + fs::path(t.path()).filename().string()},
      {"VERIMO_LANG", "en"},
  };
  const uint64_t seed = 20;
  ServerProc faulty(t / "seals.db", {"--faults", std::to_string(seed), "--fault-log", log, "--fault-stall", "45s"});
  ASSERT_FALSE(faulty.url.empty());
  {
    // The data folder points at the faulty server before the first start.
    ::setenv("XDG_DATA_HOME", (t / "xdg-data").c_str(), 1);
    auto st = store::Store::Open(data);
    ASSERT_TRUE(st) << st.error().text();
    (*st)->UpdateSettings([&](store::Settings& s) { s.Server = faulty.url; });
    (*st)->Close();
  }

  std::mt19937 rng(seed);
  std::set<std::string> ever;  // every hash the index on disk ever held
  const int rounds = Rounds();
  int killed = 0;
  for (int round = 0; round < rounds; ++round) {
    const fs::path in = t / ("in/r" + std::to_string(round));
    for (int i = 0; i < 3; ++i) Write(in / ("f" + std::to_string(i) + ".txt"), std::to_string(rng()) + " round " + std::to_string(round));
    Proc p({kProgram, "seal", "--cli", "--each", "--wait", "1m", in}, env);
    // From the start of sealing to long after sending and polling began.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
    p.Kill(SIGKILL);
    auto r = p.Wait();
    if (r.code == -SIGKILL) ++killed;
    else EXPECT_TRUE(r.code == 0 || r.code == 1) << "round " << round << " ended with " << r.code << ": " << r.err;
    ExpectStoreParses(data, "after round " + std::to_string(round));
    // Every file of a round has at most one proof (exactly one once the
    // round's job finished), whatever the kill cut.
    for (int i = 0; i < 3; ++i) {
      const std::string path = (in / ("f" + std::to_string(i) + ".txt")).string();
      size_t n = 0;
      for (const auto& row : testutil::DbColumn(data / "verimo.db", "SELECT rec FROM proofs"))
        n += row.find("\"path\":" + nlohmann::json(path).dump()) != std::string::npos;
      if (r.code == -SIGKILL) EXPECT_LE(n, 1u) << "round " << round << " " << path;
      else EXPECT_EQ(n, 1u) << "round " << round << " " << path;
    }
    auto now = IndexedHashes(data);
    for (const auto& h : ever) EXPECT_TRUE(now.count(h)) << "round " << round << " lost " << h;
    ever.insert(now.begin(), now.end());
  }
  EXPECT_GT(killed, 0);
  faulty.Stop();

  // The server recovers (faults off, same database, same log) and the
  // program finishes what it has.
  ServerProc healthy(t / "seals.db", {"--faults", std::to_string(seed), "--fault-rate", "0", "--fault-log", log});
  ASSERT_FALSE(healthy.url.empty());
  Proc d({kDrain, data, healthy.url}, env);
  std::string end = d.ReadLine(std::chrono::seconds(180));
  if (end != "final") d.Kill();  // never wait for a driver that is stuck
  ASSERT_EQ(end, "final") << d.Wait().err;
  EXPECT_EQ(d.Wait().code, 0);
  healthy.Stop();
  ExpectStoreParses(data, "at the end");

  // What reached the real server, from the front's log.
  std::map<std::string, int> sent, fresh;
  std::map<std::string, int> faults;
  std::ifstream logf(log);
  for (std::string line; std::getline(logf, line);) {
    auto j = nlohmann::json::parse(line);
    faults[j["fault"].get<std::string>()]++;
    if (j.contains("hashes"))
      for (const auto& h : j["hashes"]) sent[h.get<std::string>()]++;
    if (j.contains("fresh"))
      for (const auto& h : j["fresh"]) fresh[h.get<std::string>()]++;
  }
  for (const auto& [f, n] : faults) std::printf("fault %-12s %d requests\n", f.c_str(), n);

  ::setenv("XDG_DATA_HOME", (t / "xdg-data").c_str(), 1);
  auto st = store::Store::Open(data);
  ASSERT_TRUE(st) << st.error().text();
  std::map<std::string, store::Proof> proofs;
  for (auto& p : (*st)->Proofs()) proofs[p.Hash] = p;
  EXPECT_EQ((*st)->QueueLen(), 0u);
  for (const auto& h : ever) EXPECT_TRUE(proofs.count(h)) << "lost " << h;
  int anchored = 0, failed = 0, duplicates = 0;
  for (const auto& [h, p] : proofs) {
    SCOPED_TRACE(p.Name + " " + h);
    if (p.Status == "failed") {
      ++failed;
      EXPECT_FALSE(p.Error.empty()) << "failed without a reason";
      continue;
    }
    ++anchored;
    EXPECT_EQ(p.Status, "anchored");
    EXPECT_LE(fresh[h], 1) << "the server took the seal twice";
    EXPECT_EQ(fresh[h], 1);
    // A seal that reached the server more than once came back marked as
    // a duplicate, and the mark stayed.
    if (sent[h] > 1) {
      ++duplicates;
      EXPECT_TRUE(p.Duplicate) << "sent " << sent[h] << " times, not recognised as a duplicate";
    } else {
      EXPECT_FALSE(p.Duplicate);
    }
    auto pf = (*st)->LoadProofFile(h);
    ASSERT_TRUE(pf) << pf.error().text();
    EXPECT_FALSE(pf->Proof.empty());
  }
  // The server holds no seal the program has forgotten.
  for (const auto& [h, n] : sent) EXPECT_TRUE(proofs.count(h)) << "the server has " << h << ", the program not";
  (*st)->Close();
  std::printf("%d rounds, %d killed: %zu proofs, %d anchored (%d sent twice or more), %d failed\n", rounds, killed,
              proofs.size(), anchored, duplicates, failed);
  EXPECT_GT(anchored, 0);
}

}  // namespace
}  // namespace verimo
