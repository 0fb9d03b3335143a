// Sealing end to end against the development seal server, and nothing lost
// when the program is killed at a bad moment.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "api/client.h"
#include "core/bundle_check.h"
#include "core/fingerprint.h"
#include "store/proof.h"
#include "store/store.h"
#include "testutil/db.h"
#include "testutil/dev_calendar.h"
#include "testutil/subprocess.h"

namespace verimo {
namespace {

using testutil::Proc;
using testutil::TempDir;

const std::string kBin = VERIMO_BIN_DIR;
const std::string kServer = kBin + "/sealserver/verimo-sealserver";
const std::string kDriver = kBin + "/tests/process/e2e/seal_driver";

struct SealServer {
  testutil::DevCalendar cal;
  std::unique_ptr<Proc> proc;
  std::string url;
  SealServer(const std::string& db, const std::string& listen = "127.0.0.1:0") {
    proc = std::make_unique<Proc>(cal.Anchoring({kServer, "--listen", listen, "--db", db, "--batch-interval", "200ms"}),
                                  std::map<std::string, std::string>{});
    std::string line = proc->ReadLine();
    EXPECT_EQ(line.rfind("listening on ", 0), 0u) << line;
    url = line.substr(13);
  }
};

std::map<std::string, std::string> Env(const TempDir& t) {
  return {{"HOME", t.path()}, {"XDG_DATA_HOME", t / "xdg-data"}, {"XDG_CONFIG_HOME", t / "xdg-config"}};
}

void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every proof in the data folder is final, its proof file holds the bundle
// and the bundle passes all six checks. Returns the hashes.
std::set<std::string> CheckAllFinal(const TempDir& t) {
  ::setenv("XDG_DATA_HOME", (t / "xdg-data").c_str(), 1);
  auto st = store::Store::Open(t / "data");
  EXPECT_TRUE(st);
  std::set<std::string> hashes;
  for (const auto& p : (*st)->Proofs()) {
    hashes.insert(p.Hash);
    EXPECT_EQ(p.Status, "anchored") << p.Name;
    auto pf = (*st)->LoadProofFile(p.Hash);
    EXPECT_TRUE(pf) << p.Name;
    if (!pf) continue;
    auto b = wire::ParseBundle(pf->Proof);
    EXPECT_TRUE(b) << p.Name;
    if (!b) continue;
    EXPECT_EQ(b->Hash, p.Hash);
    core::BundleCheck c = core::CheckBundle(wire::FieldsOf(*b));
    base::JsonWriter cw;
    c.WriteJson(cw);
    EXPECT_TRUE(c.MessageOK && c.SignatureOK && c.DeviceOK && c.LeafOK && c.RootOK && c.Anchored) << p.Name << " " << cw.str();
    EXPECT_EQ(pf->VerifyURL, b->VerifyURL);
  }
  EXPECT_EQ((*st)->QueueLen(), 0u);
  (*st)->Close();
  return hashes;
}

TEST(SealingEndToEnd, FileAndFolderBecomeFinal) {
  TempDir t;
  SealServer srv(":memory:");
  Write(t / "in/report.pdf", std::string(3 << 20, 'r'));
  Write(t / "in/docs/a.txt", "alpha");
  Write(t / "in/docs/sub/b.txt", "beta");
  Proc d({kDriver, t / "data", srv.url, t / "in/report.pdf", t / "in/docs"}, Env(t));
  EXPECT_EQ(d.ReadLine(), "queued 2");
  std::string end = d.ReadLine(std::chrono::seconds(60));
  if (end != "final") d.Kill();  // never wait for a driver that is stuck
  EXPECT_EQ(end, "final");
  EXPECT_EQ(d.Wait().code, 0);
  EXPECT_EQ(CheckAllFinal(t).size(), 2u);
}

// The program dies while its seals wait in the queue, and again and again
// while batches are on their way; after the last restart every seal has
// reached the server once (or was recognised there) and every proof is final.
TEST(SealingEndToEnd, NothingLostWhenKilled) {
  TempDir t;
  for (int i = 0; i < 40; ++i) Write(t / ("in/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));

  // No server yet: the seals are queued and written to disk, then the
  // program is killed.
  {
    Proc d({kDriver, t / "data", "http://127.0.0.1:1", "--each", t / "in"}, Env(t));
    EXPECT_EQ(d.ReadLine(), "queued 40");
    d.Kill(SIGKILL);
    d.Wait();
  }
  SealServer srv(t / "seals.db");
  // Killed at random moments while batches go out and bundles come back.
  std::mt19937 rng(42);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3; ++i) Write(t / ("in/r" + std::to_string(round) + "_" + std::to_string(i)), std::to_string(rng()));
    Proc d({kDriver, t / "data", srv.url, "--each", t / "in"}, Env(t));
    EXPECT_EQ(d.ReadLine().rfind("queued ", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    d.Kill(SIGKILL);
    d.Wait();
  }
  Proc last({kDriver, t / "data", srv.url}, Env(t));
  std::string end = last.ReadLine(std::chrono::seconds(90));
  if (end != "final") last.Kill();
  EXPECT_EQ(end, "final");
  EXPECT_EQ(last.Wait().code, 0);
  auto hashes = CheckAllFinal(t);
  EXPECT_EQ(hashes.size(), 58u);

  // The server holds each seal once.
  api::Client c(srv.url, "3.0.0");
  std::vector<std::string> list(hashes.begin(), hashes.end());
  auto lites = c.VerifyBatch(api::Context::WithTimeout(std::chrono::seconds(10)), list);
  ASSERT_TRUE(lites);
  EXPECT_EQ(lites->size(), hashes.size());
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Every store file that exists parses, the database passes its integrity
// check, and every proof file parses.
void CheckFilesParse(const std::string& data, int round) {
  if (std::filesystem::exists(data + "/verimo.db")) {
    EXPECT_EQ(testutil::DbText(data + "/verimo.db", "PRAGMA integrity_check"), "ok") << "round " << round;
  }
  for (const char* f : {"settings.json", "key.json"}) {
    std::string path = data + "/" + f;
    if (!std::filesystem::exists(path)) continue;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(nlohmann::json::accept(text)) << f << " in round " << round;
  }
  // A kill before the first open leaves no proofs folder yet.
  if (!std::filesystem::is_directory(data + "/proofs")) return;
  for (const auto& e : std::filesystem::directory_iterator(data + "/proofs")) {
    if (e.path().extension() != ".verimo") continue;
    auto pf = store::ReadProofFile(e.path().string());
    EXPECT_TRUE(pf) << e.path() << " in round " << round << ": " << (pf ? "" : pf.error().text());
  }
}

// Seals 3,000 small files one by one and kills the program at a random moment
// between 50 ms and 2 s after the start; after a restart and once the queue
// has drained, every file has exactly one final proof and the server holds
// each seal exactly once. 20 rounds here; VERIMO_CRASH_ROUNDS=100 for the
// full run.
TEST(SealingEndToEnd, LargeSealKilledEarlyLosesNothing) {
  const int rounds = EnvInt("VERIMO_CRASH_ROUNDS", 20);
  constexpr int kFiles = 3000;
  TempDir t;
  std::set<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    std::string content = "small file " + std::to_string(i);
    Write(t / ("in/f" + std::to_string(i) + ".txt"), content);
    want.insert(core::SHA256Hex(content));
  }
  unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string data = t / ("data" + std::to_string(round));
    SealServer srv(":memory:");
    {
      Proc d({kDriver, data, srv.url, "--each", t / "in"}, Env(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 2000)(rng)));
      d.Kill(SIGKILL);
      d.Wait();
    }
    CheckFilesParse(data, round);
    Proc d({kDriver, data, srv.url, "--each", t / "in"}, Env(t));
    EXPECT_EQ(d.ReadLine(std::chrono::seconds(60)), "queued " + std::to_string(kFiles));
    std::string end = d.ReadLine(std::chrono::seconds(120));
    if (end != "final") {
      d.Kill();
      d.Wait();
      // Whether seals were lost or only slow to anchor: what the store holds.
      ADD_FAILURE() << "no \"final\" within 120 s; proofs by status: "
                    << testutil::DbText(data + "/verimo.db",
                                        "SELECT group_concat(status || ' ' || n, ', ') FROM counts")
                    << "; queued: " << testutil::DbText(data + "/verimo.db", "SELECT count(*) FROM queue");
      return;
    }
    EXPECT_EQ(d.Wait().code, 0);
    CheckFilesParse(data, round);

    ::setenv("XDG_DATA_HOME", (t / "xdg-data").c_str(), 1);
    auto st = store::Store::Open(data);
    ASSERT_TRUE(st);
    std::set<std::string> have;
    for (const auto& p : (*st)->Proofs()) {
      EXPECT_EQ(p.Status, "anchored") << p.Name;
      have.insert(p.Hash);
    }
    EXPECT_EQ((*st)->QueueLen(), 0u);
    (*st)->Close();
    EXPECT_EQ(have, want);
    // Exactly one proof per file: as many records as files, each path once.
    EXPECT_EQ(testutil::DbText(data + "/verimo.db", "SELECT count(*) FROM proofs"), std::to_string(kFiles));
    EXPECT_EQ(testutil::DbText(data + "/verimo.db", "SELECT count(DISTINCT json_extract(rec, '$.path')) FROM proofs"),
              std::to_string(kFiles));

    // Each seal once on the server: every hash known there, and no more seals.
    api::Client c(srv.url, "3.0.0");
    auto lites = c.VerifyBatch(api::Context::WithTimeout(std::chrono::seconds(30)),
                               std::vector<std::string>(want.begin(), want.end()));
    ASSERT_TRUE(lites);
    EXPECT_EQ(lites->size(), want.size());
    httplib::Client http(srv.url);
    auto stats = http.Get("/api/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(nlohmann::json::parse(stats->body)["seals"], kFiles);
    std::filesystem::remove_all(data);
  }
}

}  // namespace
}  // namespace verimo
