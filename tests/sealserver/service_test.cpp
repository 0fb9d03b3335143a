// The seal server in process: submission checks, batching, simulated
// anchoring, queries and identities, through the real client, on each of
// its databases (SQLite, and PostgreSQL in a throwaway cluster).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "api/client.h"
#include "base/strings.h"
#include "core/bundle_check.h"
#include "core/device_key.h"
#include "sealserver/http_server.h"
#include "sealserver/merkle_paths.h"
#include "testutil/pg_cluster.h"
#include "testutil/seal_fixture.h"

namespace verimo::sealserver {
namespace {

using namespace testing;
using api::Context;
using std::chrono::milliseconds;

// A loopback port on which nothing listens.
int ClosedPort() {
  // The port is left at zero, so bind lets the kernel pick a free one and getsockname reads back
  // which it was. The socket is closed without ever listening, so a later connection to that port
  // is refused at once instead of waiting for a timeout.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A new context for each call gives each request its own 20 seconds; one shared context would let
// a slow early request use up the time of the later ones.
Context Ctx() { return Context::WithTimeout(milliseconds(20000)); }

// Members are destroyed in reverse order, so the client goes before the server it talks to. svc()
// reaches the service inside this process, which is how the tests close batches and anchor them by
// hand while everything else goes over HTTP.
struct Running {
  std::unique_ptr<SealServer> server;
  std::unique_ptr<api::Client> client;
  Service& svc() { return server->service(); }
};

// The database the running test uses: SQLite, or PostgreSQL, where each
// SQLite name stands for a database of its own in the shared cluster.
bool g_postgres = false;
// Keeps the PostgreSQL URL made for each SQLite path, so that a test which starts the server twice
// with one path reaches the same data the second time. SetUp empties it between tests.
std::map<std::string, std::string> g_databases;

// Turns a SQLite name into what Store::Open needs. In PostgreSQL mode ":memory:" gives a new
// database at each call, as SQLite itself would, while a file path gets one at its first use:
// operator[] inserts an empty URL, which is then filled in through the reference.
std::string Database(const std::string& db) {
  if (!g_postgres) return db;
  if (db == ":memory:") return PgCluster::Shared()->NewDatabase();
  auto& url = g_databases[db];
  if (url.empty()) url = PgCluster::Shared()->NewDatabase();
  return url;
}

// Runs each TEST_P once per database. The parameter reaches the free helper functions through
// g_postgres, so SetUp has to set it before a test body calls Start or Database.
class SealServerOn : public ::testing::TestWithParam<std::string> {
 protected:
  // The cluster is asked for only when the parameter is PostgreSQL, so the SQLite runs do not need
  // one. A skip raised in SetUp keeps the test body from running, so a machine without a usable
  // cluster reports skipped tests, with the reason, and not failed ones.
  void SetUp() override {
    g_postgres = GetParam() == "postgresql";
    g_databases.clear();
    if (g_postgres && !PgCluster::Shared()) GTEST_SKIP() << PgCluster::Reason();
  }
};

// The lambda makes the parameter itself the end of the test name, as in
// Databases/SealServerOn.VersionChainOldestFirst/sqlite. GoogleTest accepts only letters, digits
// and underscores there, so a new parameter value must keep to these.
INSTANTIATE_TEST_SUITE_P(Databases, SealServerOn, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Opens the store, starts a server on it and connects a client. The caller's options are taken by
// value, and anchorDelay is overwritten with 0 so that AnchorDue can take a batch made a moment
// earlier. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a function that
// returns a value.
Running Start(const std::string& db = ":memory:", Options opt = {}) {
  ServerConfig cfg;
  cfg.ticker = false;  // tests close batches and anchor explicitly
  opt.anchorDelay = 0;
  auto store = Store::Open(Database(db));
  EXPECT_TRUE(store) << store.error().message;
  auto s = SealServer::Start(cfg, std::move(*store), opt);
  EXPECT_TRUE(s) << s.error().message;
  // The server has to be in place first, since the client is built from the URL of the running
  // server.
  Running r{std::move(*s), nullptr};
  r.client = std::make_unique<api::Client>(r.server->URL());
  return r;
}

core::Key NewKey() { return core::NewKey().value(); }

// Sends one seal and expects success on both levels: the request as a whole, held in res, and the
// item's own Err. A batch can succeed while an item in it is refused, so checking res alone would
// miss that. Text streamed after a check is evaluated only if the check fails, so Err is read only
// when it is set.
wire::Bundle Submit1(Running& r, const core::Key& key, const wire::SubmitItem& it) {
  auto res = r.client->SubmitBatch(Ctx(), {it}, key.JWK());
  EXPECT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->size(), 1u);
  EXPECT_FALSE((*res)[0].Err) << (*res)[0].Err->message;
  return *(*res)[0].Bundle;
}

// Fetches the bundle from the server again, so the caller sees the present status and not the one
// at submission. The result has two layers: whether the call worked, and whether it brought a
// bundle; both are checked before the double dereference.
wire::Bundle ProofOf(Running& r, const std::string& hash) {
  auto b = r.client->Proof(Ctx(), hash);
  EXPECT_TRUE(b && *b);
  return **b;
}

// ---------------------------------------------------------------------------

TEST(MerklePaths, EveryPathFoldsToTheRoot) {
  // Sizes 1 to 9 cover a single leaf, the full trees of 2, 4 and 8 leaves, and the uneven ones
  // between and just above them, where a level has a node without a partner. That makes 45 paths
  // in all.
  for (size_t n = 1; n <= 9; ++n) {
    std::vector<std::string> leaves;
    for (size_t i = 0; i < n; ++i) leaves.push_back(core::SHA256Hex("leaf" + std::to_string(i)));
    auto root = core::MerkleRoot(leaves);
    auto paths = MerklePaths(leaves);
    ASSERT_TRUE(root && paths);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(core::FoldPath(leaves[i], (*paths)[i]).value(), *root) << n << " " << i;
  }
  // No leaves at all, and a leaf that is not a full hash, give an error and not a path.
  EXPECT_FALSE(MerklePaths({}));
  EXPECT_FALSE(MerklePaths({"abc"}));
}

// Batches are made while submissions go on: every seal ends in exactly one
// batch, with a path that leads to that batch's root.
TEST_P(SealServerOn, BatchesMadeDuringSubmissionsMissNoSeal) {
  // The process ID keeps parallel runs apart, but both database variants may run in one process
  // and share the name, so whatever an earlier run left is removed first. With PostgreSQL the path
  // inside it serves merely as a key in g_databases.
  auto dir = std::filesystem::temp_directory_path() / ("verimo-batching-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The inner block ends the server's life before the directory is removed at the end of the
    // test.
    auto r = Start((dir / "seals.db").string());
    auto key = NewKey();
    std::vector<wire::SubmitItem> items;
    // All seals are made and signed before the batcher starts, so that signing does not slow the
    // submissions and they overlap with the batching as much as possible.
    for (int i = 0; i < 400; ++i) items.push_back(FileSeal(key, "seal during batching " + std::to_string(i)));
    std::atomic<bool> done{false};
    int64_t batched = 0;
    // Closes batches as fast as it can while the main thread submits. SealBatch gives the new
    // batch's ID, or 0 when nothing waits, so only positive results count. batched needs no lock,
    // because the main thread does not touch it until join has returned. An ASSERT in here leaves
    // the lambda, not the test.
    std::thread batcher([&] {
      while (!done) {
        auto id = r.svc().SealBatch();
        ASSERT_TRUE(id) << id.error().message;
        if (*id > 0) ++batched;
      }
    });
    for (size_t i = 0; i < items.size(); i += 20) {
      // 400 is a multiple of 20, so the end of a slice stays within items; a different total would
      // need a bound here.
      std::vector<wire::SubmitItem> part(items.begin() + i, items.begin() + i + 20);
      auto res = r.client->SubmitBatch(Ctx(), part, key.JWK());
      ASSERT_TRUE(res) << res.error().message;
    }
    // The flag has to be set before join, or the batcher would loop for ever. Seals that arrived
    // after its last pass are still waiting, and the extra SealBatch below collects them. More
    // than one batch in total shows that the seals were really split up.
    done = true;
    batcher.join();
    if (r.svc().SealBatch().value() > 0) ++batched;
    EXPECT_GT(batched, 1);
    int64_t leaves = 0;
    std::set<int64_t> batches;
    for (const auto& it : items) {
      wire::Bundle b = ProofOf(r, it.Hash);
      ASSERT_TRUE(b.Batch) << it.Hash;
      EXPECT_TRUE(core::CheckBundle(wire::FieldsOf(b)).RootOK) << it.Hash;
      // insert reports true just the first time a batch ID turns up, so each batch adds its leaf
      // count once. If two batches held 150 and 250 leaves, the sum would be 400, the number of
      // seals; a seal placed in two batches would push it higher.
      if (batches.insert(b.Batch->ID).second) leaves += b.Batch->LeafCount;
    }
    EXPECT_EQ(leaves, static_cast<int64_t>(items.size()));
  }
  std::filesystem::remove_all(dir);
}

TEST_P(SealServerOn, SealedThenSubmittedThenFinal) {
  struct Case {
    std::string network;
    std::string final_status;
    bool anchored_check;
  };
  // A simulated anchoring is never "anchored", whatever its network is
  // called.
  for (const Case& c : {Case{"casper", "test", false}, Case{"casper-test", "test", false},
                        Case{"bitcoin", "test", false}}) {
    // Each network name gets its own server and in-memory database, so the counts of batches and
    // leaves below start from nothing in each round.
    Options opt;
    opt.network = c.network;
    auto r = Start(":memory:", opt);
    auto key = NewKey();
    auto it1 = FileSeal(key, "first file", "a label");
    auto it2 = FileSeal(key, "second file");
    auto pkg = PackageSeal(key, "Fotos");
    auto res = r.client->SubmitBatch(Ctx(), {it1, it2, pkg}, key.JWK());
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->size(), 3u);
    for (const auto& br : *res) ASSERT_TRUE(br.Bundle) << br.Err->message;
    // A reference into res, which therefore must outlive the checks that follow.
    const wire::Bundle& sealed = *(*res)[0].Bundle;
    EXPECT_EQ(sealed.Status, "sealed");
    EXPECT_FALSE(sealed.Duplicate);
    EXPECT_EQ(sealed.DeviceID, key.DeviceID());
    EXPECT_EQ(sealed.Platform, "linux");
    EXPECT_EQ(sealed.VerifyURL, r.server->URL() + "/v/" + it1.Hash);
    EXPECT_FALSE(sealed.Batch);
    // Before batching, the checks that need nothing but the record itself already hold. RootOK is
    // false because there is no batch yet, and so no root for the leaf to lead to.
    auto check = core::CheckBundle(wire::FieldsOf(sealed));
    EXPECT_TRUE(check.MessageOK && check.SignatureOK && check.DeviceOK && check.LeafOK);
    EXPECT_FALSE(check.RootOK);
    EXPECT_EQ((*res)[2].Bundle->Manifest, pkg.Manifest->Canonical());

    // A positive result is the ID of the new batch. The second call returns 0, which shows that
    // seals already batched are not picked up again.
    ASSERT_GT(r.svc().SealBatch().value(), 0);
    EXPECT_EQ(r.svc().SealBatch().value(), 0);  // nothing waits any more
    wire::Bundle submitted = ProofOf(r, it2.Hash);
    EXPECT_EQ(submitted.Status, "submitted");
    ASSERT_TRUE(submitted.Batch);
    EXPECT_EQ(submitted.Batch->LeafCount, 3);
    EXPECT_TRUE(core::CheckBundle(wire::FieldsOf(submitted)).RootOK);

    // AnchorDue returns how many batches it anchored, here the one made above. Start has set the
    // delay to 0, so the batch is due straight away.
    ASSERT_EQ(r.svc().AnchorDue().value(), 1);
    for (const auto& it : {it1, it2, pkg}) {
      wire::Bundle fin = ProofOf(r, it.Hash);
      EXPECT_EQ(fin.Status, c.final_status);
      EXPECT_EQ(fin.Network, c.network);
      EXPECT_EQ(core::FoldPath(fin.Leaf, fin.Proof).value(), fin.Root);
      // RootOK and Anchored are separate results: the leaf does lead to the batch's root, yet a
      // simulated anchoring leaves Anchored false. All three seals are checked because each has a
      // different path in the tree.
      auto all = core::CheckBundle(wire::FieldsOf(fin));
      EXPECT_TRUE(all.MessageOK && all.SignatureOK && all.DeviceOK && all.LeafOK && all.RootOK);
      EXPECT_EQ(all.Anchored, c.anchored_check);
      ASSERT_TRUE(fin.Batch);
      EXPECT_GT(fin.Batch->BlockHeight, 0);
      EXPECT_EQ(fin.Batch->TxHash.size(), 64u);
      EXPECT_EQ(fin.Batch->BlockHash.size(), 64u);
      EXPECT_EQ(fin.Batch->ContractHash.size(), 64u);
      EXPECT_GT(fin.Batch->AnchoredAt, 0);
      EXPECT_EQ(fin.Batch->TxURL, r.server->URL() + "/tx/" + fin.Batch->TxHash);
    }

    // Submitting a known hash again gives its existing bundle.
    auto again = r.client->SubmitBatch(Ctx(), {it1}, key.JWK());
    // A known hash is no error. The answer is marked as a duplicate and carries the status the
    // seal has by now, not the "sealed" it had when first submitted.
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)[0].Bundle);
    EXPECT_TRUE((*again)[0].Bundle->Duplicate);
    EXPECT_EQ((*again)[0].Bundle->Status, c.final_status);
  }
}

TEST_P(SealServerOn, RejectsBadSealsItemByItem) {
  auto r = Start();
  auto key = NewKey();
  auto known = FileSeal(key, "known");
  Submit1(r, key, known);

  auto tampered = FileSeal(key, "tampered");
  // This item is deliberately not passed to Resign. The others that are changed after signing and
  // must fail for another reason are signed again in the table, as otherwise the signature could
  // be what refuses them.
  tampered.Size += 1;  // signature no longer matches
  auto old = FileSeal(key, "old");
  // Times are in milliseconds: 73 hours back is 262,800,000 and the 11 minutes ahead below are
  // 660,000. Both are refused with the same code, clock.
  old.CapturedAt = NowMs() - 73LL * 3600 * 1000;
  auto future = FileSeal(key, "future");
  future.CapturedAt = NowMs() + 11 * 60 * 1000;
  auto badManifest = PackageSeal(key, "P");
  // Changing one file entry after the package was sealed leaves a manifest that no longer fits the
  // hash the seal carries. A new signature does not mend that.
  badManifest.Manifest->Files[0].S = 99;
  auto upper = FileSeal(key, "upper");
  // Sixty-four letters A have the right length and are hex digits, so the case of the letters is
  // all that is wrong.
  upper.Hash = base::Sprintf("%s", std::string(64, 'A').c_str());

  struct Case {
    std::string name;
    wire::SubmitItem item;
    std::string code;
  };
  // Each row breaks one rule and names the code expected for it. The lambdas are called on the
  // spot: they take a good seal, change one field and, where the signature would otherwise fail,
  // sign it again. The label with ü has 60 + 1 + 60 = 121 characters.
  const std::vector<Case> cases = {
      {"tampered signature", tampered, "bad_signature"},
      {"unknown prev", FileSeal(key, "orphan", "", std::string(64, '7')), "bad_prev"},
      {"prev equal to hash", FileSeal(key, "self", "", core::SHA256Hex("self")), "bad_prev"},
      {"captured 73 h ago", Resign(key, old), "clock"},
      {"captured 11 min ahead", Resign(key, future), "clock"},
      {"121-character label", FileSeal(key, "long", std::string(121, 'x')), "bad_label"},
      {"121 characters, not bytes", FileSeal(key, "umlaut", std::string(60, 'x') + "ü" + std::string(60, 'x')), "bad_label"},
      {"manifest of another hash", Resign(key, badManifest), "bad_manifest"},
      {"upper-case hash", Resign(key, upper), "bad_hash"},
      {"kind 3", [&] { auto i = FileSeal(key, "k"); i.Kind = 3; return Resign(key, i); }(), "bad_kind"},
      {"negative size", [&] { auto i = FileSeal(key, "s"); i.Size = -1; return Resign(key, i); }(), "bad_size"},
      {"raw MIME type", [&] { auto i = FileSeal(key, "m"); i.Mime = "Text/Plain"; return Resign(key, i); }(), "bad_mime"},
      {"short chunk root", [&] { auto i = FileSeal(key, "c"); i.ChunkRoot = "abc"; return Resign(key, i); }(), "bad_chunk"},
      {"short vfp", FileSeal(key, "v", "", "", "abc"), "bad_vfp"},
      {"other proto", [&] { auto i = FileSeal(key, "p"); i.Proto = "tf1"; return i; }(), "bad_json"},
  };
  std::vector<wire::SubmitItem> items;
  for (const auto& c : cases) items.push_back(c.item);
  // Standing last, this seal shows that the refusals before it do not stop the batch. Its label of
  // 120 characters is the longest that passes, next to the 121 refused above, and its prev is a
  // seal the server already holds.
  items.push_back(FileSeal(key, "fine", std::string(120, 'x'), known.Hash));  // good ones still pass
  auto res = r.client->SubmitBatch(Ctx(), items, key.JWK());
  ASSERT_TRUE(res) << res.error().message;
  // There is one result per item, in the order sent, so an index into cases is also the index of
  // its result.
  ASSERT_EQ(res->size(), items.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE((*res)[i].Err) << cases[i].name;
    EXPECT_EQ((*res)[i].Err->code, cases[i].code) << cases[i].name << ": " << (*res)[i].Err->message;
    EXPECT_EQ((*res)[i].Err->status, 400);
  }
  ASSERT_TRUE(res->back().Bundle) << res->back().Err->message;
  EXPECT_EQ(res->back().Bundle->Prev, known.Hash);
  // Only the accepted successor is listed. A refused item leaves no trace in the chain of the seal
  // it named.
  EXPECT_EQ(ProofOf(r, known.Hash).Next, std::vector<std::string>{items.back().Hash});
}

// Requests the client would never send, posted as raw JSON.
TEST_P(SealServerOn, RefusesWholeBatches) {
  Options opt;
  // With one submission allowed per device, the order of the cases matters. The four malformed
  // requests come first and must not use up the allowance, since the fifth, with the same key,
  // still gets 200; the sixth then meets the limit.
  opt.rate = 1;
  auto r = Start(":memory:", opt);
  httplib::Client http("127.0.0.1", r.server->port());
  auto key = NewKey();
  base::JsonWriter jw;
  key.JWK().WriteJson(jw);
  const std::string jwk = jw.str();
  std::string one = [&] {
    base::JsonWriter w;
    FileSeal(key, "x").WriteJson(w);
    return w.str();
  }();
  // 501 copies of the same seal, one more than the 500 mark, to be refused for their number. The
  // comma goes before every copy except the first.
  std::string many = "[";
  for (int i = 0; i < 501; ++i) many += (i ? "," : "") + one;
  many += "]";
  std::string offCurve = jwk;
  // The text searched for is five characters long, so the replacement starts at the first
  // character of the y value. Four characters replace four, which keeps the JSON well formed and
  // the length right while the point leaves the curve.
  offCurve.replace(offCurve.find("\"y\":\"") + 5, 4, "AAAA");

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"{\"items\":" + many + ",\"publicKey\":" + jwk + "}", 400, "too_many"},
      {"{\"items\":[" + one + "]}", 400, "no_key"},
      {"{\"items\":[" + one + "],\"publicKey\":" + offCurve + "}", 400, "bad_key"},
      {"{\"items\":[],\"publicKey\":" + jwk + "}", 400, "bad_json"},
      {"{\"items\":[" + one + "],\"publicKey\":" + jwk + "}", 200, ""},           // uses the device's one submission
      {"{\"items\":[" + one + "],\"publicKey\":" + jwk + "}", 429, "rate_limit"},  // ... so the next is refused
  };
  for (const auto& c : cases) {
    auto res = http.Post("/api/submit/batch", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.code;
    // The row that succeeds has an empty code, and its body has no error to compare, so it is
    // checked by status alone.
    if (!c.code.empty()) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["error"], c.code) << res->body;
    }
  }
}

TEST_P(SealServerOn, VerifyFindsExactSameChunksAndLookAlikes) {
  Options opt;
  // Sets the limit between the test values: fingerprints 4 and 32 bits away fall within 40, and
  // the one 64 bits away does not.
  opt.similar = 40;
  auto r = Start(":memory:", opt);
  auto key = NewKey();
  std::string vfp0(64, '0');
  std::string vfpNear = std::string(60, '0') + "000f";   // 4 bits away
  std::string vfpMid = std::string(56, '0') + "ffffffff";  // 32 bits away
  std::string vfpFar = std::string(48, '0') + std::string(16, 'f');  // 64 bits away
  auto a = FileSeal(key, "image a", "", "", vfp0);
  auto near = FileSeal(key, "image near", "", "", vfpNear);
  auto mid = FileSeal(key, "image mid", "", "", vfpMid);
  auto far = FileSeal(key, "image far", "", "", vfpFar);
  auto chunky = FileSeal(key, "same chunks");
  // A different file with the same chunk root as a. The root was changed after signing, so the
  // seal has to be signed again before the server will take it.
  chunky.ChunkRoot = a.ChunkRoot;
  chunky = Resign(key, chunky);
  // mid is sent before near, so that finding near first in the answer shows sorting by distance
  // and not by arrival.
  ASSERT_TRUE(r.client->SubmitBatch(Ctx(), {a, mid, far, near, chunky}, key.JWK()));

  auto v = r.client->Verify(Ctx(), a.Hash, a.ChunkRoot, vfp0);
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_TRUE(v->Exact);
  EXPECT_EQ(v->Exact->Hash, a.Hash);
  ASSERT_TRUE(v->SameChunks);
  EXPECT_EQ(v->SameChunks->Hash, chunky.Hash);
  // Only near and mid are listed. The seal asked about has distance 0 but is reported as Exact and
  // not repeated here; far is beyond the limit and chunky has no fingerprint.
  ASSERT_EQ(v->Similar.size(), 2u);
  EXPECT_EQ(v->Similar[0].Hash, near.Hash);
  EXPECT_EQ(v->Similar[0].Distance, 4);
  EXPECT_EQ(v->Similar[1].Hash, mid.Hash);
  EXPECT_EQ(v->Similar[1].Distance, 32);

  // An unknown hash is a successful answer with empty fields. Versions, by contrast, reports an
  // unknown hash as the error not_found.
  auto none = r.client->Verify(Ctx(), std::string(64, '9'), "", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Exact || none->SameChunks);

  auto lite = r.client->VerifyBatch(Ctx(), {a.Hash, std::string(64, '9'), far.Hash});
  ASSERT_TRUE(lite) << lite.error().message;
  // Three hashes were asked for and two come back: the answer is keyed by hash and leaves out the
  // unknown one. at() would throw if an expected entry were missing.
  EXPECT_EQ(lite->size(), 2u);
  EXPECT_EQ(lite->at(far.Hash).Status, "sealed");
  EXPECT_EQ(lite->at(far.Hash).KindLabel, "File");
}

TEST_P(SealServerOn, VersionChainOldestFirst) {
  auto r = Start();
  auto key = NewKey();
  // Each version names the hash of the one before, and a prev the server does not know is refused,
  // so the three have to be submitted in this order.
  auto v1 = FileSeal(key, "v1", "first");
  Submit1(r, key, v1);
  auto v2 = FileSeal(key, "v2", "second", v1.Hash);
  Submit1(r, key, v2);
  auto v3 = FileSeal(key, "v3", "third", v2.Hash);
  Submit1(r, key, v3);
  // Starting from the oldest, the middle and the newest seal shows that the chain is followed both
  // back and forward, and that the order of the answer does not depend on where it was entered.
  for (const auto& from : {v1.Hash, v2.Hash, v3.Hash}) {
    auto chain = r.client->Versions(Ctx(), from);
    ASSERT_TRUE(chain) << chain.error().message;
    ASSERT_EQ(chain->size(), 3u);
    EXPECT_EQ((*chain)[0].Hash, v1.Hash);
    EXPECT_EQ((*chain)[1].Label, "second");
    EXPECT_EQ((*chain)[2].Hash, v3.Hash);
  }
  auto missing = r.client->Versions(Ctx(), std::string(64, '9'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
}

// Who may continue a chain and who may seal at all: a new version only from
// the device that sealed the one before, only the allowed devices, and no
// more requests per address than the limit, whatever keys they carry.
TEST_P(SealServerOn, VersionsOnlyFromTheirDeviceAllowedDevicesAndAddressLimit) {
  Options opt;
  // The submissions that count towards 5 are ann v1, bob's v2, ann v2, bob again and ann allowed.
  // Two of these bring no seal, yet they count; adding or removing a submission above the last
  // check changes what it tests.
  opt.ratePerAddress = 5;
  auto r = Start(":memory:", opt);
  auto ann = NewKey(), bob = NewKey();
  auto v1 = FileSeal(ann, "ann v1");
  Submit1(r, ann, v1);
  // The request itself succeeds and the refusal sits in the item, because bob may submit but may
  // not continue ann's chain. Further down, the device list refuses the whole request instead,
  // with status 403.
  auto res = r.client->SubmitBatch(Ctx(), {FileSeal(bob, "bob's v2", "", v1.Hash)}, bob.JWK());
  ASSERT_TRUE(res);
  ASSERT_TRUE((*res)[0].Err);
  EXPECT_EQ((*res)[0].Err->code, "bad_prev");
  Submit1(r, ann, FileSeal(ann, "ann v2", "", v1.Hash));
  EXPECT_EQ(r.client->Versions(Ctx(), v1.Hash)->size(), 2u);

  r.svc().SetAllowedDevices(std::set<std::string>{core::DeviceIDFromJWK(ann.JWK()).value()});
  auto refused = r.client->SubmitBatch(Ctx(), {FileSeal(bob, "bob again")}, bob.JWK());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "device_not_allowed");
  EXPECT_EQ(refused.error().status, 403);
  auto id = r.client->SetIdentity(Ctx(), bob, "Bob", "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, "device_not_allowed");
  Submit1(r, ann, FileSeal(ann, "ann allowed"));

  // Five submissions so far from this address; a fresh key is no way round.
  r.svc().SetAllowedDevices(std::nullopt);
  // The device list had to be lifted first, or this new key would be refused as device_not_allowed
  // before the address limit could show.
  auto fresh = NewKey();
  auto limited = r.client->SubmitBatch(Ctx(), {FileSeal(fresh, "one too many")}, fresh.JWK());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "rate_limit");
}

// A batch's seals are stored together: each field comes back from the
// database as it was sent, whatever characters it holds, and the seals keep
// the order they had in the batch.
TEST_P(SealServerOn, BatchComesBackFieldByFieldInOrder) {
  auto r = Start();
  auto key = NewKey();
  // The label holds characters with a meaning in SQL or in PostgreSQL array literals: quotes,
  // backslashes, braces, commas, the word NULL and a semicolon. The letters beyond ASCII test the
  // encoding on the way in and out.
  auto first = FileSeal(key, "first", "\"quoted\" \\back\\slash {a,b} NULL ü 漢字 ' ;", "", core::SHA256Hex("vfp"));
  std::vector<wire::SubmitItem> items = {first, PackageSeal(key, "Fotos \"2024\"")};
  // These name first as their prev although it arrives in the same batch, so an item must be able
  // to build on an earlier one that was not stored before the request.
  for (int i = 0; i < 12; ++i) items.push_back(FileSeal(key, "later " + std::to_string(i), "", first.Hash));
  items.push_back(first);  // the same seal twice in one batch
  auto res = r.client->SubmitBatch(Ctx(), items, key.JWK());
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->size(), items.size());
  // Stops one short of the end, because the last item is the repeated seal and is checked on its
  // own below.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    ASSERT_TRUE((*res)[i].Bundle) << i << ": " << (*res)[i].Err->message;
    const wire::Bundle& sent = *(*res)[i].Bundle;
    EXPECT_FALSE(sent.Duplicate) << i;
    const wire::Bundle stored = ProofOf(r, items[i].Hash);
    EXPECT_EQ(stored.Hash, sent.Hash);
    EXPECT_EQ(stored.Proto, sent.Proto);
    EXPECT_EQ(stored.Kind, items[i].Kind);
    EXPECT_EQ(stored.Size, items[i].Size);
    EXPECT_EQ(stored.Mime, items[i].Mime);
    EXPECT_EQ(stored.ChunkRoot, items[i].ChunkRoot);
    // Vfp, Label and Prev are optional in a bundle but plain strings in an item; value_or makes a
    // missing value equal to an empty one.
    EXPECT_EQ(stored.Vfp.value_or(""), items[i].Vfp) << i;
    EXPECT_EQ(stored.Label.value_or(""), items[i].Label) << i;
    EXPECT_EQ(stored.Prev.value_or(""), items[i].Prev) << i;
    EXPECT_EQ(stored.CapturedAt, items[i].CapturedAt);
    EXPECT_EQ(stored.DeviceID, key.DeviceID());
    EXPECT_EQ(stored.PublicKey, key.JWK());
    EXPECT_EQ(stored.Signature, items[i].Signature);
    EXPECT_EQ(stored.Message, sent.Message);
    EXPECT_EQ(stored.Leaf, sent.Leaf);
    EXPECT_EQ(stored.Platform, sent.Platform);
    EXPECT_EQ(stored.Manifest, sent.Manifest) << i;
    EXPECT_EQ(stored.ReceivedAt, sent.ReceivedAt);
    auto check = core::CheckBundle(wire::FieldsOf(stored));
    EXPECT_TRUE(check.MessageOK && check.SignatureOK && check.DeviceOK && check.LeafOK) << i;
  }
  EXPECT_EQ(ProofOf(r, first.Hash).Label, first.Label);
  EXPECT_FALSE(ProofOf(r, items[1].Hash).Manifest.empty());
  ASSERT_TRUE(res->back().Bundle);
  EXPECT_TRUE(res->back().Bundle->Duplicate);
  // Later versions are listed in arrival order, which is the batch's order.
  std::vector<std::string> later;
  // Starts at 2 to pass over first and the package, and again leaves out the repeated seal, which
  // gives the twelve later versions.
  for (size_t i = 2; i + 1 < items.size(); ++i) later.push_back(items[i].Hash);
  EXPECT_EQ(ProofOf(r, first.Hash).Next, later);
}

TEST_P(SealServerOn, IdentityAndDomainCheck) {
  // The signer's web site, on loopback.
  httplib::Server site;
  // The site's thread reads this while the test changes it, so both sides take mu. An empty string
  // stands for a site that has not published the file.
  std::string published;
  std::mutex mu;
  site.Get(R"(/([^/]+)/verimo.txt)", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (published.empty()) res.status = 404;
    else res.set_content(published, "text/plain");
  });
  // Binding comes before listening so that the port is known for the URL below. Listening blocks,
  // hence the thread, and the wait that follows keeps the first request from arriving too early.
  int port = site.bind_to_any_port("127.0.0.1");
  std::thread site_thread([&] { site.listen_after_bind(); });
  while (!site.is_running()) std::this_thread::sleep_for(milliseconds(1));

  Options opt;
  // The domain becomes a part of the path on the loopback site, so ann.example never has to be
  // resolved.
  opt.wellKnownURL = base::Sprintf("http://127.0.0.1:%d/{domain}/verimo.txt", port);
  auto r = Start(":memory:", opt);
  auto key = NewKey();
  auto seal = FileSeal(key, "signed file");
  Submit1(r, key, seal);
  EXPECT_FALSE(ProofOf(r, seal.Hash).Signer);

  auto id = r.client->SetIdentity(Ctx(), key, "Ann Example", "ann.example");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->DeviceID, key.DeviceID());
  // Proofs counts the seals of this device, one so far. Declaring a domain does not confirm it, so
  // Verified stays false until VerifyDomain has succeeded.
  EXPECT_EQ(id->Proofs, 1);
  EXPECT_FALSE(id->Verified);
  EXPECT_EQ(id->WellKnown, "verimo-device=" + key.DeviceID());
  auto signer = ProofOf(r, seal.Hash).Signer;
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->Name, "Ann Example");
  EXPECT_EQ(signer->Domain, "ann.example");
  // The identity was declared after the seal was made, and the bundle says
  // when, so that the seal's certificate can tell.
  EXPECT_GE(signer->DeclaredAt, seal.CapturedAt);
  EXPECT_LE(signer->DeclaredAt, NowMs());

  // A claim signed by another key, or for a malformed domain, is refused.
  auto other = NewKey();
  httplib::Client http("127.0.0.1", r.server->port());
  // Builds an identity claim by hand so that the signing key and the key claimed can differ, and
  // returns the error code, or an empty string if there is none. With other and key the signature
  // belongs to the wrong key; with key twice the signature is right and the domain is what fails.
  auto claim = [&](const core::Key& signer_key, const core::Key& claimed, const std::string& domain) {
    int64_t ts = NowMs();
    base::JsonWriter w;
    w.BeginObject().Key("publicKey");
    claimed.JWK().WriteJson(w);
    w.Field("name", "Mallory").Field("domain", domain).Field("ts", ts);
    w.Field("signature", signer_key.Sign(wire::IdentityMessage("Mallory", domain, ts)).value());
    w.Field("platform", "linux").EndObject();
    auto res = http.Post("/api/identity", w.str(), "application/json");
    return nlohmann::json::parse(res->body).value("error", std::string());
  };
  EXPECT_EQ(claim(other, key, "ann.example"), "bad_identity");
  EXPECT_EQ(claim(key, key, "ann.example/x?y"), "bad_identity");
  // Neither refused claim has replaced the name declared before.
  EXPECT_EQ(ProofOf(r, seal.Hash).Signer->Name, "Ann Example");

  // Domain confirmation: refused until the line is published.
  auto not_yet = r.client->VerifyDomain(Ctx(), key.DeviceID());
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error().code, "domain_check");
  {
    // The lock is held just for the change. VerifyDomain makes the server fetch the page, and the
    // handler takes the same mutex, so calling it inside this block would stall the fetch.
    std::lock_guard lock(mu);
    // A file that exists but names another device confirms nothing for this one.
    published = "# Verimo\nverimo-device=" + other.DeviceID() + "\n";
  }
  not_yet = r.client->VerifyDomain(Ctx(), key.DeviceID());
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error().code, "domain_check");
  {
    std::lock_guard lock(mu);
    // Added after the other device's line, with leading spaces and a CRLF ending: one file may
    // serve several devices, and white space around a line does not matter.
    published += "  verimo-device=" + key.DeviceID() + "\r\n";
  }
  auto ok = r.client->VerifyDomain(Ctx(), key.DeviceID());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->Verified);
  EXPECT_GT(ok->VerifiedAt, 0);
  EXPECT_TRUE(ProofOf(r, seal.Hash).Signer->Verified);

  // This key has declared no identity, since its claim was refused, so the answer is not_found and
  // not domain_check.
  auto unknown = r.client->VerifyDomain(Ctx(), other.DeviceID());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
  // listen_after_bind returns only once the server is stopped, so stop has to come before join.
  site.stop();
  site_thread.join();
}

TEST_P(SealServerOn, UnreachableDomainIsADomainCheckFailure) {
  // A loopback port nobody listens on stands for a domain that cannot be reached.
  int closed = ClosedPort();
  Options opt;
  opt.wellKnownURL = base::Sprintf("http://127.0.0.1:%d/{domain}/verimo.txt", closed);
  auto r = Start(":memory:", opt);
  auto key = NewKey();
  ASSERT_TRUE(r.client->SetIdentity(Ctx(), key, "Ann", "ann.example"));
  auto unreachable = r.client->VerifyDomain(Ctx(), key.DeviceID());
  ASSERT_FALSE(unreachable);
  // A failed fetch is reported as a refused check with status 400, not as an internal error of the
  // seal server.
  EXPECT_EQ(unreachable.error().code, "domain_check");
  EXPECT_EQ(unreachable.error().status, 400);

  auto other = NewKey();
  // An identity may be declared without a domain. Asking to confirm it then fails with the same
  // code, though there is nothing to fetch.
  ASSERT_TRUE(r.client->SetIdentity(Ctx(), other, "Bob", ""));
  auto no_domain = r.client->VerifyDomain(Ctx(), other.DeviceID());
  ASSERT_FALSE(no_domain);
  EXPECT_EQ(no_domain.error().code, "domain_check");
}

TEST_P(SealServerOn, KeepsServingThroughMalformedRequests) {
  auto r = Start();
  httplib::Client http("127.0.0.1", r.server->port());
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  // The rows range from cut-off JSON through values of the wrong type to bytes that are not UTF-8
  // and an unknown path. A hash that is a number counts as bad_json, while a string that is not a
  // hash counts as bad_hash.
  const std::vector<Case> cases = {
      {"/api/submit/batch", "{\"items\":[{\"hash\":", 400, "bad_json"},
      {"/api/submit/batch", "{\"items\":{},\"publicKey\":1}", 400, "bad_json"},
      {"/api/submit/batch", "{\"items\":[1],\"platform\":7}", 400, "bad_json"},
      {"/api/submit/batch", "[]", 400, "bad_json"},
      {"/api/verify", "{\"hash\":5}", 400, "bad_json"},
      {"/api/verify", "{\"hash\":\"nothex\"}", 400, "bad_hash"},
      {"/api/verify/batch", "{\"hashes\":\"x\"}", 400, "bad_json"},
      {"/api/identity", "\xff\xfe", 400, "bad_json"},
      {"/api/identity/verify", "{\"deviceId\":[]}", 400, "bad_json"},
      {"/api/nothing", "{}", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto res = http.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
    // is_object check and prints the body.
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << res->body;
    EXPECT_EQ(j.value("error", ""), c.code) << res->body;
  }
  // Items of the wrong shape are refused one by one.
  auto key = NewKey();
  base::JsonWriter w;
  // The envelope is valid, so the request is answered with results; the number 1 and the object
  // whose kind is a string each get their own bad_json.
  w.BeginObject().Key("items").BeginArray().Int(1).BeginObject().Field("kind", "two").EndObject().EndArray();
  w.Key("publicKey");
  key.JWK().WriteJson(w);
  w.EndObject();
  auto res = http.Post("/api/submit/batch", w.str(), "application/json");
  ASSERT_TRUE(res);
  auto results = nlohmann::json::parse(res->body)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["error"], "bad_json");
  EXPECT_EQ(results[1]["error"], "bad_json");

  // A body of 100 MiB is refused without being kept.
  {
    httplib::Client big("127.0.0.1", r.server->port());
    big.set_write_timeout(30, 0);
    auto huge = big.Post("/api/submit/batch", std::string(100u << 20, ' '), "application/json");
    // The server may close the connection while the body is still being sent, and the client then
    // has no response to show. The status is checked when there is one, and the request for stats
    // afterwards shows that the server still answers.
    if (huge) {
      EXPECT_EQ(huge->status, 413);
      EXPECT_EQ(nlohmann::json::parse(huge->body)["error"], "bad_json");
    }
  }
  auto stats = http.Get("/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
}

TEST_P(SealServerOn, SealsSurviveARestart) {
  auto dir = std::filesystem::temp_directory_path() / ("sealserver-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "seals.db").string();
  auto key = NewKey();
  auto waiting = FileSeal(key, "waits for its batch");
  auto batched = FileSeal(key, "already batched");
  {
    auto r = Start(db);
    Submit1(r, key, batched);
    // The batch is closed between the two submissions, so that one seal is in a batch and the
    // other still waiting when the server goes down at the end of the block.
    ASSERT_GT(r.svc().SealBatch().value(), 0);
    Submit1(r, key, waiting);
    ASSERT_TRUE(r.client->SetIdentity(Ctx(), key, "Ann", ""));
  }
  {
    // The same name leads to the same database, through g_databases in the case of PostgreSQL, so
    // this second server sees what the first one stored.
    auto r = Start(db);
    EXPECT_EQ(ProofOf(r, batched.Hash).Status, "submitted");
    EXPECT_EQ(ProofOf(r, waiting.Hash).Status, "sealed");
    EXPECT_EQ(ProofOf(r, waiting.Hash).Signer->Name, "Ann");
    ASSERT_GT(r.svc().SealBatch().value(), 0);
    // Two batches are due: the one made before the restart and the one made just now.
    ASSERT_EQ(r.svc().AnchorDue().value(), 2);
    auto fin = ProofOf(r, waiting.Hash);
    EXPECT_EQ(fin.Status, "test");
    EXPECT_TRUE(core::CheckBundle(wire::FieldsOf(fin)).RootOK);
  }
  std::filesystem::remove_all(dir);
}

// A database of the version before timestamps were kept: what this
// server's schema was then, the seals and batches in it.
void MakeVersionOne(const std::string& db) {
  if (g_postgres) {
    PgCluster::Query(Database(db), "DROP TABLE timestamps; UPDATE verimo_schema SET version = 1");
    return;
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "DROP TABLE timestamps; PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

TEST_P(SealServerOn, TimestampsAreKeptAndAnOlderDatabaseIsUpgradedInPlace) {
  auto dir = std::filesystem::temp_directory_path() / ("sealserver-ts-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "seals.db").string();
  auto key = NewKey();
  auto seal = FileSeal(key, "older database");
  {
    auto r = Start(db);
    Submit1(r, key, seal);
    ASSERT_GT(r.svc().SealBatch().value(), 0);
  }
  MakeVersionOne(db);
  auto r = Start(db);
  // The seal and its batch are still there after the upgrade, and the new table starts out empty.
  auto before = ProofOf(r, seal.Hash);
  ASSERT_TRUE(before.Batch);
  EXPECT_TRUE(before.Batch->Timestamps.empty());
  const int64_t batch = before.Batch->ID;
  // A second store on the database the server is using, so that rows can be written directly and
  // then read back through the server.
  auto store = Store::Open(Database(db));
  ASSERT_TRUE(store) << store.error().message;
  Store& s = **store;
  // The authority ending in /b is stored before the one ending in /a, and both before the
  // opentimestamps row, so the order checked below cannot be the order of insertion.
  TimestampRow tsa{batch, "rfc3161", "http://tsa.test/b", 1700000000123, "dG9rZW4=", "", 0, "", "", 5};
  TimestampRow tsa2{batch, "rfc3161", "http://tsa.test/a", 1700000000456, "b3RoZXI=", "", 0, "", "", 5};
  TimestampRow ots{batch, "opentimestamps", "http://cal.test", 0, "", "pending", 0, "b3Rz", "", 6};
  for (const auto& t : {tsa, tsa2, ots}) ASSERT_TRUE(s.PutTimestamp(t));
  // The same authority again replaces its row.
  ots.Status = "bitcoin";
  ots.Height = 800000;
  ots.Path = R"([{"s":")" + std::string(64, 'a') + R"(","r":true}])";
  ASSERT_TRUE(s.PutTimestamp(ots));
  auto rows = s.Timestamps(batch).value();
  // Four writes leave three rows, because the last had the same batch, kind and URL as an earlier
  // one. The rows are sorted by kind and then by URL.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Kind + " " + rows[0].Url, "opentimestamps http://cal.test");
  EXPECT_EQ(rows[1].Url, "http://tsa.test/a");
  EXPECT_EQ(rows[2].Url, "http://tsa.test/b");
  EXPECT_EQ(rows[0].Height, 800000);
  EXPECT_EQ(rows[2].GenTime, 1700000000123);
  // The replaced row has left the pending list and is found under its new status alone.
  EXPECT_TRUE(s.TimestampsByStatus("opentimestamps", "pending").value().empty());
  EXPECT_EQ(s.TimestampsByStatus("opentimestamps", "bitcoin").value().size(), 1u);
  // Unstamped gives the batches that lack a timestamp of this kind from this URL. The batch has
  // one from /a but none from /c. The third argument is a batch ID to start after: 0 lets this
  // batch in, its own ID leaves it out.
  EXPECT_TRUE(s.Unstamped("rfc3161", "http://tsa.test/a", 0, 10).value().empty());
  EXPECT_EQ(s.Unstamped("rfc3161", "http://tsa.test/c", 0, 10).value().size(), 1u);
  EXPECT_TRUE(s.Unstamped("rfc3161", "http://tsa.test/c", batch, 10).value().empty());

  // The bundle carries them in the wire form, in the rows' order.
  auto after = ProofOf(r, seal.Hash);
  ASSERT_EQ(after.Batch->Timestamps.size(), 3u);
  const auto& t0 = after.Batch->Timestamps[0];
  EXPECT_EQ(t0.Kind, "opentimestamps");
  EXPECT_EQ(t0.Status, "bitcoin");
  EXPECT_EQ(t0.Height, 800000);
  EXPECT_EQ(t0.Ots, "b3Rz");
  ASSERT_EQ(t0.Path.size(), 1u);
  EXPECT_TRUE(t0.Path[0].R);
  EXPECT_EQ(after.Batch->Timestamps[2].Token, "dG9rZW4=");
  EXPECT_EQ(after.Batch->Timestamps[2].GenTime, 1700000000123);
  auto raw = httplib::Client(r.server->URL()).Get("/api/proof/" + seal.Hash);
  ASSERT_TRUE(raw);
  auto j = nlohmann::json::parse(raw->body);
  // The parsed JSON is written out with its keys in alphabetical order, so the text can be
  // compared whole. That also shows that fields which are empty in this row, such as status and
  // path, are left out.
  EXPECT_EQ(j["batch"]["timestamps"][1].dump(),
            R"({"genTime":1700000000456,"kind":"rfc3161","token":"b3RoZXI=","url":"http://tsa.test/a"})");
  std::filesystem::remove_all(dir);
}

TEST_P(SealServerOn, VerificationPageShowsRecordAndChecks) {
  Options opt;
  opt.network = "casper";
  auto r = Start(":memory:", opt);
  auto key = NewKey();
  // A label is free text that the page displays, so markup in it has to come out escaped: the
  // checks below look for the escaped form and for the absence of a real script tag.
  auto seal = FileSeal(key, "page", "<script>alert(1)</script>");
  Submit1(r, key, seal);
  ASSERT_GT(r.svc().SealBatch().value(), 0);
  ASSERT_EQ(r.svc().AnchorDue().value(), 1);
  httplib::Client http("127.0.0.1", r.server->port());
  auto page = http.Get("/v/" + seal.Hash);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<td class=\"status\">test</td>"), std::string::npos);
  EXPECT_NE(page->body.find("simulated"), std::string::npos);
  EXPECT_NE(page->body.find("<th>Anchored</th><td class=\"no\">"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  size_t passed = 0;
  // Each search starts one byte after the last match began, so no match is counted twice. The five
  // are the message, signature, device, leaf and root checks; the anchoring is simulated and shows
  // as a no.
  for (size_t at = 0; (at = page->body.find("✓ passed", at)) != std::string::npos; ++at) ++passed;
  EXPECT_EQ(passed, 5u);
  auto bundle = ProofOf(r, seal.Hash);
  auto tx = http.Get("/tx/" + bundle.Batch->TxHash);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->status, 200);
  auto missing = http.Get("/v/" + std::string(64, '9'));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace verimo::sealserver
