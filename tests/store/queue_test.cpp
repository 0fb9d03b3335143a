// The send queue, the activity log and the watch state.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

// These tests cover three kinds of state that one store keeps across reopening: the send queue,
// the activity log and the files seen by each watch. Queue entries come out in the order they were
// added, once their next try is due, and each failure pushes that time further back. Time comes
// from a fake clock, so a delay is tested to the millisecond by advancing it. Several tests close
// the store and open the folder again to show that the state is on disk.
constexpr int64_t kT0 = 1'760'000'000'000;

// The number n decides the hash. The chunk root uses n + 1000, so it equals no item's hash for the
// numbers used here.
wire::SubmitItem Item(int n, std::string sig = "sig") {
  wire::SubmitItem it;
  it.Hash = H(n);
  it.Kind = 2;
  it.CapturedAt = kT0;
  it.Size = n;
  it.Mime = "text/plain";
  it.ChunkRoot = H(n + 1000);
  it.Signature = std::move(sig);
  return it;
}

std::vector<std::string> Hashes(const std::vector<QueueItem>& q) {
  std::vector<std::string> out;
  for (const auto& i : q) out.push_back(i.Item.Hash);
  return out;
}

struct QueueStore : ::testing::Test {
  TempDir d;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kT0);
  std::unique_ptr<Store> s = MustOpen(d.path(), clock);
};

// The delay is 10 s doubled for each further attempt and capped at 600 s. The seventh would be 640
// s and is cut to 600, and counts as high as 1000 must not overflow the doubling.
TEST(RetrySchedule, Delays) {
  struct Case {
    int attempts;
    int64_t seconds;
  } cases[] = {{1, 10}, {2, 20}, {3, 40}, {4, 80}, {5, 160}, {6, 320}, {7, 600}, {8, 600}, {50, 600}, {1000, 600}};
  for (auto c : cases) EXPECT_EQ(RetryDelayMs(c.attempts), c.seconds * 1000) << c.attempts;
}

TEST_F(QueueStore, RetryLaterAndKick) {
  s->Enqueue({Item(1)});
  ASSERT_EQ(s->DueQueue(10).size(), 1u);
  s->QueueRetryLater(H(1), "offline");
  EXPECT_TRUE(s->DueQueue(10).empty());
  clock->Advance(9'999);
  EXPECT_TRUE(s->DueQueue(10).empty());
  // An entry is due from the very millisecond of its NextTry, 10,000 ms after the failure.
  clock->Advance(1);
  auto due = s->DueQueue(10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Attempts, 1);
  EXPECT_EQ(due[0].NextTry, kT0 + 10'000);
  EXPECT_EQ(due[0].LastError, "offline");

  // Six more failures bring the count to 7, where the cap applies. Each one counts even though the
  // entry is not due, and the delay runs from the latest failure.
  for (int i = 2; i <= 7; ++i) s->QueueRetryLater(H(1), "server");
  int64_t now = clock->NowMs();
  EXPECT_EQ(s->DueQueue(10).size(), 0u);
  clock->Advance(600'000);
  ASSERT_EQ(s->DueQueue(10).size(), 1u);
  EXPECT_EQ(s->DueQueue(10)[0].NextTry, now + 600'000);

  // A kick makes it due at once; the count goes on, so the next delay stays long.
  s->QueueRetryLater(H(1), "server");
  s->QueueKick();
  ASSERT_EQ(s->DueQueue(10).size(), 1u);
  s->QueueRetryLater(H(1), "server");
  EXPECT_EQ(s->DueQueue(10).size(), 0u);
  // With the count kept at 9 the delay is still 600 s, so one millisecond less is not enough; a
  // reset count would have made the entry due after 10 s.
  clock->Advance(599'999);
  EXPECT_EQ(s->DueQueue(10).size(), 0u);
  EXPECT_EQ(s->QueueLen(), 1u);
  s->QueueRetryLater(H(99), "server");  // unknown: nothing happens
  EXPECT_EQ(s->QueueLen(), 1u);
}

TEST_F(QueueStore, DueQueueLimitsAndSkips) {
  std::vector<wire::SubmitItem> items;
  for (int i = 0; i < 600; ++i) items.push_back(Item(i));
  s->Enqueue(items);
  EXPECT_EQ(s->QueueLen(), 600u);
  auto due = s->DueQueue(500);
  ASSERT_EQ(due.size(), 500u);
  EXPECT_EQ(due.front().Item.Hash, H(0));
  EXPECT_EQ(due.back().Item.Hash, H(499));
  // Items not yet due are skipped without ending the walk.
  s->QueueRetryLater(H(0), "offline");
  s->QueueRetryLater(H(2), "offline");
  // The limit counts the entries returned, not those looked at: H(0) and H(2) wait, so the walk
  // goes on to H(4).
  auto three = s->DueQueue(3);
  EXPECT_EQ(Hashes(three), (std::vector<std::string>{H(1), H(3), H(4)}));
  EXPECT_EQ(s->DueQueue(1000).size(), 598u);
  EXPECT_TRUE(s->DueQueue(0).empty());
}

TEST_F(QueueStore, ReplaceAndRemoveOfATwiceQueuedHash) {
  // The same hash may be queued twice and then has two entries, here the first and the third.
  s->Enqueue({Item(1, "old"), Item(2), Item(1, "old")});
  s->QueueRetryLater(H(1), "bad_signature");
  // A replacement changes both entries and makes them due at once: the clock has not moved,
  // although the failure had put the retry 10 s ahead.
  s->QueueReplace(Item(1, "new"));
  auto q = s->DueQueue(10);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Item.Signature, "new");
  EXPECT_EQ(q[2].Item.Signature, "new");
  EXPECT_EQ(q[0].Attempts, 1);  // count and last error stay
  EXPECT_EQ(q[0].LastError, "bad_signature");
  // Only the first entry of the hash is removed; the second stays in its place behind H(2).
  s->QueueRemove(H(1));
  EXPECT_EQ(Hashes(s->DueQueue(10)), (std::vector<std::string>{H(2), H(1)}));
  s->QueueRemove(H(77));
  EXPECT_EQ(s->QueueLen(), 2u);
}

TEST_F(QueueStore, QueueSurvivesReopening) {
  auto it = Item(1);
  it.Label = "l";
  s->Enqueue({it, Item(2)});
  s->QueueRetryLater(H(1), "offline");
  s.reset();
  auto again = MustOpen(d.path(), clock);
  ASSERT_TRUE(again);
  // The next try is stored as a point in time, so reopening does not make H(1) due early.
  EXPECT_EQ(Hashes(again->DueQueue(10)), (std::vector<std::string>{H(2)}));
  clock->Advance(10'000);
  auto q = again->DueQueue(10);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Item.Label, "l");
  EXPECT_EQ(q[0].Item.Signature, "sig");
  EXPECT_EQ(q[0].NextTry, kT0 + 10'000);
  EXPECT_EQ(q[0].Attempts, 1);
  EXPECT_EQ(q[0].LastError, "offline");
  EXPECT_EQ(q[1].LastError, "");
}

TEST_F(QueueStore, ActivityLogKeepsTheNewest500) {
  for (int i = 1; i <= 501; ++i) s->AddEvent({.T = i, .Kind = "sealed", .Name = std::to_string(i)});
  auto all = s->Events(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().Name, "501");
  EXPECT_EQ(all.back().Name, "2");
  auto page = s->Events(150);
  ASSERT_EQ(page.size(), 150u);
  EXPECT_EQ(page[0].T, 501);
  // The newest event is 501 and the page counts down, so the entry at index 149 has time 501 - 149
  // = 352.
  EXPECT_EQ(page[149].T, 352);

  s->AddEvent({.Kind = "error", .Name = "x", .Msg = "m"});
  EXPECT_EQ(s->Events(1)[0].T, kT0);  // a zero time is now
  // The events are added in the order given, so the last one, z, is the newest.
  s->AddEvents({{.Kind = "sealed", .Name = "y"}, {.Kind = "sealed", .Name = "z"}});
  s.reset();
  auto again = MustOpen(d.path(), clock);
  ASSERT_TRUE(again);
  auto kept = again->Events(1000);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept[0].Name, "z");
  EXPECT_EQ(kept[1].Name, "y");
  EXPECT_EQ(kept[2], (Event{.T = kT0, .Kind = "error", .Name = "x", .Msg = "m"}));
  // 504 events were added in all and 500 are kept, so the first four are gone and the oldest left
  // has time 5.
  EXPECT_EQ(kept.back().T, 5);
}

TEST_F(QueueStore, WatchState) {
  EXPECT_TRUE(s->WatchState("nope").empty());
  // A time in nanoseconds needs more digits than a double can hold exactly, so it must be stored
  // as a 64-bit integer to compare equal below.
  s->SetWatchFile("w1", "a/b.txt", {.Size = 5, .Mod = 1'700'000'000'123'456'789, .Hash = H(1)});
  s->SetWatchFile("w1", "c.txt", {.Size = 1, .Mod = 2});
  s->SetWatchFile("w0", "z", {.Size = 3, .Mod = 4, .Hash = "h"});
  // A second call for the same watch and path replaces the state, so w1 still has two files.
  s->SetWatchFile("w1", "c.txt", {.Size = 6, .Mod = 7});
  auto w1 = s->WatchState("w1");
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(w1.at("c.txt"), (FileState{.Size = 6, .Mod = 7}));
  EXPECT_EQ(w1.at("a/b.txt"), (FileState{.Size = 5, .Mod = 1'700'000'000'123'456'789, .Hash = H(1)}));
  s->DropWatchState("w1");
  EXPECT_TRUE(s->WatchState("w1").empty());
  s.reset();
  auto again = MustOpen(d.path(), clock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->WatchState("w1").empty());
  // Dropping w1 must leave the other watches alone, on disk as well.
  EXPECT_EQ(again->WatchState("w0").at("z").Hash, "h");
}

}  // namespace
}  // namespace verimo::store
