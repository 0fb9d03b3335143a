/*
 * Drives the submit queue round by round through SendOnce against a fake server, and checks what
 * goes over the wire and what is left in the store. Seal writes a proof record, a proof file and a
 * queue entry; Answer or a handler written in the test then plays the server, and Batches reads
 * back the requests it got. The fixture's clock is moved by hand, so the age of a seal and the
 * time of its next try are exact and don't depend on how fast a test runs. The queue and the proof
 * records are the shared state: a round reads the one and updates both.
 */
#include <atomic>
#include <sqlite3.h>

#include <fstream>
#include <mutex>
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

// The base AppFixture is built before the member srv, so the server's address can't be handed to
// its constructor. The constructor body sets it, when both exist.
struct QueueFixture : AppFixture {
  FakeSealServer srv;
  QueueFixture() : AppFixture("") {
    app->SetServer(srv.URL());
  }
  // A signed seal of some made-up content, with its queued proof.
  wire::SubmitItem Seal(const std::string& seed, int64_t captured, const std::string& prev = "") {
    wire::SubmitItem it;
    it.Hash = core::SHA256Hex(seed);
    it.Kind = 2;
    it.CapturedAt = captured;
    it.Size = 1;
    it.Mime = "text/plain";
    // The root simply repeats the hash; nothing is split into chunks for this made-up content.
    it.ChunkRoot = it.Hash;
    it.Prev = prev;
    // Signed after the fields above are filled in, because Message() is built from the item as it
    // stands at this moment. Set a new field before this line, not after it.
    it.Signature = *store->Key().Sign(it.Message());
    store::Proof p;
    p.Hash = it.Hash;
    p.Name = seed;
    p.Status = "queued";
    p.Kind = 2;
    p.CapturedAt = captured;
    p.Prev = prev;
    store->PutProof(p);
    store::ProofFile pf;
    pf.File.Name = seed;
    pf.File.Hash = it.Hash;
    pf.File.ChunkRoot = it.Hash;
    EXPECT_TRUE(store->WriteProofFile(pf));
    // The queue entry comes last, so that when the item is due its proof record and proof file are
    // already there for the sender to update.
    store->Enqueue({it});
    return it;
  }
  // Answers every item of a batch through `fn`.
  void Answer(std::function<json(const json& item)> fn) {
    // The handler holds its own copy of fn, since it runs long after Answer has returned. Results
    // go back in the order of the items, one for each, so fn needs to care about a single item
    // only.
    srv.On("POST /api/submit/batch", [fn](const httplib::Request& q, httplib::Response& r) {
      json body = json::parse(q.body);
      json results = json::array();
      for (const auto& it : body["items"]) results.push_back(fn(it));
      r.set_content(json{{"results", results}}.dump(), "application/json");
    });
  }
  // Parses the recorded bodies again in the order the server lists them. Requests to other paths
  // are left out, so they don't disturb the batch counts or indexes in the tests.
  std::vector<json> Batches() {
    std::vector<json> out;
    for (const auto& s : srv.Requests())
      if (s.path == "/api/submit/batch") out.push_back(json::parse(s.body));
    return out;
  }
};

// With nothing queued no request goes out at all, not even one with an empty item list, and the
// round returns false.
TEST(QueueSender, EmptyQueueSendsNothing) {
  QueueFixture f;
  EXPECT_FALSE(f.app->Queue().SendOnce());
  EXPECT_TRUE(f.srv.Requests().empty());
}

// Whether a committed row of `table` has this hash, read through a
// connection of the test's own.
bool Committed(const std::string& db, const char* table, const std::string& hash) {
  // A connection of its own sees what others have committed, so a row still inside an open
  // transaction isn't found. A failure to open, prepare or step also ends as false, which makes a
  // database problem fail the test instead of passing unnoticed.
  sqlite3* h = nullptr;
  bool found = false;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // SQLite can't bind a table name as a parameter, so it is put into the text; the callers pass
    // fixed names. The hash is bound as usual.
    std::string sql = std::string("SELECT 1 FROM ") + table + " WHERE hash = ?1";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(st) == SQLITE_ROW;
    }
    // Finalizing a null statement does nothing, so the failed paths can share these lines. The
    // handle is closed even when opening failed, because SQLite may hand one out in that case too.
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return found;
}

// A seal reaches the server only once its queue entry and proof record are
// committed.
TEST(QueueSender, SealsLeaveOnlyOnceOnDisk) {
  QueueFixture f;
  std::mutex mu;
  std::vector<std::string> not_on_disk;
  const std::string db = f.dir / "data/verimo.db";
  // The rows are looked up inside the handler, while the request is under way. After SendOnce it
  // would be too late: by then the answered seals have left the queue table.
  f.srv.On("POST /api/submit/batch", [&](const httplib::Request& q, httplib::Response& r) {
    json results = json::array();
    json body = json::parse(q.body);
    for (const auto& it : body["items"]) {
      std::string h = it["hash"];
      if (!Committed(db, "queue", h) || !Committed(db, "proofs", h)) {
        // Handlers run on the server's side and not in the test body, so the shared list is
        // guarded.
        std::lock_guard lk(mu);
        not_on_disk.push_back(h);
      }
      json bundle = BundleFor(it, "sealed");
      results.push_back(bundle);
    }
    r.set_content(json{{"results", results}}.dump(), "application/json");
  });
  auto a = f.Seal("one", f.clock->NowMs());
  auto b = f.Seal("two", f.clock->NowMs());
  // Two seals are far from a full batch, so they travel in one request and the round reports that
  // no further one is needed at once.
  EXPECT_FALSE(f.app->Queue().SendOnce());
  ASSERT_EQ(f.Batches().size(), 1u);
  EXPECT_EQ(f.Batches()[0]["items"].size(), 2u);
  EXPECT_TRUE(not_on_disk.empty());
  EXPECT_EQ(f.store->GetProof(a.Hash)->Status, "sealed");
  EXPECT_EQ(f.store->QueueLen(), 0u);
  // The bundle replaces the signed seal kept in the proof file.
  auto pf = f.store->LoadProofFile(b.Hash);
  ASSERT_TRUE(pf);
  EXPECT_FALSE(pf->Seal);
  // Proof is JSON text, in which the word null would stand for no bundle.
  EXPECT_NE(pf->Proof, "null");
}

// A job of many seals stores them a batch at a time while the sender is
// already taking them: every seal the server sees is on disk with its
// record, and the seals arrive in the job's order.
TEST(QueueSender, SealsOfALargeJobLeaveWhileItGoesOn) {
  QueueFixture f;
  std::mutex mu;
  std::vector<std::string> not_on_disk, arrived;
  const std::string db = f.dir / "data/verimo.db";
  f.srv.On("POST /api/submit/batch", [&](const httplib::Request& q, httplib::Response& r) {
    json results = json::array();
    const json body = json::parse(q.body);
    for (const auto& it : body["items"]) {
      const std::string h = it["hash"];
      std::lock_guard lk(mu);
      if (!Committed(db, "queue", h) || !Committed(db, "proofs", h)) not_on_disk.push_back(h);
      arrived.push_back(h);
      results.push_back(json(BundleFor(it, "sealed")));
    }
    r.set_content(json{{"results", results}}.dump(), "application/json");
  });
  std::vector<std::string> want;
  // More than one batch of stored seals.
  for (int i = 0; i < 2600; ++i) {
    char name[32];
    // Zero padding makes the order of names the order of numbers: f0002 sorts before f0010, where
    // f2 would sort after f10. The order of want relies on that.
    std::snprintf(name, sizeof name, "many/f%04d.txt", i);
    // Each file contains its own relative name, so the expected hash can be computed from the name
    // without reading the file.
    f.File(name, name);
    want.push_back(core::SHA256Hex(name));
  }
  // Each gives every file a seal of its own; without it the folder would become one package and
  // one seal.
  auto id = f.app->Sealer().SealPaths({f.dir / "many"}, {.Each = true});
  ASSERT_TRUE(id);
  std::atomic<bool> sealing{true};
  // Sends in a tight loop while the job is still storing, so rounds meet the queue in whatever
  // state the job has left it, empty or half filled.
  std::jthread sender([&] {
    while (sealing) f.app->Queue().SendOnce();
  });
  // By this state the job has handed its seals to the queue, so nothing more is added and the
  // rounds below can empty it.
  EXPECT_EQ(f.WaitState(*id, "sending"), "sending");
  // Cleared before the join, as the sender's loop ends on this flag alone and the join would
  // otherwise wait forever.
  sealing = false;
  sender.join();
  // Sends what the other thread left behind, on this thread, until a round returns false.
  while (f.app->Queue().SendOnce()) {
  }
  f.app->Queue().SendOnce();
  std::lock_guard lk(mu);
  EXPECT_TRUE(not_on_disk.empty());
  // Comparing the whole list catches a seal that is lost, sent twice or out of order, not just a
  // wrong count.
  EXPECT_EQ(arrived, want);
  EXPECT_EQ(f.store->StatusCounts(want), (std::map<std::string, int>{{"sealed", 2600}}));
}

TEST(QueueSender, FullBatchesGoBackToBack) {
  QueueFixture f;
  f.Answer([](const json& it) { return BundleFor(it, "sealed"); });
  std::vector<wire::SubmitItem> items;
  for (int i = 0; i < 1200; ++i) {
    // Bare queue items with no signature, proof record or proof file. The handler accepts
    // anything, and this test is about how the items are cut into requests.
    wire::SubmitItem it;
    it.Hash = core::SHA256Hex("n" + std::to_string(i));
    it.Kind = 2;
    it.CapturedAt = f.clock->NowMs();
    it.ChunkRoot = it.Hash;
    items.push_back(it);
  }
  f.store->Enqueue(items);
  // A batch holds at most 500 seals, so 1200 leave as 500, 500 and 200. The two full rounds return
  // true, which tells the caller to go on at once; the short one returns false.
  EXPECT_TRUE(f.app->Queue().SendOnce());
  EXPECT_TRUE(f.app->Queue().SendOnce());
  EXPECT_FALSE(f.app->Queue().SendOnce());
  auto b = f.Batches();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["items"].size(), 500u);
  EXPECT_EQ(b[1]["items"].size(), 500u);
  EXPECT_EQ(b[2]["items"].size(), 200u);
  EXPECT_EQ(b[0]["platform"], "linux");
  EXPECT_EQ(f.store->QueueLen(), 0u);
}

TEST(QueueSender, OldSealIsResignedBeforeSending) {
  QueueFixture f;
  f.Answer([](const json& it) { return BundleFor(it, "sealed"); });
  const int64_t now = f.clock->NowMs();
  // Captured 72 hours ago, that is 259,200,000 ms, which is old enough for the sender to sign it
  // anew before its first try.
  auto it = f.Seal("old", now - 72LL * 3600 * 1000);
  f.app->Queue().SendOnce();
  auto b = f.Batches();
  ASSERT_EQ(b.size(), 1u);
  const json& sent = b[0]["items"][0];
  // An exact match is possible because the test clock stands still between Seal and SendOnce.
  EXPECT_EQ(sent["capturedAt"], now);
  auto again = wire::SubmitItemFromJson(sent);
  ASSERT_TRUE(again);
  // Checked against the item rebuilt from the request, so it is the signature that went over the
  // wire that has to fit the new message.
  EXPECT_TRUE(core::VerifySignature(f.store->Key().JWK(), again->Message(), again->Signature));
}

// One request carries seals that get different answers, and each answer must act on its own seal
// without touching its neighbours.
TEST(QueueSender, PerSealAnswers) {
  QueueFixture f;
  const int64_t now = f.clock->NowMs();
  // When the server answers with a clock error, two hours count as young and 70 hours as old. The
  // two cases are handled differently below.
  auto young_clock = f.Seal("young-clock", now - 2LL * 3600 * 1000);
  auto old_clock = f.Seal("old-clock", now - 70LL * 3600 * 1000);
  auto waiting_prev = f.Seal("prev-still-queued", now);
  auto v2 = f.Seal("version-2", now, waiting_prev.Hash);
  auto gone_prev_base = f.Seal("sealed-base", now);
  // Taken out of the queue and marked sealed by hand, so it isn't sent in this round and version-3
  // links to a seal that the store knows to be finished.
  f.store->QueueRemove(gone_prev_base.Hash);
  f.store->UpdateProof(gone_prev_base.Hash, [](store::Proof& p) { p.Status = "sealed"; });
  auto v3 = f.Seal("version-3", now, gone_prev_base.Hash);
  auto bad = f.Seal("bad-signature", now);
  auto busy = f.Seal("rate", now);

  // The return type has to be written out, because a lambda can't deduce one from a braced list.
  f.Answer([&](const json& it) -> json {
    std::string h = it["hash"];
    if (h == young_clock.Hash || h == old_clock.Hash) return {{"error", "clock"}, {"message", "skewed"}};
    if (h == v2.Hash || h == v3.Hash) return {{"error", "bad_prev"}, {"message", "unknown prev"}};
    if (h == bad.Hash) return {{"error", "bad_signature"}, {"message", "nope"}};
    // Besides the seal named rate, this also answers prev-still-queued, which therefore stays in
    // the queue as version-2 needs it to.
    return {{"error", "rate_limit"}, {"message", "slow down"}};
  });
  f.app->Queue().SendOnce();

  auto proof = [&](const wire::SubmitItem& it) { return *f.store->GetProof(it.Hash); };
  // Looks among the due items only. Nothing found means that the seal isn't due now; it may still
  // be in the queue with a later time.
  auto queued = [&](const wire::SubmitItem& it) -> std::optional<store::QueueItem> {
    for (auto& q : f.store->DueQueue(100)) if (q.Item.Hash == it.Hash) return q;
    return std::nullopt;
  };
  // A young seal rejected for its clock waits for the next try.
  EXPECT_EQ(proof(young_clock).Error, "clock");
  EXPECT_EQ(proof(young_clock).ErrorMsg, "skewed");
  EXPECT_FALSE(queued(young_clock));
  // An old one is re-signed and due at once.
  ASSERT_TRUE(queued(old_clock));
  // Signed again with the current time, in the queue item and in the proof record alike, so that
  // the two don't drift apart.
  EXPECT_EQ(queued(old_clock)->Item.CapturedAt, now);
  EXPECT_EQ(proof(old_clock).CapturedAt, now);
  // The previous version is still queued here: wait for it.
  EXPECT_FALSE(queued(v2));
  EXPECT_EQ(proof(v2).Prev, waiting_prev.Hash);
  // The previous version is known to be sealed: seal without the link.
  ASSERT_TRUE(queued(v3));
  EXPECT_EQ(queued(v3)->Item.Prev, "");
  EXPECT_EQ(proof(v3).Prev, "");
  // A final rejection fails the proof and logs an event.
  EXPECT_EQ(proof(bad).Status, "failed");
  EXPECT_EQ(proof(bad).Error, "bad_signature");
  EXPECT_EQ(proof(bad).ErrorMsg, "nope");
  auto events = f.store->Events(10);
  ASSERT_FALSE(events.empty());
  // The event holds the error code in Msg and the seal's name, while the server's own wording
  // stays in the proof's ErrorMsg.
  EXPECT_EQ(events[0].Kind, "error");
  EXPECT_EQ(events[0].Msg, "bad_signature");
  EXPECT_EQ(events[0].Name, "bad-signature");
  // Retryable per-seal answers are retried later.
  EXPECT_EQ(proof(busy).Error, "rate_limit");
  EXPECT_EQ(proof(busy).Status, "queued");
  // The first back-off has run out after ten seconds, and the seal is due again.
  f.clock->Advance(10'000);
  EXPECT_TRUE(queued(busy));
}

TEST(QueueSender, WholeBatchFailures) {
  {
    // Each block has a fixture of its own, so the failed proof and the queue of the first can't
    // leak into the second.
    QueueFixture f;
    auto a = f.Seal("a", f.clock->NowMs());
    f.srv.On("POST /api/submit/batch", [](const httplib::Request&, httplib::Response& r) {
      r.status = 401;
      r.set_content(R"({"error":"unauthorized","message":"who are you"})", "application/json");
    });
    // An error the server states in JSON for the whole request is final here: the proof fails and
    // its entry leaves the queue.
    EXPECT_TRUE(f.app->Queue().SendOnce());
    auto p = f.store->GetProof(a.Hash);
    EXPECT_EQ(p->Status, "failed");
    EXPECT_EQ(p->Error, "unauthorized");
    // For a whole batch the message joins code and text, unlike the answer to a single seal, where
    // the text stands alone.
    EXPECT_EQ(p->ErrorMsg, "unauthorized: who are you");
    EXPECT_EQ(f.store->QueueLen(), 0u);
  }
  {
    QueueFixture f;
    auto a = f.Seal("a", f.clock->NowMs());
    f.srv.On("POST /api/submit/batch", [](const httplib::Request&, httplib::Response& r) {
      // An HTML page from a gateway says nothing about the seals, so the failure counts as
      // passing. The proof stays queued, and the app stays online since something did answer.
      r.status = 502;
      r.set_content("<html>bad gateway</html>", "text/html");
    });
    EXPECT_FALSE(f.app->Queue().SendOnce());
    auto p = f.store->GetProof(a.Hash);
    EXPECT_EQ(p->Status, "queued");
    EXPECT_EQ(p->Error, "server");
    EXPECT_TRUE(f.app->Online());
    EXPECT_EQ(f.store->QueueLen(), 1u);
    // The entry is still stored, as the length above shows, but its next try lies ahead and so it
    // isn't due.
    EXPECT_TRUE(f.store->DueQueue(10).empty());
  }
}

// When the server answers again, the seals waiting out a long back-off go in
// the very next round, not at their own later times; a seal the answering
// server asks to wait still waits.
TEST(QueueSender, BackOffEndsWithTheFirstAnswer) {
  QueueFixture f;
  std::atomic<bool> up{false};
  // Filled in further down. The handler sees it by reference and reads it only when up is set, and
  // the first round with up set comes after the assignment.
  wire::SubmitItem limited;
  f.srv.On("POST /api/submit/batch", [&](const httplib::Request& q, httplib::Response& r) {
    if (!up) {
      r.status = 503;
      r.set_content("<html>down</html>", "text/html");
      return;
    }
    json results = json::array();
    const json body = json::parse(q.body);
    for (const auto& it : body["items"])
      results.push_back(it["hash"] == limited.Hash ? json{{"error", "rate_limit"}, {"message", "later"}}
                                                   : json(BundleFor(it, "sealed")));
    r.set_content(json{{"results", results}}.dump(), "application/json");
  });
  auto waiting = f.Seal("waiting", f.clock->NowMs());
  // Three failed tries: its next one is 40 s away.
  for (int64_t wait : {10'000, 20'000, 0}) {
    EXPECT_FALSE(f.app->Queue().SendOnce());
    f.clock->Advance(wait);
  }
  f.clock->Advance(1000);
  up = true;
  auto fresh = f.Seal("fresh", f.clock->NowMs());
  limited = f.Seal("limited", f.clock->NowMs());
  // Carries fresh and limited. The older seal isn't due yet; it is the answer to this request that
  // brings its time forward.
  f.app->Queue().SendOnce();
  EXPECT_EQ(f.store->GetProof(fresh.Hash)->Status, "sealed");
  // The next round, at the same moment.
  f.app->Queue().SendOnce();
  EXPECT_EQ(f.store->GetProof(waiting.Hash)->Status, "sealed");
  EXPECT_FALSE(f.app->Queue().SendOnce());
  // Three failed requests, one with fresh and limited, and one with the older seal alone. The last
  // call above found nothing due and sent nothing, so limited is still waiting out its own time.
  auto b = f.Batches();
  ASSERT_EQ(b.size(), 5u);
  ASSERT_EQ(b[4]["items"].size(), 1u);
  EXPECT_EQ(b[4]["items"][0]["hash"], waiting.Hash);
  EXPECT_EQ(f.store->GetProof(limited.Hash)->Status, "queued");
}

TEST(QueueSender, BundlesAreAppliedWithEventsAndDuplicateSticks) {
  QueueFixture f;
  auto a = f.Seal("anchored-at-once", f.clock->NowMs());
  f.Answer([](const json& it) {
    // The first answer for this seal already says anchored, so it skips the stage in which it
    // would be sealed and not yet in a block.
    auto b = BundleFor(it, "anchored");
    b["duplicate"] = true;
    b["label"] = "from server";
    b["batch"] = {{"id", 7}, {"leafCount", 1}, {"network", "casper"}, {"txHash", "ab"}, {"txUrl", "https://tx"},
                  {"submittedAt", 1}, {"anchoredAt", 2}, {"blockHeight", 4242}, {"blockHash", "cd"},
                  {"contractHash", "ef"}};
    return b;
  });
  f.app->Queue().SendOnce();
  auto p = f.store->GetProof(a.Hash);
  EXPECT_EQ(p->Status, "anchored");
  EXPECT_TRUE(p->Duplicate);
  EXPECT_TRUE(p->Foreign);  // the made-up device ID is not ours
  EXPECT_EQ(p->Label, "from server");
  EXPECT_EQ(p->BlockHeight, 4242);
  EXPECT_EQ(p->Network, "casper");
  EXPECT_EQ(p->TxHash, "ab");
  auto ev = f.store->Events(10);
  // One bundle logs both steps, sealed and then anchored. The newest event comes first, so the
  // later step is at index 0.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Kind, "sealed");
  EXPECT_EQ(ev[0].Kind, "anchored");
  auto pf = f.store->LoadProofFile(a.Hash);
  ASSERT_TRUE(pf);
  // Indexing a missing key of a mutable JSON object yields null, so this shows that the height
  // isn't at the top level. The stored bundle keeps it inside batch, as the server sent it.
  EXPECT_EQ(json::parse(pf->Proof)["blockHeight"], nullptr);
  EXPECT_EQ(json::parse(pf->Proof)["batch"]["blockHeight"], 4242);
  EXPECT_EQ(pf->VerifyURL, "https://seal.example/v/" + a.Hash);

  // A later bundle without the duplicate flag does not clear it.
  auto later = wire::ParseBundle(BundleFor(json::parse(pf->Proof), "anchored").dump());
  ASSERT_TRUE(later);
  f.app->Queue().ApplyBundle(a.Hash, *later, false);
  EXPECT_TRUE(f.store->GetProof(a.Hash)->Duplicate);
  EXPECT_EQ(f.store->GetProof(a.Hash)->Label, "from server");
}

}  // namespace
}  // namespace verimo::app
