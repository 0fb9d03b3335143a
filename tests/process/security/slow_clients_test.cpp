// Clients that send a request head one byte at a time: each is cut off when
// its whole head has taken 15 s, however often a byte arrives, and while
// two thousand of them hang on, the owner's own requests are answered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "testutil/timing.h"

namespace verimo::security {
namespace {

constexpr int kTricklers = 2000;
// Under a sanitizer the connections still run through the server for its
// checks, but the real-time bounds are not checked.
constexpr bool kTimed = testutil::kRealTimeBounds;

TEST(SlowClients, TricklingHeadsAreCutAndPingStillAnswers) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < kTricklers + 500) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, kTricklers + 500);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  if (r.rlim_cur < kTricklers + 500) GTEST_SKIP() << "cannot open enough descriptors";

  TempDir t;
  PointAt(t, "http://127.0.0.1:9");
  Instance inst(t);
  ASSERT_GT(inst.port, 0) << inst.url;
  const std::string token = nlohmann::json::parse(ReadFile(t / "data/instance.json"))["token"];
  const std::string ping = "GET /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inst.port) +
                           "\r\nX-VRM-Token: " + token + "\r\nConnection: close\r\n\r\n";

  using Clock = std::chrono::steady_clock;
  struct Trickler {
    int fd;
    Clock::time_point opened;
    std::optional<Clock::duration> lasted;
  };
  std::vector<Trickler> conns;
  conns.reserve(kTricklers);
  const std::string start = "GET /ipc/ping HTTP/1.1\r\nX";
  for (int i = 0; i < kTricklers; ++i) {
    int fd = Connect(inst.port);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    conns.push_back({fd, Clock::now(), std::nullopt});
  }

  auto asked = Clock::now();
  std::string reply = Exchange(inst.port, ping, 5s);
  if (kTimed) {
    EXPECT_LT(Clock::now() - asked, 1s);
  }
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;

  // A byte every 2 s to each: no single read waits long, only the whole
  // head is too slow.
  auto next_byte = Clock::now() + 2s;
  const auto give_up = Clock::now() + 25s;
  size_t open = conns.size();
  std::vector<pollfd> fds(conns.size());
  while (open > 0 && Clock::now() < give_up) {
    for (size_t i = 0; i < conns.size(); ++i) fds[i] = {conns[i].lasted ? -1 : conns[i].fd, POLLIN, 0};
    ::poll(fds.data(), fds.size(), 200);
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].lasted || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // an error reply; the close follows
      conns[i].lasted = Clock::now() - conns[i].opened;
      --open;
    }
    if (Clock::now() >= next_byte) {
      for (auto& c : conns)
        if (!c.lasted) ::send(c.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next_byte += 2s;
    }
  }
  int late = 0;
  for (auto& c : conns) {
    if (!c.lasted || *c.lasted > 16s) ++late;
    ::close(c.fd);
  }
  if (kTimed) {
    EXPECT_EQ(late, 0);
  }
}

}  // namespace
}  // namespace verimo::security
