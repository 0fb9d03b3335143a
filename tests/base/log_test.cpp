#include "base/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testutil/subprocess.h"

namespace verimo::base {
namespace {

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Log, RotatesOnlyAboveFiveMiB) {
  for (long long size : {kLogRotateBytes, kLogRotateBytes + 1}) {
    testutil::TempDir t;
    std::string log = t / "verimo.log";
    { std::ofstream(log) << std::string(static_cast<size_t>(size), 'x'); }
    auto logger = OpenLog(t.path());
    logger->Log("queue: sent batch of 3");
    struct stat st {};
    bool rotated = ::stat((log + ".old").c_str(), &st) == 0;
    EXPECT_EQ(rotated, size > kLogRotateBytes) << size;
    if (rotated) EXPECT_EQ(st.st_size, size);
    ::stat(log.c_str(), &st);
    if (rotated) EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, (rotated ? 0 : size) + 20 + 23) << size;
  }
}

TEST(Log, LineFormat) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LogLine(1700000000123, "ipc: seal 2 paths"), "2023/11/14 22:13:20 ipc: seal 2 paths\n");
  EXPECT_EQ(LogLine(0, "x\n"), "1970/01/01 00:00:00 x\n");
}

// A log that cannot be opened (no such folder; a file where the folder
// should be) gives a logger that drops its lines: the program runs on, and
// nothing is created or changed in the log's place.
TEST(Log, UnopenableLogDiscards) {
  testutil::TempDir t;
  const std::string file = t / "a-file";
  { std::ofstream(file) << "kept"; }
  const std::string missing = t / "missing/for/verimo";
  for (const std::string& dir : {missing, file}) {
    auto logger = OpenLog(dir);
    ASSERT_TRUE(logger) << dir;
    logger->Log("nothing happens");
    logger->Printf("%s %d", "still", 1);
  }
  struct stat st {};
  EXPECT_NE(::stat((t / "missing").c_str(), &st), 0);
  EXPECT_EQ(Read(file), "kept");
}

}  // namespace
}  // namespace verimo::base
