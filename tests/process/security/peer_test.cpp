// Another account on the same machine: it may know the launch code (the
// browser's command line is public) and even the token, yet the instance
// closes its connections unread; and a listener it puts on a dead
// instance's port never receives the token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "testutil/db.h"

namespace verimo::security {
namespace {

std::vector<std::string> Client(bool stranger, int port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv;
  if (stranger) argv = kAsStranger;
  argv.insert(argv.end(), {kPeerClient, std::to_string(port), method, path});
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

TEST(PeerUser, AnotherUserIsClosedOnEveryRoute) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  TempDir t;
  PointAt(t, "http://127.0.0.1:9");  // nothing there: no traffic leaves
  Instance inst(t);
  ASSERT_GT(inst.port, 0) << inst.url;
  const std::string code = inst.url.substr(inst.url.find("?c=") + 3);
  auto info = nlohmann::json::parse(ReadFile(t / "data/instance.json"));
  const std::string token = info["token"];
  const std::string with_token = "X-VRM-Token: " + token;
  std::string run = R"({"cmd":"seal","paths":[")" + (t / "data/instance.json") + R"("]})";

  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> more;
  } cases[] = {
      {"page", "GET", "/?c=" + code, {}},
      {"session", "POST", "/api/session", {"--body", R"({"code":")" + code + "\"}"}},
      {"state", "GET", "/api/state", {"--header", with_token}},
      {"run", "POST", "/ipc/run", {"--header", with_token, "--body", run}},
      {"ping", "GET", "/ipc/ping", {"--header", with_token}},
  };
  for (const auto& c : cases) {
    auto r = RunProc(Client(true, inst.port, c.method, c.path, c.more), {});
    EXPECT_EQ(r.out, "closed\n") << c.name << ": " << r.out << r.err;
  }
  // Nothing was sealed, and the launch code is still unused: the owner's
  // page redeems it.
  auto session = RunProc(Client(false, inst.port, "POST", "/api/session", {"--body", R"({"code":")" + code + "\"}"}), {});
  EXPECT_NE(session.out.find("200 OK"), std::string::npos) << session.out;
  EXPECT_NE(session.out.find(token), std::string::npos) << session.out;
  auto state = RunProc(Client(false, inst.port, "GET", "/api/state", {"--header", with_token}), {});
  EXPECT_NE(state.out.find("200 OK"), std::string::npos) << state.out;
  EXPECT_EQ(testutil::DbText(t / "data/verimo.db", "SELECT count(*) FROM proofs WHERE instr(rec, 'instance.json')"), "0");
}

TEST(PeerUser, StaleInstancePortOfAnotherUserNeverGetsTheToken) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  const int port = FreePort();
  std::vector<std::string> argv = kAsStranger;
  argv.insert(argv.end(), {kPeerListener, std::to_string(port)});
  Proc stranger(argv, {});
  ASSERT_EQ(stranger.ReadLine(10s), "ready");
  // The instance was killed; its file still names the port.
  const std::string token = std::string(48, 'f');
  WriteFile(t / "data/instance.json", "{\n  \"port\": " + std::to_string(port) + ",\n  \"token\": \"" + token +
                                          "\",\n  \"pid\": 99999999,\n  \"version\": \"3.0.0\",\n  \"exe\": \"x\"\n}");
  std::string file = t / "never.txt";
  WriteFile(file, "never sealed");

  auto r = RunProc({kVerimo, "verify", "--cli", file}, Env(t));
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, 23), "never.txt: not sealed  ") << r.out;
  // A plain start forwards nothing to it either: it runs as the instance.
  stranger.Kill();
  auto heard = stranger.Wait();
  EXPECT_EQ(heard.out.find(token), std::string::npos) << heard.out;
  EXPECT_EQ(heard.out.find("/ipc/"), std::string::npos) << heard.out;
}

}  // namespace
}  // namespace verimo::security
