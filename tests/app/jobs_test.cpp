/*
 * Tests the job list and the state an App keeps for its windows. Jobs are added by hand and never
 * do real work, so adding, updating, finishing and waiting can be checked one at a time. The App
 * tests move a fake clock to see presence run out, and compare settings, focus and hashing
 * capacity with fixed values.
 */
#include "app_test_util.h"

namespace verimo::app {
namespace {

using testutil::AppFixture;

TEST(Jobs, SixtyFirstJobEvictsTheOldestEvenWhileRunning) {
  AppFixture f("http://127.0.0.1:1");
  std::vector<JobPtr> jobs;
  for (int i = 0; i < 61; ++i) {
    auto j = std::make_shared<Job>();
    j->Kind = "seal";
    j->State = "hashing";
    f.app->Jobs().Add(j);
    jobs.push_back(j);
  }
  EXPECT_FALSE(f.app->Jobs().Get(jobs[0]->ID));
  EXPECT_TRUE(f.app->Jobs().Get(jobs[1]->ID));
  EXPECT_EQ(f.app->Jobs().Running(), 60);
  // The context has no deadline, so a wait on an evicted job must fail at once or this test would
  // hang.
  auto w = f.app->Jobs().Wait(api::Context::Background(), jobs[0]->ID);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "unknown job");
  auto views = f.app->Jobs().List(12);
  ASSERT_EQ(views.size(), 12u);
  // The last job added comes first in the list.
  EXPECT_EQ(views[0].ID, jobs[60]->ID);
  EXPECT_EQ(views[0].ID.size(), 16u);
}

TEST(Jobs, FinishKeepsFailureAndViewsHaveLists) {
  AppFixture f("http://127.0.0.1:1");
  auto j = std::make_shared<Job>();
  j->Kind = "verify";
  j->State = "hashing";
  f.app->Jobs().Add(j);
  f.app->Jobs().Update(j, [](Job& x) { x.State = "failed"; });
  f.app->Jobs().Finish(j);
  auto v = f.app->Jobs().Wait(api::Context::WithTimeout(std::chrono::seconds(1)), j->ID);
  ASSERT_TRUE(v);
  // Finish must not overwrite a failure that Update has already recorded.
  EXPECT_EQ(v->State, "failed");
  base::JsonWriter w;
  v->WriteJson(w);
  EXPECT_NE(w.str().find("\"hashes\":[]"), std::string::npos) << w.str();
  EXPECT_NE(w.str().find("\"proofs\":[]"), std::string::npos);
  EXPECT_EQ(f.app->Jobs().Running(), 0);

  auto open = std::make_shared<Job>();
  open->State = "hashing";
  f.app->Jobs().Add(open);
  // This job is never finished, so only the 50 ms deadline can end the wait.
  auto r = f.app->Jobs().Wait(api::Context::WithTimeout(std::chrono::milliseconds(50)), open->ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
}

TEST(App, ServerPresenceAndFocus) {
  AppFixture f("http://127.0.0.1:1");
  f.app->SetServer("  https://seal.example.org///  ");
  EXPECT_EQ(f.store->Settings().Server, "https://seal.example.org");
  EXPECT_EQ(f.app->Client()->Base(), "https://seal.example.org");
  f.app->SetServer("   ");
  EXPECT_EQ(f.store->Settings().Server, "https://seal.verimo.example");

  EXPECT_FALSE(f.app->UIActive());
  f.app->TouchUI();
  EXPECT_TRUE(f.app->UIActive());
  f.clock->Advance(8000);
  EXPECT_FALSE(f.app->UIActive());
  EXPECT_TRUE(f.app->UIAlive());
  // Together with the 8000 ms above this makes 150,000 ms since TouchUI: no longer active at 8 s,
  // no longer alive at 150 s.
  f.clock->Advance(142000);
  EXPECT_FALSE(f.app->UIAlive());

  f.app->SetFocus("proofs", "");
  f.app->SetFocus("seal", "abc");
  auto fo = f.app->GetFocus();
  EXPECT_EQ(fo.Seq, 2);
  EXPECT_EQ(fo.View, "seal");
  EXPECT_EQ(fo.Job, "abc");
  f.app->Quit();
  f.app->Quit();  // once is enough; twice does nothing
  EXPECT_TRUE(f.app->Quitting());
}

TEST(App, HashingCapacityFollowsProcessors) {
  testutil::TempDir d;
  ::setenv("XDG_DATA_HOME", (d / "xdg").c_str(), 1);
  auto s = store::Store::Open(d / "data");
  ASSERT_TRUE(s);
  std::shared_ptr<store::Store> st = std::move(*s);
  // The expected values fit a clamp to the range 2 to 4: 1 is raised to 2, 3 stays and 16 is cut
  // to 4.
  for (auto [cpus, cap] : {std::pair{1, 2}, {3, 3}, {16, 4}}) {
    App a(st, "3.0.0", "", nullptr, App::Options{.processors = cpus});
    EXPECT_EQ(a.Sealer().HashCapacity(), cap) << cpus;
  }
  st->Close();
}

}  // namespace
}  // namespace verimo::app
