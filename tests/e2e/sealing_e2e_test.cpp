// Sealing end to end against the development seal server, and nothing lost
// when the program is killed at a bad moment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "api/client.h"
#include "core/bundle_check.h"
#include "store/proof.h"
#include "store/store.h"
#include "testutil/subprocess.h"

namespace verimo {
namespace {

using testutil::Proc;
using testutil::TempDir;

const std::string kBin = VERIMO_BIN_DIR;
const std::string kServer = kBin + "/sealserver/verimo-sealserver";
const std::string kDriver = kBin + "/tests/e2e/seal_driver";

struct SealServer {
  std::unique_ptr<Proc> proc;
  std::string url;
  SealServer(const std::string& db, const std::string& listen = "127.0.0.1:0") {
    proc = std::make_unique<Proc>(std::vector<std::string>{kServer, "--listen", listen, "--db", db, "--batch-interval",
                                                           "200ms", "--anchor-delay", "300ms", "--network", "casper"},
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
    auto b = api::ParseBundle(pf->Proof);
    EXPECT_TRUE(b) << p.Name;
    if (!b) continue;
    EXPECT_EQ(b->Hash, p.Hash);
    core::BundleCheck c = core::CheckBundle(api::FieldsOf(*b));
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

}  // namespace
}  // namespace verimo
