/*
 * Tests the polling rounds that bring local proofs in step with what a seal server says. A test
 * puts proofs into the store, sets the server's statuses, calls PollOnce on its own thread and
 * then reads the store and the server's request log. Both routes of the fake server answer from
 * one status map, so the batch answer and the fetched bundle agree. The tests pass the same
 * `asked` map to each of their rounds, since it carries what was asked from one round to the next.
 * The last test runs a real server process instead, to see it go away.
 */
#include <set>

#include <nlohmann/json.hpp>

#include "app_test_util.h"
#include "core/seal_record.h"
#include "fake_server.h"

namespace verimo::app {
namespace {

using nlohmann::json;
using testutil::AppFixture;
using testutil::BundleFor;
using testutil::FakeSealServer;

struct PollFixture : AppFixture {
  FakeSealServer srv;
  std::map<std::string, std::string> server_status;
  std::mutex mu;
  PollFixture() : AppFixture("") {
    // The base is built before `srv`, whose port is known only once it is bound, so the address is
    // set here and the base starts with an empty one.
    app->SetServer(srv.URL());
    srv.On("POST /api/verify/batch", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu);
      json results = json::object();
      const json body = json::parse(q.body);
      for (const auto& j : body["hashes"]) {
        std::string h = j.get<std::string>();
        // A hash without an entry is left out of the results, which is how a test plays a server
        // that says nothing about a proof.
        if (server_status.count(h))
          results[h] = {{"hash", h}, {"status", server_status[h]}, {"capturedAt", 1}, {"deviceId", "x"}, {"kindLabel", "file"}};
      }
      r.set_content(json{{"results", results}}.dump(), "application/json");
    });
    srv.On("GET /api/proof/", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu);
      std::string h = q.path.substr(q.path.rfind('/') + 1);
      json item = {{"hash", h}, {"kind", 2}, {"size", 1}, {"chunkRoot", h}, {"capturedAt", 1}, {"signature", "s"}};
      r.set_content(BundleFor(item, server_status[h]).dump(), "application/json");
    });
  }
  // The hash comes from the seed, so proofs that should be distinct need distinct seeds.
  std::string Proof(const std::string& seed, const std::string& status) {
    store::Proof p;
    p.Hash = core::SHA256Hex(seed);
    p.Name = seed;
    p.Status = status;
    store->PutProof(p);
    return p.Hash;
  }
  // Counts batch questions that name the hash; fetches of a single proof do not count.
  size_t Asked(const std::string& hash) {
    size_t n = 0;
    for (const auto& s : srv.Requests())
      if (s.path == "/api/verify/batch" && s.body.find(hash) != std::string::npos) ++n;
    return n;
  }
};

TEST(Poll, IntervalsGrowWithAge) {
  PollFixture f;
  std::string h = f.Proof("fresh", "submitted");
  // The answer equals the stored status, so the proof's status never changes and it only grows
  // older.
  f.server_status[h] = "submitted";
  std::map<std::string, int64_t> asked;
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 1u);
  f.clock->Advance(3'999);
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 1u);
  // 3,999 + 1 = 4,000 ms since the first question: the proof is due exactly at the interval, not
  // after it.
  f.clock->Advance(1);
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 2u);
  // Ten minutes after its last change: every 20 s.
  f.clock->Advance(600'000);
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 3u);
  f.clock->Advance(19'000);
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 3u);
  // Two days: every 600 s.
  f.clock->Advance(2 * 86'400'000LL);
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 4u);
  f.clock->Advance(599'000);
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 4u);
  // 599,000 + 1,000 = 600,000 ms, again due on the boundary.
  f.clock->Advance(1'000);
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.Asked(h), 5u);
}

TEST(Poll, ChangedStatusIsFetchedAndApplied) {
  PollFixture f;
  std::string moved = f.Proof("moved", "submitted");
  std::string silent = f.Proof("silent", "sealed");
  std::string done = f.Proof("done", "anchored");
  // Only this proof gets an answer: `silent` is asked about but missing from the results, and must
  // keep its status.
  f.server_status[moved] = "anchored";
  std::map<std::string, int64_t> asked;
  f.app->Poll().PollOnce(asked);
  EXPECT_EQ(f.store->GetProof(moved)->Status, "anchored");
  EXPECT_EQ(f.store->GetProof(silent)->Status, "sealed");
  size_t fetched = 0;
  for (const auto& s : f.srv.Requests()) {
    if (s.path.rfind("/api/proof/", 0) == 0) {
      ++fetched;
      EXPECT_EQ(s.path, "/api/proof/" + moved);
    }
  }
  // The batch answer alone leads to one fetch, for the proof whose status differs.
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(f.Asked(done), 0u);
}

TEST(Poll, AtMostAThousandAQuestion) {
  PollFixture f;
  for (int i = 0; i < 1500; ++i) f.Proof("p" + std::to_string(i), "submitted");
  std::map<std::string, int64_t> asked;
  f.app->Poll().PollOnce(asked);
  auto reqs = f.srv.Requests();
  // The server knows none of these hashes, so no fetch follows and the log holds just the one
  // question.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body)["hashes"].size(), 1000u);
  f.app->Poll().PollOnce(asked);  // the other 500 were never asked
  EXPECT_EQ(json::parse(f.srv.Requests().back().body)["hashes"].size(), 500u);
}

// Waiting proofs are read a window at a time; the window further back
// moves on only past what a round looked at, so every proof gets its turn
// and none is asked twice before all were asked once.
TEST(Poll, EveryWaitingProofGetsItsTurnAWindowAtATime) {
  PollFixture f;
  std::set<std::string> all;
  (void)f.store->Atomically([&] {
    for (int i = 0; i < 3500; ++i) all.insert(f.Proof("w" + std::to_string(i), i % 2 ? "submitted" : "sealed"));
  });
  std::map<std::string, int64_t> asked;
  std::vector<size_t> sizes;
  std::map<std::string, int> times;
  for (int round = 0; round < 5; ++round) {
    const size_t before = f.srv.Requests().size();
    f.app->Poll().PollOnce(asked);
    auto reqs = f.srv.Requests();
    // A round with nothing due sends no request; without this check the previous round's question
    // would be counted again.
    if (reqs.size() == before) {
      sizes.push_back(0);
      continue;
    }
    const auto hashes = json::parse(reqs.back().body)["hashes"];
    sizes.push_back(hashes.size());
    for (const auto& h : hashes) ++times[h.get<std::string>()];
  }
  // 3 × 1,000 + 500 = 3,500. The clock stands still, so nothing is due again in the fifth round.
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 1000, 500, 0}));
  EXPECT_EQ(times.size(), all.size());
  for (const auto& [h, n] : times) EXPECT_EQ(n, 1) << h;
}

TEST(Poll, RetryAndOnlineCheck) {
  PollFixture f;
  store::Proof p;
  p.Hash = core::SHA256Hex("failed one");
  p.Name = "failed.txt";
  p.Status = "failed";
  p.Kind = 5;
  p.Error = "bad_label";
  // Longer than the 120 characters the queued item may carry, so the retry has to cut it.
  p.Label = std::string(130, 'x');
  f.store->PutProof(p);
  store::ProofFile pf;
  pf.File.Hash = p.Hash;
  pf.File.ChunkRoot = p.Hash;
  pf.File.Manifest = core::BuildManifest({{"d/a", std::string(64, 'b'), 1}});
  ASSERT_TRUE(f.store->WriteProofFile(pf));
  ASSERT_TRUE(f.app->Poll().Retry(p.Hash));
  auto q = f.store->DueQueue(10);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_FALSE(q[0].Item.Manifest);  // publishing is off
  EXPECT_EQ(q[0].Item.Label.size(), 120u);
  EXPECT_EQ(q[0].Item.CapturedAt, f.clock->NowMs());
  auto after = f.store->GetProof(p.Hash);
  EXPECT_EQ(after->Status, "queued");
  EXPECT_EQ(after->Error, "");
  EXPECT_TRUE(f.app->Poll().Retry(std::string(64, 'f')));  // unknown: nothing, no error

  f.srv.On("GET /api/stats", [](const httplib::Request&, httplib::Response& r) {
    r.status = 503;
    r.set_content(R"({"error":"server","message":"busy"})", "application/json");
  });
  // An error answer still shows that the server can be reached, so 503 counts as online.
  EXPECT_TRUE(f.app->Poll().CheckOnline());
  f.app->SetServer("http://127.0.0.1:1");
  EXPECT_FALSE(f.app->Poll().CheckOnline());
  EXPECT_FALSE(f.app->Online());
}

// The side bar's connection follows the server within one round while a
// page is open, also when no proof waits and nothing else asks the server.
TEST(Poll, AServerThatGoesDownShowsWithinOneRound) {
  testutil::Proc server({std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver", "--listen", "127.0.0.1:0",
                         "--db", ":memory:"},
                        {});
  const std::string line = server.ReadLine(std::chrono::seconds(30));
  ASSERT_NE(line.find("http://"), std::string::npos) << line;
  AppFixture f(line.substr(line.find("http://")));
  std::map<std::string, int64_t> asked;
  // Starts from offline, so that the later change to online must come from a round.
  f.app->SetOnline(false);
  f.app->Poll().PollOnce(asked);
  EXPECT_FALSE(f.app->Online()) << "no page: nobody looks, nothing is asked";
  f.app->TouchUI();
  f.app->Poll().PollOnce(asked);
  EXPECT_TRUE(f.app->Online());
  server.Kill(SIGTERM);
  // Waits for the process to end, or the next round might still get an answer.
  server.Wait();
  f.app->Poll().PollOnce(asked);
  EXPECT_FALSE(f.app->Online());
}

}  // namespace
}  // namespace verimo::app
