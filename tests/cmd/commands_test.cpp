// The command handler in process: the context-menu collection, what a
// forwarded command does, and /ipc/run over the real server.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "app/app_test_util.h"
#include "ui/commands.h"
#include "testutil/timing.h"

namespace verimo::ui {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  testutil::AppFixture f{"http://127.0.0.1:1"};
  std::unique_ptr<Server> server;
  std::unique_ptr<Commands> cmds;
  std::jthread serving;

  Fixture() {
    ::setenv("VERIMO_NO_BROWSER", "1", 1);
    auto s = Server::New({});
    EXPECT_TRUE(s);
    server = std::move(*s);
    cmds = std::make_unique<Commands>(f.app, *server);
    cmds->Register();
    serving = std::jthread([this] { (void)server->Serve(); });
  }
  ~Fixture() {
    server->Shutdown();
    serving.join();
    cmds.reset();
  }
  // The newest job once it has counted its files (bounded real-time wait).
  std::optional<app::JobView> NewestJob() {
    for (int i = 0; i < 2000; ++i) {
      auto jobs = f.app->Jobs().List(10);
      if (!jobs.empty() && jobs[0].FilesTotal > 0) return jobs[0];
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

TEST(Commands, DedupeIgnoresCaseAndRedundantSeparators) {
  EXPECT_EQ(dedupePaths({"/d/a.txt", "/D/A.TXT", "/d//a.txt/", "/d/x/../a.txt", "/d/b.txt"}),
            (std::vector<std::string>{"/d/a.txt", "/d/b.txt"}));
}

TEST(Commands, ContextSealsInARowBecomeOneJobAfterTheLast) {
  Fixture x;
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(x.f.File("in/f" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) std::this_thread::sleep_for(200ms);
    x.cmds->Handle({.Cmd = "seal", .Paths = {files[i]}});
  }
  auto last = std::chrono::steady_clock::now();
  // The same file once more, in other letter case: collected, sealed once.
  x.cmds->Handle({.Cmd = "seal", .Paths = {x.f.dir / "IN/f0.txt"}});
  EXPECT_TRUE(x.f.app->Jobs().List(10).empty());  // nothing before the collection ends
  auto job = x.NewestJob();
  auto waited = std::chrono::steady_clock::now() - last;
  ASSERT_TRUE(job);
  EXPECT_GE(waited, 900ms);
  EXPECT_EQ(x.f.app->Jobs().List(10).size(), 1u);
  EXPECT_EQ(job->FilesTotal, 5);
  EXPECT_EQ(job->Source, "context");
  // The page is switched just after the job is registered.
  for (int i = 0; i < 400 && x.f.app->GetFocus().View.empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(x.f.app->GetFocus().View, "seal");
  EXPECT_EQ(x.f.app->GetFocus().Job, job->ID);
}

TEST(Commands, SealWithAnOptionStartsAtOnce) {
  Fixture x;
  x.cmds->Handle({.Cmd = "seal", .Paths = {x.f.File("a.txt", "a")}, .Label = "L"});
  auto jobs = x.f.app->Jobs().List(10);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Source, "context");
}

TEST(Commands, ErrorsBecomeEventsAndShowDependsOnBackground) {
  Fixture x;
  x.cmds->Handle({.Cmd = "seal", .Paths = {x.f.dir / "missing"}, .Label = "L"});
  auto ev = x.f.store->Events(5);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].Kind, "error");
  EXPECT_EQ(ev[0].Name, "seal");
  EXPECT_EQ(x.f.app->GetFocus().View, "seal");
  EXPECT_EQ(x.f.app->GetFocus().Job, "");

  x.cmds->Handle({.Cmd = "show", .View = "proofs", .Background = true});
  EXPECT_EQ(x.f.app->GetFocus().View, "seal");
  x.cmds->Handle({.Cmd = "show", .View = "proofs"});
  EXPECT_EQ(x.f.app->GetFocus().View, "proofs");
}

httplib::Client ClientFor(Server& s) {
  httplib::Client c("127.0.0.1", s.Port());
  c.set_read_timeout(30, 0);
  c.set_default_headers({{"X-VRM-Token", s.Token()}});
  return c;
}

TEST(Commands, RunWaitsForTheJobAndPingAnswers) {
  Fixture x;
  auto c = ClientFor(*x.server);
  auto ping = c.Get("/ipc/ping");
  ASSERT_TRUE(ping);
  auto pj = nlohmann::json::parse(ping->body);
  EXPECT_EQ(pj["version"], "3.0.0");
  EXPECT_EQ(pj["pid"], ::getpid());

  auto bad = c.Post("/ipc/run", R"({"cmd":"show"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad->body)["message"], "unknown command");
  auto undecodable = c.Post("/ipc/command", R"({"cmd":5})", "application/json");
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(undecodable->status, 400);

  // The job ends when its seal has waited for the unreachable server; the
  // fake clock is moved on so that happens at once.
  std::jthread ticker([&](std::stop_token st) {
    while (!st.stop_requested()) {
      x.f.clock->Advance(1000);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto run = c.Post("/ipc/run", ui::Command{.Cmd = "seal", .Paths = {x.f.File("r.txt", "r")}, .Source = "x"}.Json(),
                    "application/json");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 200) << run->body;
  auto v = nlohmann::json::parse(run->body);
  EXPECT_TRUE(v["state"] == "done" || v["state"] == "failed");
  EXPECT_EQ(v["source"], "cli");
  EXPECT_EQ(v["proofs"].size(), 1u);
}

TEST(Commands, RunEndsWhenItsClientGoesAway) {
  Fixture x;
  // A job that never ends on its own: the fake clock stands still.
  auto start = std::chrono::steady_clock::now();
  {
    httplib::Client c("127.0.0.1", x.server->Port());
    c.set_read_timeout(0, 300'000);
    c.set_default_headers({{"X-VRM-Token", x.server->Token()}});
    auto run = c.Post("/ipc/run", ui::Command{.Cmd = "seal", .Paths = {x.f.File("w.txt", "w")}}.Json(),
                      "application/json");
    EXPECT_FALSE(run);  // the client gave up
  }
  // The job stays: its seal was made before the client left (a job still
  // hashing would stop).
  auto jobs = x.f.app->Jobs().List(10);
  ASSERT_EQ(jobs.size(), 1u);
  // Shutting the server down does not wait 2 s for the abandoned request.
  EXPECT_TRUE(x.server->Shutdown());
  if (testutil::kRealTimeBounds) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

}  // namespace
}  // namespace verimo::ui
