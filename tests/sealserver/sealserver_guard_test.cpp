// The development seal server refuses requests that do not name it, bodies
// that are not JSON, and signer domains that would make it reach this
// machine or its network.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "api/client.h"
#include "core/device_key.h"
#include "sealserver/http_server.h"
#include "sealserver/store.h"

namespace verimo::sealserver {
namespace {

std::unique_ptr<SealServer> StartServer() {
  auto store = Store::Open(":memory:");
  if (!store) return nullptr;
  ServerConfig cfg;
  cfg.ticker = false;
  auto s = SealServer::Start(cfg, std::move(*store), Options{});
  return s ? std::move(*s) : nullptr;
}

TEST(SealServerGuard, HostAndContentType) {
  auto s = StartServer();
  ASSERT_TRUE(s);
  const std::string port = std::to_string(s->port());
  struct Case {
    const char* name;
    std::string host;
    std::string type;
    int status;
  } cases[] = {
      {"loopback address", "127.0.0.1:" + port, "application/json", 400},
      {"localhost", "localhost:" + port, "application/json; charset=utf-8", 400},
      {"another name", "attacker.example:" + port, "application/json", 403},
      {"no port", "127.0.0.1", "application/json", 403},
      {"text body", "127.0.0.1:" + port, "text/plain", 415},
      {"form body", "127.0.0.1:" + port, "application/x-www-form-urlencoded", 415},
      {"no type", "127.0.0.1:" + port, "", 415},
  };
  for (const auto& c : cases) {
    httplib::Client cli("127.0.0.1", s->port());
    httplib::Headers h{{"Host", c.host}};
    auto res = cli.Post("/api/verify", h, "{}", c.type.c_str());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
}

TEST(SealServerGuard, DomainsThatPointHereAreRefused) {
  auto s = StartServer();
  ASSERT_TRUE(s);
  api::Client client(s->URL());
  auto key = core::NewKey();
  ASSERT_TRUE(key);
  auto ctx = api::Context::Background();
  // Addresses in any spelling are not domains.
  for (const char* domain : {"127.0.0.1", "10.0.0.1", "0x7f000001", "2130706433", "ann.123"}) {
    auto id = client.SetIdentity(ctx, *key, "Ann", domain);
    ASSERT_FALSE(id) << domain;
    EXPECT_EQ(id.error().code, "bad_identity") << domain;
  }
  // A name is accepted, but one that resolves to this machine is never
  // fetched.
  ASSERT_TRUE(client.SetIdentity(ctx, *key, "Ann", "localhost"));
  auto check = client.VerifyDomain(ctx, key->DeviceID());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().code, "domain_check");
  EXPECT_NE(check.error().message.find("loopback, private or link-local"), std::string::npos) << check.error().message;
}

}  // namespace
}  // namespace verimo::sealserver
