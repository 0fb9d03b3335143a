// The watcher in a running program against the development seal server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/fingerprint.h"
#include "testutil/dev_calendar.h"
#include "testutil/subprocess.h"

namespace verimo {
namespace {

using testutil::Proc;
using testutil::TempDir;

const std::string kBin = VERIMO_BIN_DIR;
const std::string kServer = kBin + "/sealserver/verimo-sealserver";
const std::string kDriver = kBin + "/tests/process/watch/watch_driver";

void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Driver {
  Proc proc;
  Driver(const TempDir& t, const std::string& url)
      : proc({kDriver, t / "data", url, t / "in"},
             {{"HOME", t.path()}, {"XDG_DATA_HOME", t / "xdg-data"}, {"XDG_CONFIG_HOME", t / "xdg-config"}}, true) {
    std::string ready = proc.ReadLine();
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  }
  // Reads lines until `done` says so; false on timeout or end of output.
  bool Until(const std::function<bool(const std::string&)>& done, std::vector<std::string>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = proc.ReadLine(std::chrono::seconds(90));
      if (line.empty()) return false;
      if (seen) seen->push_back(line);
      if (done(line)) return true;
    }
    return false;
  }
  int Stop() {
    proc.CloseStdin();
    return proc.Wait().code;
  }
};

TEST(WatchProcess, CopiedFilesAreSealedOnceAndEndFinal) {
  TempDir t;
  testutil::DevCalendar cal;
  Proc server(cal.Anchoring({kServer, "--listen", "127.0.0.1:0", "--db", ":memory:", "--batch-interval", "200ms"}), {});
  std::string first = server.ReadLine();
  ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
  const std::string url = first.substr(13);

  Write(t / "in/already.txt", "present before the watch");
  const std::map<std::string, std::string> files = {
      {"scan.pdf", std::string(3 << 20, 's')}, {"sub/photo.txt", "a small file"}};
  std::set<std::string> want;
  for (const auto& [rel, content] : files) want.insert(core::SHA256Hex(content));

  {
    Driver d(t, url);
    for (const auto& [rel, content] : files) {
      // Copied in the way a program saves: under a temporary name, then renamed.
      Write(t / ("in/" + rel + ".part"), content);
      std::filesystem::rename(t / ("in/" + rel + ".part"), t / ("in/" + rel));
    }
    std::set<std::string> anchored;
    std::vector<std::string> seen;
    EXPECT_TRUE(d.Until(
        [&](const std::string& l) {
          if (l.rfind("proof ", 0) == 0 && l.substr(71) == "anchored") anchored.insert(l.substr(6, 64));
          return anchored == want;
        },
        &seen));
    for (const auto& l : seen)
      if (l.rfind("proof ", 0) == 0) EXPECT_TRUE(want.count(l.substr(6, 64))) << l;
    EXPECT_EQ(d.Stop(), 0);
  }

  // After a restart the unchanged files are known at once: the first scan
  // lists all three with nothing waiting, and no proof is added.
  Driver d(t, url);
  std::vector<std::string> seen;
  EXPECT_TRUE(d.Until([](const std::string& l) { return l.rfind("status ", 0) == 0; }, &seen));
  EXPECT_EQ(seen.back(), "status 3 0 -");
  for (const auto& l : seen)
    if (l.rfind("proof ", 0) == 0) EXPECT_EQ(l.substr(71), "anchored") << l;
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace verimo
