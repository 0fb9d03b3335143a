// Opening a store after a crash (or without its database) puts back what a
// crash between a proof file and its record, or between a record and its
// queue entry, would otherwise lose; after a clean close the proofs folder
// is not listed at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

constexpr int64_t kT0 = 1'760'000'000'000;

wire::SubmitItem Seal(int n) {
  wire::SubmitItem it;
  it.Hash = H(n);
  it.Kind = 2;
  it.CapturedAt = kT0 - n;
  it.Size = n;
  it.Mime = "text/plain";
  it.ChunkRoot = H(n + 1000);
  it.Label = "label " + std::to_string(n);
  it.Signature = "sig" + std::to_string(n);
  return it;
}

std::string BundleText(int n, const std::string& status, const std::string& device) {
  wire::Bundle b;
  b.Hash = H(n);
  b.Proto = "vrm1";
  b.Kind = 2;
  b.CapturedAt = kT0 - 5;
  b.DeviceID = device;
  b.Leaf = H(7);
  b.Root = H(8);
  b.Status = status;
  b.Network = "casper";
  b.VerifyURL = "https://seal.test/v/" + H(n);
  b.Batch = wire::Batch{.ID = 3, .Network = "casper", .TxHash = H(9), .AnchoredAt = kT0 - 1, .BlockHeight = 42};
  base::JsonWriter w;
  b.WriteJson(w);
  return w.str();
}

enum class Holds { kBundle, kSeal, kNothing };

struct Recovery : ::testing::Test {
  TempDir d;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kT0);
  std::string device;

  Recovery() {
    auto s = MustOpen(d.path(), clock);
    device = s->Key().DeviceID();
    s->Close();
  }

  // What a process that ends without closing the store leaves behind.
  void MarkUnclean() {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((d / "verimo.db").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "UPDATE meta SET value = 1 WHERE key = 'open'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  }

  // A proof file as sealing leaves it, with a bundle, the signed seal, or
  // neither.
  void WriteFile(Store& s, int n, Holds what) {
    ProofFile f;
    f.File.Name = "f" + std::to_string(n) + ".txt";
    f.File.Size = n;
    f.File.Mime = "text/plain";
    f.File.Hash = H(n);
    f.File.ChunkRoot = H(n + 1000);
    if (what == Holds::kBundle) f.Proof = BundleText(n, "anchored", device);
    if (what == Holds::kSeal) f.Seal = Seal(n);
    ASSERT_TRUE(s.WriteProofFile(f));
  }
};

TEST_F(Recovery, ProofFilesTheDatabaseLacksComeBack) {
  {
    auto s = MustOpen(d.path(), clock);
    WriteFile(*s, 1, Holds::kBundle);
    WriteFile(*s, 2, Holds::kSeal);
    WriteFile(*s, 3, Holds::kNothing);
    // Not files of this program: a temporary file and an upper-case name.
    Spit(d / ("proofs/" + H(4) + ".verimo.tmp"), "{");
    std::string upper = H(5);
    upper[63] = 'A';
    Spit(d / ("proofs/" + upper + ".verimo"), Slurp(s->ProofPath(H(3))));
    Spit(s->ThumbPath(H(2)), "jpeg");
    s->Close();
  }
  // Closed cleanly: the folder is not listed, the files wait.
  EXPECT_TRUE(MustOpen(d.path(), clock)->Proofs().empty());
  MarkUnclean();
  auto s = MustOpen(d.path(), clock);

  struct Case {
    int n;
    std::string status, error;
    bool queued, thumb;
  } cases[] = {
      {1, "anchored", "", false, false},
      {2, "queued", "", true, true},
      {3, "failed", "local", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto p = s->GetProof(H(c.n));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Status, c.status);
    EXPECT_EQ(p->Error, c.error);
    EXPECT_EQ(p->Name, "f" + std::to_string(c.n) + ".txt");
    EXPECT_EQ(p->Size, c.n);
    EXPECT_EQ(p->Kind, 2);
    EXPECT_EQ(p->Thumb, c.thumb);
    EXPECT_GT(p->Created, 0);
    if (c.status == "failed") EXPECT_FALSE(p->ErrorMsg.empty());
  }
  EXPECT_EQ(s->GetProof(H(1))->BlockHeight, 42);
  EXPECT_EQ(s->GetProof(H(1))->Network, "casper");
  EXPECT_FALSE(s->GetProof(H(1))->Foreign);
  EXPECT_EQ(s->GetProof(H(2))->Label, "label 2");
  EXPECT_EQ(s->GetProof(H(2))->DeviceID, device);
  EXPECT_EQ(s->Proofs().size(), 3u);

  // The queue entry is the signed seal from the file, due at once.
  auto due = s->DueQueue(10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Item.Hash, H(2));
  EXPECT_EQ(due[0].Item.Signature, "sig2");
  EXPECT_EQ(due[0].Item.CapturedAt, kT0 - 2);

  // A second open after a crash finds nothing more to do.
  s->Close();
  MarkUnclean();
  auto again = MustOpen(d.path(), clock);
  EXPECT_EQ(again->Proofs().size(), 3u);
  EXPECT_EQ(again->QueueLen(), 1u);
  again->Close();

  // Without its database the folder is rebuilt from the proof files.
  for (const char* f : {"verimo.db", "verimo.db-wal", "verimo.db-shm"}) std::filesystem::remove(d / f);
  auto rebuilt = MustOpen(d.path(), clock);
  EXPECT_EQ(rebuilt->Proofs().size(), 3u);
  EXPECT_EQ(rebuilt->QueueLen(), 1u);
}

// Queued records without their queue entries (as a crash between the two
// transactions of a caller that did not join them would leave): records
// and entries are matched up again.
TEST_F(Recovery, QueuedRecordsGetTheirEntryOrTheirBundle) {
  {
    auto s = MustOpen(d.path(), clock);
    for (int n : {1, 2, 3, 4}) {
      WriteFile(*s, n, n == 1 ? Holds::kBundle : n == 4 ? Holds::kNothing : Holds::kSeal);
      s->PutProof(Proof{.Hash = H(n), .Name = "kept " + std::to_string(n), .Kind = 2, .Status = "queued",
                        .Source = "watch"});
    }
    s->Enqueue({Seal(3)});  // already queued: not queued twice
    s->Close();
  }
  MarkUnclean();
  auto s = MustOpen(d.path(), clock);
  EXPECT_EQ(s->GetProof(H(1))->Status, "anchored");
  EXPECT_EQ(s->GetProof(H(1))->Source, "watch");  // the record is kept, only the bundle applied
  EXPECT_EQ(s->GetProof(H(1))->Name, "kept 1");
  EXPECT_EQ(s->GetProof(H(2))->Status, "queued");
  EXPECT_EQ(s->GetProof(H(3))->Status, "queued");
  EXPECT_EQ(s->GetProof(H(4))->Status, "failed");
  std::vector<std::string> queued;
  for (const auto& q : s->DueQueue(10)) queued.push_back(q.Item.Hash);
  EXPECT_EQ(queued, (std::vector<std::string>{H(3), H(2)}));
}

}  // namespace
}  // namespace verimo::store
