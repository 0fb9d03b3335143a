// Starts that meet a held lock: console runs started side by side take
// turns and all succeed; a start whose lock holder never answers says so
// and fails instead of ending quietly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testutil/subprocess.h"

namespace verimo::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::Proc;
using testutil::RunProc;
using testutil::TempDir;

const std::string kVerimo = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";
const std::string kSealServer = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver";
const std::string kHolder = std::string(VERIMO_BIN_DIR) + "/tests/process/cmd/lock_holder";

// The instance name ends in the temporary folder's name, so starts within one test compete for one
// lock while other tests' starts stay out of it. The language is fixed because the second test
// looks for English messages.
std::map<std::string, std::string> Env(const TempDir& t) {
  return {{"HOME", t.path()},
          {"VERIMO_HOME", t / "data"},
          {"XDG_DATA_HOME", t / "xdg-data"},
          {"XDG_CONFIG_HOME", t / "config"},
          {"VERIMO_INSTANCE", "sides-" + std::filesystem::path(t.path()).filename().string()},
          {"VERIMO_NO_BROWSER", "1"},
          {"VERIMO_LANG", "en"}};
}

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(SideBySide, FourConsoleSealsOnOneDataFolderAllSucceed) {
  // Port 0 lets the system pick a free port, so the address is known only from the line the server
  // prints.
  Proc server({kSealServer, "--listen", "127.0.0.1:0", "--db", ":memory:", "--batch-interval", "100ms"}, {});
  std::string line = server.ReadLine(30s);
  auto at = line.find("http://");
  ASSERT_NE(at, std::string::npos) << line;
  TempDir t;
  // The settings must be on disk before the first run starts, since that is how the runs learn the
  // server's address.
  Write(t / "data/settings.json", "{\n  \"server\": \"" + line.substr(at) + "\"\n}");
  std::vector<std::unique_ptr<Proc>> runs;
  for (int i = 0; i < 4; ++i) {
    std::string file = t / ("files/part-" + std::to_string(i) + ".txt");
    // Each file gets its own text, because equal contents would give equal hashes and the set
    // below would hold fewer than four.
    Write(file, "part " + std::to_string(i) + "\n");
    // No run is waited for here, so all four can be alive together and meet at the lock.
    runs.push_back(std::make_unique<Proc>(std::vector<std::string>{kVerimo, "seal", "--cli", file}, Env(t)));
  }
  std::set<std::string> hashes;
  for (auto& p : runs) {
    auto r = p->Wait();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::istringstream out(r.out);
    std::string proof;
    int lines = 0;
    while (std::getline(out, proof)) {
      ++lines;
      // The first 64 characters of an output line are the file's SHA-256 in hex.
      hashes.insert(proof.substr(0, 64));
    }
    EXPECT_EQ(lines, 1) << r.out;
  }
  EXPECT_EQ(hashes.size(), 4u);
  // Every file is one proof, once.
  size_t files = 0;
  // Only the extension counts: verimo.db and verimo.log in the same folder end in .db and .log and
  // are left out.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t / "data"))
    if (e.path().extension() == ".verimo") ++files;
  EXPECT_EQ(files, 4u);
}

TEST(SideBySide, AHolderThatNeverAnswersIsReportedAndTheStartFails) {
  TempDir t;
  Proc holder({kHolder}, Env(t), /*pipe_stdin=*/true);
  // Reading "acquired" first makes sure the lock is taken before any start below tries for it.
  ASSERT_EQ(holder.ReadLine(), "acquired");
  Write(t / "a.txt", "a\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* waiting;  // a line said while waiting, or nullptr
  } cases[] = {
      {"window mode", {kVerimo}, nullptr},
      {"a console run", {kVerimo, "seal", "--cli", "--wait", "1s", t / "a.txt"},
       "waiting for another Verimo run to finish \xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    auto r = RunProc(c.args, Env(t));
    EXPECT_EQ(r.code, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("another Verimo run holds the lock and does not answer"), std::string::npos)
        << c.what << "\n" << r.err;
    if (c.waiting) EXPECT_NE(r.err.find(c.waiting), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
  // End of input ends the holder's read loop; without it, the wait would not return.
  holder.CloseStdin();
  holder.Wait();
}

}  // namespace
}  // namespace verimo::cmd
