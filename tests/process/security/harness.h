// Shared pieces of the security process tests: a fresh home for the real
// program, a development seal server, a window-mode instance, raw loopback
// connections and the memory figures of a process.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testutil/dev_calendar.h"
#include "testutil/subprocess.h"

namespace verimo::security {

using namespace std::chrono_literals;
using testutil::Proc;
using testutil::RunProc;
using testutil::TempDir;

inline const std::string kVerimo = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";
inline const std::string kSealServer = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver";
inline const std::string kPeerClient = std::string(VERIMO_BIN_DIR) + "/tests/process/security/peer_client";
inline const std::string kPeerListener = std::string(VERIMO_BIN_DIR) + "/tests/process/security/peer_listener";

// The account the tests switch to.
inline const std::vector<std::string> kAsStranger = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                     "--clear-groups", "--"};

inline bool CanSwitchUsers() { return ::geteuid() == 0 && std::filesystem::exists(kAsStranger[0]); }

inline std::map<std::string, std::string> Env(const TempDir& t) {
  return {{"HOME", t.path()},
          {"VERIMO_HOME", t / "data"},
          {"XDG_RUNTIME_DIR", t.path()},
          {"XDG_DATA_HOME", t / "xdg-data"},
          {"XDG_CONFIG_HOME", t / "xdg-config"},
          {"VERIMO_INSTANCE", "sec-" + std::filesystem::path(t.path()).filename().string()},
          {"VERIMO_NO_BROWSER", "1"},
          {"VERIMO_PRINT_URL", "1"}};
}

inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

inline void WriteFile(const std::string& p, const std::string& s) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << s;
}

inline void PointAt(const TempDir& t, const std::string& server) {
  WriteFile(t / "data/settings.json", "{\n  \"server\": \"" + server + "\"\n}");
}

struct SealServer {
  Proc p{{kSealServer, "--listen", "127.0.0.1:0", "--db", ":memory:"}, {}};
  std::string url;
  int port = 0;
  SealServer() {
    auto line = p.ReadLine(30s);
    auto at = line.find("http://");
    if (at == std::string::npos) return;
    url = line.substr(at);
    port = std::stoi(url.substr(url.rfind(':') + 1));
  }
};

// A development seal server that batches and anchors within a second or
// two, through the development calendar: its final status is "anchored".
// `extra` adds flags.
struct FastServer {
  testutil::DevCalendar cal;
  Proc p;
  std::string url;
  explicit FastServer(const std::vector<std::string>& extra = {}) : p(Args(cal, extra), {}) {
    auto line = p.ReadLine(30s);
    auto at = line.find("http://");
    if (at != std::string::npos) url = line.substr(at);
  }
  static std::vector<std::string> Args(const testutil::DevCalendar& cal, const std::vector<std::string>& extra) {
    auto a = cal.Anchoring({kSealServer, "--listen", "127.0.0.1:0", "--db", ":memory:", "--batch-interval", "300ms"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// A window-mode instance; it prints its page address first.
struct Instance {
  Proc p;
  std::string url;
  int port = 0;
  explicit Instance(const TempDir& t) : p({kVerimo}, Env(t)) {
    url = p.ReadLine(30s);
    auto colon = url.find(':', 7);
    if (colon != std::string::npos) port = std::stoi(url.substr(colon + 1));
  }
  ~Instance() {
    p.Kill(SIGTERM);
    p.Wait();
  }
};

// A socket bound to a loopback port the system picks, never listening; its
// port through `port`.
inline int BoundLoopbackSocket(int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A port nobody listens on right now.
inline int FreePort() {
  int port = 0;
  ::close(BoundLoopbackSocket(port));
  return port;
}

// A port that refuses every connection for as long as the test runs: bound
// but never listening, so that no other test's server can take it meanwhile
// (a port that was merely free a moment ago may answer as someone else).
inline int ClosedPort() {
  int port = 0;
  BoundLoopbackSocket(port);  // the socket stays open until the process ends
  return port;
}

inline int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// One request on a new connection; the whole reply ("" when none came).
inline std::string Exchange(int port, const std::string& request, std::chrono::milliseconds limit = 10s) {
  int s = Connect(port);
  if (s < 0) return "";
  (void)!::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return reply;
}

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when missing.
inline long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// A child run to its end with its resource use.
struct Measured {
  int code = -1;
  std::string out, err;
  long max_rss_kb = 0;
  std::chrono::milliseconds elapsed{};
};

inline Measured RunMeasured(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  auto start = std::chrono::steady_clock::now();
  Proc p(argv, env);
  // Proc reaps with waitpid; take the child here with wait4 first, so the
  // figures are this child's alone. Output is drained afterwards (it is
  // small: one line).
  int st = 0;
  rusage ru{};
  while (::wait4(p.pid(), &st, 0, &ru) < 0 && errno == EINTR) {
  }
  Measured m;
  m.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  m.max_rss_kb = ru.ru_maxrss;
  m.code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  auto rest = p.Wait();  // only drains the output now
  m.out = rest.out;
  m.err = rest.err;
  return m;
}

}  // namespace verimo::security
