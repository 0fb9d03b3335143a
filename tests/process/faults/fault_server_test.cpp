// What the program's seal-server client makes of each fault the
// fault-injecting server produces: the right error code, and retryable
// where the queue sender must try again.
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/errors.h"
#include "core/device_key.h"
#include "core/seal_record.h"
#include "core/fingerprint.h"
#include "faults/fault_server.h"

namespace verimo {
namespace {

using faults_testing::ServerProc;

wire::SubmitItem Seal(const core::Key& key, const std::string& content) {
  wire::SubmitItem it;
  it.Hash = core::SHA256Hex(content);
  it.Kind = core::kKindFile;
  it.CapturedAt = base::RealClock()->NowMs();
  it.Size = static_cast<int64_t>(content.size());
  it.Mime = "text/plain";
  it.ChunkRoot = it.Hash;
  it.Signature = key.Sign(it.Message()).value();
  return it;
}

TEST(FaultServer, EveryFaultBecomesARetryableError) {
  struct Case {
    std::string fault;
    std::string code;     // of the whole call
    std::string message;  // start of the error's text; empty: not checked
    int status;
  };
  const std::vector<Case> cases = {
      {"500", "server", "server: injected failure", 500},
      {"html", "server", "server: HTTP 502", 502},
      {"truncated", "server", "server: invalid response: ", 200},
      {"count", "server", "server: result count mismatch", 0},
      {"reset", "offline", "", 0},
      {"stall", "offline", "", 0},
  };
  auto key = core::NewKey().value();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ServerProc srv(":memory:", {"--faults", "1", "--fault-script", c.fault, "--fault-stall", "60s"});
    ASSERT_FALSE(srv.url.empty());
    api::Client client(srv.url, "3.0.0");
    // The stall outlasts the caller's limit, as it outlasts the program's
    // own 40 s limit in real use; the shorter limit keeps the test short.
    auto ctx = api::Context::WithTimeout(std::chrono::seconds(c.fault == "stall" ? 1 : 20));
    auto r = client.SubmitBatch(ctx, {Seal(key, "fault " + std::to_string(n++)), Seal(key, "other")}, key.JWK());
    ASSERT_FALSE(r) << "the call succeeded";
    EXPECT_EQ(r.error().Root().code, c.code) << r.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << r.error().text();
    }
    EXPECT_EQ(r.error().Root().status, c.status) << r.error().text();
    EXPECT_TRUE(api::Retryable(r.error()));
  }
}

// Per-seal errors leave the other results of the batch usable.
TEST(FaultServer, ItemErrorsReplaceSomeResults) {
  ServerProc srv(":memory:", {"--faults", "3", "--fault-script", "item-errors"});
  ASSERT_FALSE(srv.url.empty());
  api::Client client(srv.url, "3.0.0");
  auto key = core::NewKey().value();
  std::vector<wire::SubmitItem> items;
  for (int i = 0; i < 16; ++i) items.push_back(Seal(key, "item " + std::to_string(i)));
  auto r = client.SubmitBatch(api::Context::WithTimeout(std::chrono::seconds(20)), items, key.JWK());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), items.size());
  int errors = 0;
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& res = (*r)[i];
    EXPECT_EQ(res.Hash, items[i].Hash);
    if (res.Err) {
      ++errors;
      EXPECT_EQ(res.Err->status, 400);
      EXPECT_TRUE(res.Err->code == "server" || res.Err->code == "rate_limit" || res.Err->code == "bad_label")
          << res.Err->code;
    } else {
      ASSERT_TRUE(res.Bundle);
      EXPECT_EQ(res.Bundle->Hash, items[i].Hash);
    }
  }
  EXPECT_GT(errors, 0);
  EXPECT_LT(errors, 16);
}

}  // namespace
}  // namespace verimo
