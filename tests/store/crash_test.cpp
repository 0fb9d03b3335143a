// Kills a process that is busy changing a store at random moments and
// checks after each kill that every file is whole, that the database passes
// its integrity check, and that the store opens with at least the state of
// the last change that had returned.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

TEST(Crash, SigkillAtRandomMomentsLosesNoCommittedState) {
  TempDir d;
  std::string home = KeyHome();
  std::string child = std::string(VERIMO_BIN_DIR) + "/tests/store/store_crash_child";
  ASSERT_TRUE(Exists(child)) << child;
  unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  long last = 0;  // the last round a child reported complete
  int kills = 0;
  const char* files[] = {"settings.json", "key.json"};
  for (int round = 0; round < 60; ++round) {
    testutil::Proc p({child, d.path()}, {{"XDG_DATA_HOME", home}, {"HOME", d.path()}});
    // Mostly kill while the loop runs (after its first completed round, at
    // a random point of a later one); now and then during start-up.
    std::string first;
    if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    } else {
      first = p.ReadLine();
      ASSERT_FALSE(first.empty()) << "round " << round << ": the child reported nothing";
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 250000)(rng)));
    }
    p.Kill(SIGKILL);
    auto r = p.Wait();
    if (!first.empty()) r.out = first + "\n" + r.out;
    ASSERT_EQ(r.code, -SIGKILL) << "round " << round << ": " << r.err;
    ++kills;
    // Complete lines only: a kill may cut the last one.
    size_t end = r.out.rfind('\n');
    if (end != std::string::npos) {
      std::string done = r.out.substr(0, end);
      size_t nl = done.rfind('\n');
      long reported = std::stol(done.substr(nl == std::string::npos ? 0 : nl + 1));
      ASSERT_GE(reported, last) << "round " << round;
      last = reported;
    }

    for (const char* f : files) {
      std::string path = d / f;
      if (!Exists(path)) {
        // Before the first round of the first run only the key may exist.
        ASSERT_EQ(last, 0) << f << " missing in round " << round;
        continue;
      }
      std::string text = Slurp(path);
      ASSERT_FALSE(text.empty()) << f << " empty in round " << round;
      ASSERT_TRUE(nlohmann::json::accept(text)) << f << " does not parse in round " << round;
    }

    if (Exists(d / "verimo.db")) {
      ASSERT_EQ(DbText(d / "verimo.db", "PRAGMA integrity_check"), "ok") << "round " << round;
    }

    auto s = MustOpen(d.path(), base::RealClock());
    ASSERT_TRUE(s);
    std::string name = s->Settings().SignerName;
    long seen = name.empty() ? 0 : std::stol(name);
    ASSERT_GE(seen, last) << "settings older than the last round in round " << round;
    if (last > 0) {
      ASSERT_TRUE(s->GetProof(H(static_cast<int>(last)))) << "round " << round;
      auto ev = s->Events(1);
      ASSERT_FALSE(ev.empty());
      ASSERT_GE(std::stol(ev[0].Name), last) << "round " << round;
      ASSERT_GE(DbText(d / "verimo.db", "SELECT max(hash) FROM queue"), H(static_cast<int>(last)))
          << "queue older than the last round in round " << round;
    }
    s->Close();
  }
  EXPECT_GE(kills, 50);
  EXPECT_GT(last, 0) << "the children never completed a flush";
}

}  // namespace
}  // namespace verimo::store
