// A data folder that fills up or turns read-only under the program: it
// never crashes, says what went wrong, keeps what it had, and once space
// returns every seal it took ends final.
//
// The folder is a small tmpfs, so the test needs to be allowed to mount
// (root, as in CI); elsewhere it is skipped.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "faults/fault_server.h"
#include "store/store.h"
#include "testutil/db.h"

namespace verimo {
namespace {

namespace fs = std::filesystem;
using faults_testing::kBin;
using faults_testing::ServerProc;
using testutil::Proc;
using testutil::RunProc;
using testutil::TempDir;

using faults_testing::kDrain;
using faults_testing::kProgram;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Fills the file system of `p` up to the last byte.
void Fill(const fs::path& p) {
  std::ofstream f(p, std::ios::binary);
  const std::string block(4096, 'x');
  while (f.write(block.data(), block.size())) {
  }
  f.close();
  std::ofstream tail(p.string() + ".tail", std::ios::binary);
  while (tail.put('x')) {
  }
}

// Each proof's status by hash, from the database.
std::map<std::string, std::string> IndexStatus(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& row : testutil::DbColumn(data / "verimo.db", "SELECT hash || ' ' || status FROM proofs")) {
    auto sp = row.find(' ');
    out[row.substr(0, sp)] = sp == std::string::npos ? "" : row.substr(sp + 1);
  }
  return out;
}

// The JSON files parse and the database is whole.
void ExpectJsonFilesParse(const fs::path& data) {
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_regular_file() && e.path().extension() == ".json") {
      EXPECT_FALSE(nlohmann::json::parse(ReadAll(e.path()), nullptr, false).is_discarded()) << e.path();
    }
  }
  EXPECT_EQ(testutil::DbText(data / "verimo.db", "PRAGMA integrity_check"), "ok");
}

struct Mount {
  std::string path;
  bool ok = false;
  explicit Mount(const std::string& p) : path(p) {
    fs::create_directories(p);
    ok = ::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  bool Remount(bool read_only) {
    return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | (read_only ? MS_RDONLY : 0), "size=1m,mode=0700") == 0;
  }
  ~Mount() {
    if (ok) ::umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(FullDataFolder, NoCrashNothingLostOnceSpaceReturns) {
  TempDir t;
  Mount mnt(t / "mnt");
  if (!mnt.ok) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const fs::path data = fs::path(mnt.path) / "data";
  std::map<std::string, std::string> env = {
      {"HOME", t.path()},    {"XDG_DATA_HOME", t / "xdg-data"}, {"XDG_CONFIG_HOME", t / "xdg-config"},
      {"VERIMO_HOME", data}, {"VERIMO_NO_BROWSER", "1"},        {"VERIMO_INSTANCE", "full-" + fs::path(t.path()).filename().string()},
      {"VERIMO_LANG", "en"},
  };
  ServerProc srv(t / "seals.db");
  ASSERT_FALSE(srv.url.empty());
  auto set_server = [&](const std::string& url) {
    ::setenv("XDG_DATA_HOME", (t / "xdg-data").c_str(), 1);
    auto st = store::Store::Open(data);
    ASSERT_TRUE(st) << st.error().text();
    (*st)->UpdateSettings([&](store::Settings& s) { s.Server = url; });
    (*st)->Close();
  };
  set_server(srv.url);
  // Two proofs made while there is space.
  Write(t / "in/a/one.txt", "one");
  Write(t / "in/a/two.txt", "two");
  auto r = RunProc({kProgram, "seal", "--cli", "--each", "--wait", "1m", t / "in/a"}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto before = IndexStatus(data);
  ASSERT_EQ(before.size(), 2u);
  for (const auto& [h, s] : before) EXPECT_EQ(s, "anchored") << h;

  Write(t / "in/b/three.txt", "three");
  Write(t / "in/b/four.txt", "four");
  const fs::path filler = fs::path(mnt.path) / "filler";
  // While the folder is full the server is out of reach, so that a console
  // run gives up on sending after seconds instead of minutes.
  set_server("http://127.0.0.1:1");
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    Fill(filler);
    if (read_only) {
      ASSERT_TRUE(mnt.Remount(true)) << std::strerror(errno);
    }
    r = RunProc({kProgram, "seal", "--cli", "--each", t / "in/b"}, env);
    // No crash, no success reported for seals that were never kept, and the
    // system's own reason on the screen.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(read_only ? "Read-only file system" : "No space left on device"), std::string::npos)
        << r.out << r.err;
    if (read_only) {
      ASSERT_TRUE(mnt.Remount(false)) << std::strerror(errno);
    }
    fs::remove(filler);
    fs::remove(filler.string() + ".tail");
    // Read once there is room again: a reader of the database needs a few
    // bytes of shared memory beside it.
    ExpectJsonFilesParse(data);
    auto now = IndexStatus(data);
    for (const auto& [h, s] : before) EXPECT_EQ(now[h], s) << "lost or changed " << h;
  }

  // Space is back: sealing works, and whatever the full folder took in is
  // finished too.
  set_server(srv.url);
  r = RunProc({kProgram, "seal", "--cli", "--each", "--wait", "1m", t / "in/b"}, env);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  Proc d({kDrain, data, srv.url}, env);
  std::string end = d.ReadLine(std::chrono::seconds(120));
  if (end != "final") d.Kill();
  ASSERT_EQ(end, "final") << d.Wait().err;
  d.Wait();
  auto after = IndexStatus(data);
  EXPECT_EQ(after.size(), 4u);
  for (const auto& [h, s] : after) EXPECT_EQ(s, "anchored") << h;
  ExpectJsonFilesParse(data);
}

}  // namespace
}  // namespace verimo
