// Time-stamping of closed batches in process, against `openssl ts -reply`
// behind a loopback listener: what is kept, what is refused and why, two
// authorities, one of them down, and roots joined under an interval.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/base64.h"
#include "core/rfc3161.h"
#include "sealserver/http_server.h"
#include "testutil/seal_fixture.h"
#include "testutil/tsa_http.h"

namespace verimo::sealserver {
namespace {

using namespace testing;
using testutil::DigestOf;
using testutil::TsaFixture;
using testutil::TsaHttp;
using std::chrono::milliseconds;

const TsaFixture& Fixture() {
  static TsaFixture f;
  return f;
}

struct Stamping {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::RealClock()->NowMs());
  std::unique_ptr<SealServer> server;
  std::unique_ptr<api::Client> client;
  core::Key key = core::NewKey().value();
  int n = 0;

  Stamping(std::vector<std::string> urls, base::Duration interval = 0, base::Duration retry = base::kSecond) {
    ServerConfig cfg;
    cfg.ticker = false;
    Options opt;
    opt.clock = clock;
    opt.stamping.urls = std::move(urls);
    opt.stamping.trust = core::rfc3161::TrustStore::FromPemFile(Fixture().RootPemPath()).value();
    opt.stamping.interval = interval;
    opt.stamping.retryMin = retry;
    server = SealServer::Start(cfg, Store::Open(":memory:").value(), opt).value();
    client = std::make_unique<api::Client>(server->URL());
  }
  Service& svc() { return server->service(); }

  // A sealed seal in a batch of its own; its hash.
  std::string Batch() {
    auto seal = FileSeal(key, "stamped " + std::to_string(++n));
    auto res = client->SubmitBatch(api::Context::WithTimeout(milliseconds(20000)), {seal}, key.JWK());
    EXPECT_TRUE(res && (*res)[0].Bundle);
    EXPECT_GT(svc().SealBatch().value(), 0);
    return seal.Hash;
  }
  wire::Bundle Proof(const std::string& hash) {
    auto b = client->Proof(api::Context::WithTimeout(milliseconds(20000)), hash);
    EXPECT_TRUE(b && *b);
    return **b;
  }
  int Stamp() {
    auto n = svc().StampDue();
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }
  bool Metric(const std::string& line) { return svc().MetricsText().body.find(line + "\n") != std::string::npos; }
};

// The token of an entry checks for `digest` against the fixture's root.
void ExpectToken(const wire::Timestamp& t, const std::string& digestHex) {
  std::string der;
  ASSERT_TRUE(base::Base64Decode(t.Token, der));
  auto trust = core::rfc3161::TrustStore::FromPemFile(Fixture().RootPemPath()).value();
  auto info = core::rfc3161::VerifyToken(der, DigestOf(digestHex), trust);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->GenTimeMs, t.GenTime);
}

TEST(Stamping, AuthoritiesAreShownWithoutUserAndPassword) {
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://tsa.example/stamp", "https://tsa.example/stamp"},
           {"https://ann:secret@tsa.example/stamp", "https://tsa.example/stamp"},
           {"http://ann@127.0.0.1:8080/", "http://127.0.0.1:8080/"},
           {"https://tsa.example/a@b", "https://tsa.example/a@b"},
       })
    EXPECT_EQ(ShownURL(url), shown) << url;
}

TEST(Stamping, BadRepliesAreRefusedCountedAndNeverKept) {
  TsaHttp tsa(Fixture());
  Stamping s({tsa.URL()}, 0, 0);
  const std::string hash = s.Batch();
  const std::string root = s.Proof(hash).Root;
  const std::string who = "authority=\"" + tsa.URL() + "\"";
  using A = TsaHttp::Answer;
  const std::pair<A, const char*> cases[] = {
      {A::NotDer, "not der"},        {A::TooLarge, "too large"}, {A::OtherImprint, "imprint"},
      {A::OtherNonce, "nonce"},      {A::UntrustedCA, "untrusted"}, {A::Expired, "validity"},
      {A::EkuNotCritical, "eku"},    {A::Early, "gentime"},       {A::Late, "gentime"},
  };
  std::map<std::string, int> refused;
  for (const auto& [answer, reason] : cases) {
    tsa.Set(answer);
    EXPECT_EQ(s.Stamp(), 0) << reason;
    ++refused[reason];
    EXPECT_TRUE(s.Metric(base::Sprintf("verimo_sealserver_stamps_refused_total{%s,reason=\"%s\"} %d", who.c_str(),
                                       reason, refused[reason])))
        << reason << "\n" << s.svc().MetricsText().body;
    EXPECT_TRUE(s.Proof(hash).Batch->Timestamps.empty()) << reason;
  }
  const int asked = static_cast<int>(std::size(cases));
  EXPECT_EQ(tsa.Requests(), asked);
  EXPECT_TRUE(s.Metric("verimo_sealserver_stamps_requested_total{" + who + "} " + std::to_string(asked)));
  EXPECT_TRUE(s.Metric("verimo_sealserver_stamps_granted_total{" + who + "} 0"));

  // A good reply afterwards is kept, once, and the batch is done.
  tsa.Set(A::Good);
  EXPECT_EQ(s.Stamp(), 1);
  EXPECT_EQ(s.Stamp(), 0);
  EXPECT_EQ(tsa.Requests(), asked + 1);
  auto stamps = s.Proof(hash).Batch->Timestamps;
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].Kind, "rfc3161");
  EXPECT_EQ(stamps[0].URL, tsa.URL());
  EXPECT_TRUE(stamps[0].Path.empty());
  ExpectToken(stamps[0], root);
  EXPECT_TRUE(s.Metric("verimo_sealserver_stamps_granted_total{" + who + "} 1"));
  EXPECT_TRUE(s.Metric("verimo_sealserver_stamp_lag_seconds{" + who + "} 0"));
}

TEST(Stamping, TwoAuthoritiesGiveTwoTokensAndOneDownIsAskedAgainLater) {
  TsaHttp a(Fixture()), b(Fixture());
  b.Set(TsaHttp::Answer::Down);
  Stamping s({a.URL(), b.URL()});
  const std::string hash = s.Batch();
  const std::string root = s.Proof(hash).Root;
  EXPECT_EQ(s.Stamp(), 1);
  auto stamps = s.Proof(hash).Batch->Timestamps;
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].URL, a.URL());
  EXPECT_TRUE(s.Metric("verimo_sealserver_stamps_failed_total{authority=\"" + b.URL() + "\"} 1"));

  // Back, but asked only after the pause; then again after a doubled one.
  s.clock->Advance(30'000);
  EXPECT_TRUE(s.Metric("verimo_sealserver_stamp_lag_seconds{authority=\"" + b.URL() + "\"} 30"));
  s.clock->Advance(-30'000);
  EXPECT_EQ(s.Stamp(), 0);
  s.clock->Advance(1000);
  EXPECT_EQ(s.Stamp(), 0);  // still down
  s.clock->Advance(1000);
  EXPECT_EQ(s.Stamp(), 0);  // the second pause is two seconds
  b.Set(TsaHttp::Answer::Good);
  EXPECT_EQ(s.Stamp(), 0);
  s.clock->Advance(1000);
  EXPECT_EQ(s.Stamp(), 1);
  EXPECT_TRUE(s.Metric("verimo_sealserver_stamps_failed_total{authority=\"" + b.URL() + "\"} 2"));
  stamps = s.Proof(hash).Batch->Timestamps;
  ASSERT_EQ(stamps.size(), 2u);
  for (const auto& t : stamps) ExpectToken(t, root);
  EXPECT_NE(stamps[0].URL, stamps[1].URL);
  EXPECT_EQ(a.Requests(), 1);
}

TEST(Stamping, UnderAnIntervalWaitingRootsAreJoinedAndEachKeepsItsPath) {
  TsaHttp tsa(Fixture());
  Stamping s({tsa.URL()}, 60 * base::kSecond);
  const std::string first = s.Batch();
  EXPECT_EQ(s.Stamp(), 1);
  std::vector<std::string> waiting = {s.Batch(), s.Batch(), s.Batch()};
  EXPECT_EQ(s.Stamp(), 0);
  s.clock->Advance(59'000);
  EXPECT_EQ(s.Stamp(), 0);
  s.clock->Advance(1000);
  EXPECT_EQ(s.Stamp(), 3);
  ASSERT_EQ(tsa.Requests(), 2);
  const std::string stamped = tsa.Imprints()[1];
  EXPECT_TRUE(s.Proof(first).Batch->Timestamps[0].Path.empty());
  std::set<std::string> tokens;
  for (const auto& h : waiting) {
    auto b = s.Proof(h);
    ASSERT_EQ(b.Batch->Timestamps.size(), 1u);
    const auto& t = b.Batch->Timestamps[0];
    EXPECT_EQ(t.Path.size(), 2u);
    EXPECT_EQ(core::FoldPath(b.Root, t.Path).value(), stamped);
    ExpectToken(t, stamped);
    tokens.insert(t.Token);
  }
  EXPECT_EQ(tokens.size(), 1u);
}

}  // namespace
}  // namespace verimo::sealserver
