// A proof file or request body of nothing but opening brackets: refused at
// once and in bounded memory by the console, a running instance and the
// development seal server.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "testutil/timing.h"

namespace verimo::security {
namespace {

// Just under 64 MiB: larger proof-file candidates are not read at all.
constexpr size_t kNestedBytes = (size_t{64} << 20) - 1;
constexpr long kMemoryLimitKb = 200 * 1000;
// Sanitizers add shadow memory, keep freed blocks in quarantine and slow
// every access: only the outcome is checked there.
constexpr bool kMeasured = testutil::kRealTimeBounds;

void WriteNested(const std::string& path) {
  std::string block(1 << 20, '[');
  std::ofstream f(path, std::ios::binary);
  for (size_t left = kNestedBytes; left > 0;) {
    size_t n = std::min(left, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

TEST(NestedInput, ConsoleVerificationStaysSmallAndFast) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  WriteNested(t / "big.verimo");
  auto m = RunMeasured({kVerimo, "verify", "--cli", t / "big.verimo"}, Env(t));
  std::printf("console: %ld kB peak, %lld ms\n", m.max_rss_kb, static_cast<long long>(m.elapsed.count()));
  // The verdict of any broken proof file.
  EXPECT_EQ(m.code, 3) << m.out << m.err;
  EXPECT_EQ(m.out.substr(0, 18), "big.verimo: error ") << m.out;
  if (!kMeasured) return;
  EXPECT_LT(m.max_rss_kb, kMemoryLimitKb);
  EXPECT_LT(m.elapsed, 2s);
}

TEST(NestedInput, RunningInstanceStaysSmallAndGivesItsMemoryBack) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  WriteNested(t / "big.verimo");
  Instance inst(t);
  ASSERT_GT(inst.port, 0) << inst.url;
  const long before = StatusKb(inst.p.pid(), "VmRSS");
  auto m = RunMeasured({kVerimo, "verify", "--cli", t / "big.verimo"}, Env(t));
  EXPECT_EQ(m.code, 3) << m.out << m.err;
  EXPECT_EQ(m.out.substr(0, 18), "big.verimo: error ") << m.out;
  std::printf("instance: %ld kB before, %ld kB peak, %ld kB after; console %lld ms\n", before,
              StatusKb(inst.p.pid(), "VmHWM"), StatusKb(inst.p.pid(), "VmRSS"),
              static_cast<long long>(m.elapsed.count()));
  if (!kMeasured) return;
  EXPECT_LT(m.elapsed, 2s);
  EXPECT_LT(StatusKb(inst.p.pid(), "VmHWM"), kMemoryLimitKb);
  // The file's bytes were the only large thing held, and they go once the
  // job's thread lets go of them, which may be just after the answer.
  long after = StatusKb(inst.p.pid(), "VmRSS");
  for (int i = 0; i < 100 && after >= before + 32 * 1000; ++i) {
    std::this_thread::sleep_for(50ms);
    after = StatusKb(inst.p.pid(), "VmRSS");
  }
  EXPECT_LT(after, before + 32 * 1000);
}

TEST(NestedInput, SealServerRefusesANestedSubmission) {
  SealServer seal;
  ASSERT_GT(seal.port, 0);
  std::string body(kNestedBytes, '[');
  std::string req = "POST /api/submit/batch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(seal.port) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  body.clear();
  body.shrink_to_fit();
  auto start = std::chrono::steady_clock::now();
  std::string reply = Exchange(seal.port, req, 10s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("seal server: %ld kB peak, %lld ms\n", StatusKb(seal.p.pid(), "VmHWM"),
              static_cast<long long>(took.count()));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply.substr(0, 200);
  EXPECT_NE(reply.find("nesting depth"), std::string::npos) << reply.substr(0, 400);
  if (!kMeasured) return;
  EXPECT_LT(took, 2s);
  EXPECT_LT(StatusKb(seal.p.pid(), "VmHWM"), kMemoryLimitKb);
}

}  // namespace
}  // namespace verimo::security
