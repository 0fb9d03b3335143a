// Opening a data folder from before the database: its JSON files are
// imported in one transaction and put aside as *.imported.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

// Writes JSON files of the old layout into a temporary folder, opens a store on it and compares
// the store's answers with what was written. The constants and writers below make those files, and
// H(n) and Seal(n) tie a proof to its queue item by number. Files must be in place before the
// open, because the import happens there and moves them away. Later tests import twice, damage the
// index, or kill a child process in mid-import and open the folder again.
constexpr int64_t kT0 = 1'760'000'000'000;

// The hash is the one proof n has, and the signature carries the number, so Seal(2) can be
// recognised after the import by "sig2".
wire::SubmitItem Seal(int n) {
  wire::SubmitItem it;
  it.Hash = H(n);
  it.Kind = 2;
  it.CapturedAt = kT0 - n;
  it.Signature = "sig" + std::to_string(n);
  return it;
}

// The files as the JSON store wrote them: compact lists, a line feed.
template <class T>
std::string ListJson(const std::vector<T>& v) {
  // The vector's order becomes the order in the file, which matters when two entries share a hash.
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& x : v) x.WriteJson(w);
  w.EndArray();
  return w.Line();
}

std::string WatchJson(const WatchStates& ws) {
  base::JsonWriter w;
  WriteWatchStates(w, ws);
  return w.Line();
}

// Creation times set the expected order: 300, 200, 100 and 50 give H(3), H(2), H(1), H(4),
// wherever the records stand in the file.
const Proof kAnchored{.Hash = H(1), .Name = "a.txt", .Size = 1, .Mime = "text/plain", .Kind = 2, .Next = {H(2)},
                      .Status = "anchored", .Source = "manual", .TxHash = H(9), .BlockHeight = 7, .Created = 100,
                      .Updated = 150};
// Linked with kAnchored in both directions, Prev here and Next there, and under the same file
// name, so a lookup by name has two candidates until one is renamed.
const Proof kVersion{.Hash = H(2), .Name = "a.txt", .Kind = 2, .Label = "second", .Prev = H(1), .Status = "queued",
                     .Source = "watch", .WatchID = "w1", .Created = 200, .Updated = 200};
const Proof kFailed{.Hash = H(3), .Name = "b.pdf", .Kind = 2, .Status = "failed", .Error = "bad_signature",
                    .ErrorMsg = "no", .Source = "context", .Created = 300, .Updated = 300};
const Proof kPackage{.Hash = H(4), .Name = "pkg", .Kind = 5, .Files = 2, .Status = "sealed", .Source = "cli",
                     .Created = 50, .Updated = 60};

struct Import : ::testing::Test {
  TempDir d;
  // The store gets this same object, so advancing it here moves the time for a store that is
  // already open.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kT0);

  Import() {
    KeyHome();
    std::filesystem::create_directories(d / "proofs");
  }
  void Write(const char* file, const std::string& text) { Spit(d / file, text); }
  // Keeps the order, so comparing the result checks the sorting as well as which proofs are there.
  std::vector<std::string> Hashes(const std::vector<Proof>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.Hash);
    return out;
  }
};

// Every shape the JSON store wrote: with and without a queue, activity and
// watch state, failed proofs, versions and packages, empty and null lists.
TEST_F(Import, EveryShapeOfAJsonDataFolder) {
  struct Case {
    const char* name;
    // The keys are compared as pointers, so the files are written in no order that a case could
    // rely on.
    std::map<const char*, std::string> files;
    std::vector<std::string> proofs;  // newest first
    std::vector<std::string> queued;
    std::vector<std::string> events;  // names, newest first
    size_t watched;                   // files of watch w1
  } cases[] = {
      {"everything",
       {{kIndexFile, ListJson(std::vector{kPackage, kAnchored, kVersion, kFailed})},
        {kQueueFile, ListJson(std::vector{QueueItem{.Item = Seal(2), .Attempts = 3, .NextTry = 5, .LastError = "offline"}})},
        {kActivityFile, ListJson(std::vector{Event{.T = 1, .Kind = "sealed", .Name = "old"},
                                             Event{.T = 2, .Kind = "error", .Name = "new", .Msg = "m", .Hash = H(3)}})},
        {kWatchStateFile, WatchJson({{"w1", {{"a.txt", {.Size = 1, .Mod = 2, .Hash = H(2)}}, {"c/d", {.Size = 3}}}},
                                     {"w2", {{"x", {}}}}})}},
       {H(3), H(2), H(1), H(4)},
       {H(2)},
       {"new", "old"},
       2},
      {"index only", {{kIndexFile, ListJson(std::vector{kAnchored, kFailed})}}, {H(3), H(1)}, {}, {}, 0},
      {"queue and watch state only",
       {{kQueueFile, ListJson(std::vector{QueueItem{.Item = Seal(5)}, QueueItem{.Item = Seal(6)}})},
        {kWatchStateFile, WatchJson({{"w1", {{"f", {.Size = 1}}}}})}},
       {},
       {H(5), H(6)},
       {},
       1},
      {"empty and null lists",
       {{kIndexFile, "[]\n"}, {kQueueFile, "null\n"}, {kActivityFile, "[]\n"}, {kWatchStateFile, "null\n"}},
       {},
       {},
       {},
       0},
      {"broken list files beside a good index",
       {{kIndexFile, ListJson(std::vector{kVersion})},
        {kQueueFile, "[{\"item\":"},
        {kActivityFile, "{}"},
        {kWatchStateFile, "[1]"}},
       {H(2)},
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case: the fixture's own would still hold the database of the case
    // before.
    TempDir dir;
    std::filesystem::create_directories(dir / "proofs");
    for (const auto& [f, text] : c.files) Spit(dir / f, text);
    auto s = MustOpen(dir.path(), clock);
    ASSERT_TRUE(s);
    EXPECT_EQ(Hashes(s->Proofs()), c.proofs);
    std::vector<std::string> queued;
    // The retry times in the table are unset or 5, far behind the clock, so every imported queue
    // item is expected to be due.
    clock->Advance(1'000'000);
    for (const auto& q : s->DueQueue(10)) queued.push_back(q.Item.Hash);
    EXPECT_EQ(queued, c.queued);
    std::vector<std::string> events;
    for (const auto& e : s->Events(10)) events.push_back(e.Name);
    // The file lists the oldest event first, the store answers newest first. Broken queue,
    // activity and watch files leave no error event, unlike a damaged index.
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(s->WatchState("w1").size(), c.watched);
    // Put aside, byte for byte; nothing left to import.
    for (const auto& [f, text] : c.files) {
      // Holds for unparsable files too: a queue that breaks off after "item" is renamed with the
      // same bytes, so its content is not lost.
      EXPECT_FALSE(Exists(dir / f)) << f;
      EXPECT_EQ(Slurp(dir / (std::string(f) + kImportedSuffix)), text) << f;
    }
  }
}

// Records come back field for field; the counts, the search and the
// queue's retry state are the database's from the start.
TEST_F(Import, RecordsAndQueueStateAreKept) {
  // Same hash as kAnchored but another name, and written last in the index.
  Proof dup = kAnchored;
  dup.Name = "later.txt";
  Write(kIndexFile, ListJson(std::vector{kAnchored, kVersion, kFailed, kPackage, dup}));
  Write(kQueueFile, ListJson(std::vector{QueueItem{.Item = Seal(2), .Attempts = 3, .NextTry = kT0 + 5, .LastError = "offline"}}));
  auto s = MustOpen(d.path(), clock);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->GetProof(H(2)), kVersion);
  EXPECT_EQ(*s->GetProof(H(3)), kFailed);
  EXPECT_EQ(s->GetProof(H(1))->Name, "later.txt");  // a later duplicate replaces an earlier one
  // Five entries went in and four are counted, since two share H(1).
  EXPECT_EQ(s->ProofCounts(),
            (std::map<std::string, int>{{"anchored", 1}, {"failed", 1}, {"queued", 1}, {"sealed", 1}}));
  // Both lookups ignore case. "A.TXT" finds only H(2), because H(1) has been renamed by the
  // duplicate and its old name must not linger.
  EXPECT_EQ(Hashes(s->ListProofs("LATER", "", 0, 10).Proofs()), std::vector<std::string>{H(1)});
  EXPECT_EQ(Hashes(s->FindByName("A.TXT")), std::vector<std::string>{H(2)});
  // The clock stands at kT0 and the item waits until kT0 + 5. Moving on by exactly 5 makes it due,
  // so the bound is inclusive.
  EXPECT_TRUE(s->DueQueue(10).empty());
  clock->Advance(5);
  auto due = s->DueQueue(10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Attempts, 3);
  EXPECT_EQ(due[0].LastError, "offline");
  EXPECT_EQ(due[0].Item.Signature, "sig2");
}

// A damaged index is reported and its proofs come back from the proof files.
TEST_F(Import, DamagedIndexIsReportedAndRecoveredFromProofFiles) {
  {
    // This store only leaves a proof file behind; the scope ends its life before the database is
    // deleted below.
    auto s = MustOpen(d.path(), clock);
    ProofFile f;
    f.File = {.Name = "kept.txt", .Size = 3, .Mime = "text/plain", .Hash = H(1), .ChunkRoot = H(1)};
    f.Seal = Seal(1);
    ASSERT_TRUE(s->WriteProofFile(f));
  }
  // SQLite's side files go with the database, so the next open finds none and imports. Removing a
  // file that is not there just returns false.
  for (const char* f : {"verimo.db", "verimo.db-wal", "verimo.db-shm"}) std::filesystem::remove(d / f);
  // The first entry is whole but has no status or seal, so what is checked below about status and
  // queue has to come from the proof file.
  const std::string damaged = "[{\"hash\":\"" + H(1) + "\",\"name\":\"kept.txt\"},{\"hash\":";
  Write(kIndexFile, damaged);
  auto s = MustOpen(d.path(), clock);
  ASSERT_TRUE(s);
  auto p = s->GetProof(H(1));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "kept.txt");
  // The proof file was given a seal and no anchoring, so the proof returns as queued and its seal
  // goes back into the queue.
  EXPECT_EQ(p->Status, "queued");
  EXPECT_EQ(s->QueueLen(), 1u);
  auto ev = s->Events(10);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "error");
  EXPECT_EQ(ev[0].Name, "index.json");
  EXPECT_EQ(Slurp(d / (std::string(kIndexFile) + kImportedSuffix)), damaged);
}

// Imported files left behind by a cut between the commit and the renames
// are merged again without doubling anything.
TEST_F(Import, ImportingAgainChangesNothing) {
  const std::string index = ListJson(std::vector{kAnchored, kVersion});
  const std::string queue = ListJson(std::vector{QueueItem{.Item = Seal(2)}});
  const std::string events = ListJson(std::vector{Event{.T = 1, .Kind = "sealed", .Name = "e"}});
  Write(kIndexFile, index);
  Write(kQueueFile, queue);
  Write(kActivityFile, events);
  // The temporary store is gone at the end of this statement, so the import and the label change
  // are finished before the files are put back.
  MustOpen(d.path(), clock)->UpdateProof(H(1), [](Proof& p) { p.Label = "changed since"; });
  Write(kIndexFile, index);
  Write(kQueueFile, queue);
  Write(kActivityFile, events);
  auto s = MustOpen(d.path(), clock);
  EXPECT_EQ(s->Proofs().size(), 2u);
  EXPECT_EQ(s->GetProof(H(1))->Label, "changed since");  // the database wins
  EXPECT_EQ(s->QueueLen(), 1u);
  // The event has no hash to go by, and still must not appear twice.
  EXPECT_EQ(s->Events(10).size(), 1u);
}

// An import killed at any moment leaves the JSON files as they were (or
// the import complete); the next open imports them, and nothing is lost.
TEST_F(Import, InterruptedImportIsRetried) {
  std::string child = std::string(VERIMO_BIN_DIR) + "/tests/store/store_crash_child";
  ASSERT_TRUE(Exists(child)) << child;
  constexpr int kProofs = 5000;
  std::vector<Proof> proofs;
  for (int i = 1; i <= kProofs; ++i)
    proofs.push_back({.Hash = H(i), .Name = "file " + std::to_string(i) + ".jpg", .Kind = 2,
                      .Status = i % 3 ? "anchored" : "queued", .Source = "watch", .Created = i, .Updated = i});
  const std::string index = ListJson(proofs);
  std::vector<QueueItem> queue;
  // Matches the statuses above: every third proof is queued, 1666 of 5000, and each of those has
  // its queue item.
  for (int i = 3; i <= kProofs; i += 3) queue.push_back({.Item = Seal(i)});
  const std::string queue_text = ListJson(queue);

  unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // The seed repeats the delays, not the exact point at which the kill lands.
  SCOPED_TRACE("seed " + std::to_string(seed));
  int cut = 0;
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    std::filesystem::create_directories(dir / "proofs");
    Spit(dir / kIndexFile, index);
    Spit(dir / kQueueFile, queue_text);
    // Child and test share the folder of the master key; otherwise the open below could not
    // decrypt a key.json that the child had written.
    testutil::Proc p({child, "--open-only", dir.path()}, {{"XDG_DATA_HOME", KeyHome()}, {"HOME", dir.path()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    p.Kill(SIGKILL);
    auto r = p.Wait();
    // The kill may come too late, after the child has exited or renamed the index, and such a
    // round is not counted. While the index is still there the queue must be too, so this relies
    // on the index being renamed first.
    if (r.code == -SIGKILL && Exists(dir / kIndexFile)) {
      ++cut;
      EXPECT_EQ(Slurp(dir / kIndexFile), index) << "round " << round;
      EXPECT_EQ(Slurp(dir / kQueueFile), queue_text) << "round " << round;
    }
    // Looked at before the store opens again, so it judges what the kill left. An early kill may
    // leave no database at all.
    if (Exists(dir / "verimo.db")) {
      ASSERT_EQ(DbText(dir / "verimo.db", "PRAGMA integrity_check"), "ok") << "round " << round;
    }
    auto s = MustOpen(dir.path(), clock);
    ASSERT_TRUE(s);
    // The same totals, 3334 and 1666, are due whether the import was cut, finished or never begun.
    EXPECT_EQ(s->ProofCounts(), (std::map<std::string, int>{{"anchored", kProofs - kProofs / 3}, {"queued", kProofs / 3}}))
        << "round " << round;
    EXPECT_EQ(s->QueueLen(), static_cast<size_t>(kProofs / 3)) << "round " << round;
    EXPECT_FALSE(Exists(dir / kIndexFile));
  }
  // Not a guarantee of the test (timing), only a hint that it cut imports.
  std::printf("imports cut: %d of 6\n", cut);
}

}  // namespace
}  // namespace verimo::store
