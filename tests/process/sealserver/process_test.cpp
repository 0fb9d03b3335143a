// The verimo-sealserver executable as scripts, end-to-end tests and
// operators use it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/strings.h"
#include "core/bundle_check.h"
#include "core/device_key.h"
#include "base/base64.h"
#include "core/rfc3161.h"
#include "testutil/pg_cluster.h"
#include "testutil/seal_fixture.h"
#include "testutil/subprocess.h"
#include "testutil/tsa_http.h"

// Runs the real server binary as a child process and judges it from outside: by exit codes,
// printed output, HTTP replies, raw socket behaviour, file modes and database rows. A child's
// output comes through one pipe, so a test either reads it to the end itself or takes the first
// line, which carries the address, and leaves the rest to a background reader. Servers listen on
// port 0 and tests learn the actual port from that line, so runs don't collide. Logs are compared
// after the child has been reaped, when the background reader has seen the end of the pipe.
extern char** environ;

namespace verimo::sealserver {
namespace {

using namespace testing;
using std::chrono::milliseconds;

const std::string kExe = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver";
const std::string kDevTsa = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-dev-tsa";

// A child process started from an argument vector, with its standard output
// (and error) read through a pipe.
struct Child {
  // Above 0 while there is a child to reap. Wait and Kill set it back to -1, which keeps the
  // destructor from signalling a process number the system may have given to someone else.
  pid_t pid = -1;
  // The read end of the pipe. Line, All and the Drain thread all consume from it, so bytes taken
  // by one are gone for the others.
  int out = -1;

  explicit Child(const std::vector<std::string>& args, const std::string& exe = kExe) {
    // Close-on-exec, so that no other child started meanwhile (an
    // `openssl ts`, a psql, PostgreSQL itself) keeps the write end open and
    // the drain from ever seeing the end of the output.
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out >= 0) close(out);
  }
  std::string Line() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string All() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  int Wait() {
    if (drain_.joinable()) drain_.join();
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads the rest of the output in a thread of its own, so that a busy
  // server's log never fills the pipe.
  void Drain() {
    drain_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  std::string Drained() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // `dead` runs once the process is gone, before its output is read to the end.
  void Kill(int sig, const std::function<void()>& dead = {}) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    if (dead) dead();
    if (drain_.joinable()) drain_.join();
  }
 private:
  std::thread drain_;
  std::mutex mu_;
  std::string text_;
};

TEST(SealServerProcess, HelpNamesEveryFlagAndSaysAnchoringIsSimulated) {
  Child c({"--help"});
  std::string help = c.All();
  EXPECT_EQ(c.Wait(), 0);
  for (const char* flag : {"--listen", "--db", "--batch-interval", "--anchor-delay", "--network", "--ots-calendar",
                           "--ots-interval", "--bitcoin-rpc", "--bitcoin-rpc-auth", "--similar",
                           "--rate", "--public-url", "--well-known-url", "--tls-cert", "--tls-key",
                           "--max-connections", "--idle-timeout", "--tsa", "--tsa-ca", "--tsa-interval",
                           "--allow-devices", "--rate-per-address",
                           "/healthz", "/metrics", "--help"})
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  EXPECT_NE(help.find("simulated"), std::string::npos);
}

TEST(SealServerProcess, RefusesBadFlags) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "0.0.0.0:0"},
                                        {"--listen", "192.168.1.2:80"},
                                        {"--tls-cert", "/nonexistent.pem"},
                                        {"--max-connections", "1"},
                                        {"--idle-timeout", "0s"},
                                        {"--batch-interval", "soon"},
                                        {"--similar", "-1"},
                                        {"--well-known-url", "https://elsewhere.example/{domain}"},
                                        {"--allow-devices", "/nonexistent/devices.txt"},
                                        {"--rate-per-address", "many"},
                                        {"--tsa", "ftp://tsa.example/"},
                                        {"--tsa", "http://127.0.0.1:9/", "--tsa-ca", "/nonexistent.pem"},
                                        {"--unknown"}}) {
    Child c(args);
    std::string err = c.All();
    EXPECT_EQ(c.Wait(), 2) << args[0];
    EXPECT_FALSE(err.empty());
  }
}

// A simulated anchoring runs to its end, "test", whatever the network is
// called: never "anchored".
TEST(SealServerProcess, SealRunsToTheEndWithShortTimers) {
  for (const char* network : {"casper", "casper-test"}) {
    SCOPED_TRACE(network);
    auto dir = std::filesystem::temp_directory_path() / ("sealserver-proc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string url;
    auto key = core::NewKey().value();
    auto seal = FileSeal(key, std::string("end to end on ") + network);
    for (int run = 0; run < 2; ++run) {
      Child c({"--listen", "127.0.0.1:0", "--db", (dir / "s.db").string(), "--batch-interval", "200ms",
               "--anchor-delay", "300ms", "--network", network});
      std::string line = c.Line();
      ASSERT_TRUE(base::HasPrefix(line, "listening on http://127.0.0.1:")) << line;
      url = line.substr(std::string("listening on ").size());
      api::Client client(url);
      auto ctx = api::Context::WithTimeout(milliseconds(20000));
      if (run == 0) {
        auto res = client.SubmitBatch(ctx, {seal}, key.JWK());
        ASSERT_TRUE(res) << res.error().message;
        ASSERT_TRUE((*res)[0].Bundle) << (*res)[0].Err->message;
        EXPECT_EQ((*res)[0].Bundle->Status, "sealed");
        // The ticker closes the batch and anchors it; poll until then.
        std::string status;
        while (!ctx.Expired() && (status == "" || status == "sealed" || status == "submitted")) {
          auto b = client.Proof(ctx, seal.Hash);
          ASSERT_TRUE(b && *b);
          status = (**b).Status;
          if (status == "sealed" || status == "submitted") std::this_thread::sleep_for(milliseconds(50));
        }
        ASSERT_EQ(status, "test");
      }
      // The second run reads the same file: the seal is still there, final.
      auto b = client.Proof(ctx, seal.Hash);
      ASSERT_TRUE(b && *b);
      EXPECT_EQ((**b).Status, "test");
      EXPECT_EQ((**b).Network, network);
      auto check = core::CheckBundle(wire::FieldsOf(**b));
      EXPECT_TRUE(check.MessageOK && check.SignatureOK && check.DeviceOK && check.LeafOK && check.RootOK);
      EXPECT_FALSE(check.Anchored);
      kill(c.pid, SIGTERM);
      EXPECT_EQ(c.Wait(), 0);
    }
    std::filesystem::remove_all(dir);
  }
}

// ---------------------------------------------------------------------------
// Connections, bodies and the database file

#ifdef VERIMO_SANITIZED
constexpr bool kTimeBounds = false;
#else
constexpr bool kTimeBounds = true;
#endif

// Owns a running server; dropping it kills the process. The Child sits on the heap because its
// Drain thread holds a pointer to it, which must stay valid when this struct is moved. A port of 0
// means the server did not announce itself.
struct Started {
  std::unique_ptr<Child> c;
  std::string url;
  int port = 0;
};

// Puts the listen address before the caller's flags and waits for the announcement, so a returned
// port can be connected to at once. Line has to come before Drain, since both read the same pipe.
Started StartServer(std::vector<std::string> args) {
  args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  Started s;
  s.c = std::make_unique<Child>(args);
  std::string line = s.c->Line();
  EXPECT_TRUE(base::HasPrefix(line, "listening on http")) << line;
  if (!base::HasPrefix(line, "listening on ")) return s;
  s.url = line.substr(std::string("listening on ").size());
  s.port = std::atoi(s.url.substr(s.url.rfind(':') + 1).c_str());
  s.c->Drain();
  return s;
}

// A bare connection that sends nothing by itself, for tests an HTTP client would get in the way
// of. Returns -1 on failure; otherwise the caller closes the descriptor.
int Connect(int port) {
  // Close-on-exec keeps a server started later from inheriting the socket and holding the
  // connection open after the test has closed it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Chunked encoding announces no total length, so the server can't refuse from the headers and has
// to count while it reads.
TEST(SealServerProcess, ChunkedBodyPastTheLimitIsRefusedLikeAnyOther) {
  auto s = StartServer({"--db", ":memory:"});
  ASSERT_GT(s.port, 0);
  int fd = Connect(s.port);
  ASSERT_GE(fd, 0);
  const std::string head = base::Sprintf(
      "POST /api/verify HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      s.port);
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // 96 MiB in chunks of 64 KiB, more than the 64 MiB any body may have; the
  // server stops reading early, so sending may fail half-way.
  const std::string chunk = "10000\r\n" + std::string(65536, ' ') + "\r\n";
  // 96 times 16 is 1,536 chunks of 64 KiB, which makes 96 MiB. The chunk size line is hexadecimal:
  // 10000 is 65,536. A failed send ends the loop without failing the test, because the reply is
  // what counts.
  for (int i = 0; i < 96 * 16; ++i)
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_TRUE(base::HasPrefix(answer, "HTTP/1.1 413 ")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("request body too large"), std::string::npos);
  // The server goes on serving.
  api::Client client(s.url);
  auto ctx = api::Context::WithTimeout(milliseconds(20000));
  // A well-formed hash that was never submitted. Only the outer result is checked: the request
  // must succeed, whether or not a bundle comes back.
  auto b = client.Proof(ctx, std::string(64, 'a'));
  EXPECT_TRUE(b) << b.error().message;
}

TEST(SealServerProcess, IdleConnectionsAreClosedAndCannotLockOthersOut) {
  auto s = StartServer({"--db", ":memory:", "--max-connections", "8", "--idle-timeout", "3s"});
  ASSERT_GT(s.port, 0);
  // Four times as many idle connections as places.
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) {
    int fd = Connect(s.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // A new client still gets its seal in at once, long before any idle
  // connection's time is up.
  auto key = core::NewKey().value();
  api::Client client(s.url);
  auto ctx = api::Context::WithTimeout(milliseconds(20000));
  // Timing starts once all 32 idle connections are in place, so it measures the new client alone.
  auto start = std::chrono::steady_clock::now();
  auto res = client.SubmitBatch(ctx, {FileSeal(key, "gets through")}, key.JWK());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_TRUE((*res)[0].Bundle);
  if (kTimeBounds) {
    // Half of the 3 s idle time: a client that had to wait for an idle connection to expire would
    // miss this.
    EXPECT_LT(took, milliseconds(1500));
  }
  // Every idle connection is closed by the server: made room for others,
  // or at the end of its idle time.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    // The end of a connection also counts as readable, so poll wakes on it. The recv that follows
    // returns 0 for an orderly close; data would give 1 and a reset -1.
    EXPECT_EQ(poll(&p, 1, 8000), 1);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
  // A connection that says nothing is closed after the idle time.
  int fd = Connect(s.port);
  ASSERT_GE(fd, 0);
  start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 8000), 1);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  took = std::chrono::steady_clock::now() - start;
  close(fd);
  if (kTimeBounds) {
    // The bounds leave room around the 3 s setting, since the clock starts just after the
    // connection is made and the server may notice the expiry late.
    EXPECT_GE(took, milliseconds(2500));
    EXPECT_LT(took, milliseconds(6000));
  }
}

TEST(SealServerProcess, DatabaseFileIsOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("sealserver-mode-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The server inherits this mask. With 022 a file created in the usual way would be readable by
  // everyone, so 0600 below has to be the server's own doing and not a strict mask of whoever runs
  // the tests.
  const mode_t old = umask(022);
  {
    auto s = StartServer({"--db", (dir / "seals.db").string()});
    ASSERT_GT(s.port, 0);
    api::Client client(s.url);
    auto key = core::NewKey().value();
    auto ctx = api::Context::WithTimeout(milliseconds(20000));
    // A write before the modes are read makes sure that SQLite's write-ahead log exists beside the
    // database. The server is still running at that point; SQLite normally removes the log on a
    // clean close.
    ASSERT_TRUE(client.SubmitBatch(ctx, {FileSeal(key, "private")}, key.JWK()));
    for (const char* name : {"seals.db", "seals.db-wal"}) {
      struct stat st{};
      ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
      // The mask drops the file type bits, which st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  umask(old);
  std::filesystem::remove_all(dir);
}

TEST(SealServerProcess, HealthMetricsAndLogLines) {
  auto s = StartServer({"--db", ":memory:", "--batch-interval", "100ms", "--anchor-delay", "0s"});
  ASSERT_GT(s.port, 0);
  auto key = core::NewKey().value();
  api::Client client(s.url);
  auto ctx = api::Context::WithTimeout(milliseconds(20000));
  auto good = FileSeal(key, "counted");
  auto bad = FileSeal(key, "badly signed");
  // A real signature, but over another message, so the item is well formed and fails for its
  // signature alone.
  bad.Signature = good.Signature;
  // One request covers three counters: the first item is accepted, the second refused and the
  // third is a duplicate of the first. Only the whole call is checked afterwards, since the items
  // end differently.
  auto res = client.SubmitBatch(ctx, {good, bad, good}, key.JWK());
  ASSERT_TRUE(res);
  httplib::Client http("127.0.0.1", s.port);
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Batched and anchored by the ticker.
  std::string status;
  // This server runs without "--network casper", and the final status waited for is "test" instead
  // of "anchored". The metrics must be read after this loop, or the batch counters might still be
  // 0.
  while (!ctx.Expired() && status != "test") {
    auto b = client.Proof(ctx, good.Hash);
    ASSERT_TRUE(b && *b);
    status = (**b).Status;
    if (status != "test") std::this_thread::sleep_for(milliseconds(20));
  }
  auto m = http.Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_TRUE(base::HasPrefix(m->get_header_value("Content-Type"), "text/plain; version=0.0.4"));
  // The newline after each value is part of the match, so a count of 10 or 12 can't pass for 1.
  for (const char* line : {"verimo_sealserver_seals_accepted_total 1\n", "verimo_sealserver_seals_duplicate_total 1\n",
                           "verimo_sealserver_seals_refused_total{code=\"bad_signature\"} 1\n",
                           "verimo_sealserver_batches_closed_total 1\n", "verimo_sealserver_batches_anchored_total 1\n",
                           "verimo_sealserver_database_up 1\n",
                           "verimo_sealserver_request_duration_seconds_count{route=\"/api/submit/batch\"} 1\n",
                           "verimo_sealserver_requests_total{route=\"/api/submit/batch\",status=\"200\"} 1\n"})
    EXPECT_NE(m->body.find(line), std::string::npos) << line << m->body;
  kill(s.c->pid, SIGTERM);
  // Wait joins the log reader, so even the last line, written while stopping, is in the text taken
  // next.
  EXPECT_EQ(s.c->Wait(), 0);
  const std::string log = s.c->Drained();
  for (const char* part : {"level=info msg=started ", "database=sqlite", "msg=request method=POST route=/api/submit/batch status=200 ",
                           "msg=\"batch closed\" batch=1", "msg=stopping signal=SIGTERM", "msg=stopped"})
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  // Every line is one record of key=value pairs with its time first.
  size_t lines = 0;
  // A last line without a newline is still checked: the position then jumps to the end of the text
  // and the loop stops.
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    EXPECT_TRUE(base::HasPrefix(std::string_view(log).substr(at), "time=")) << log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    ++lines;
  }
  // An empty log would pass the loop above without a single check.
  EXPECT_GE(lines, 6u);
}

// Waits until the server's log holds `text`; false after 20 seconds.
bool LogShows(Child& c, const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(10)))
    if (c.Drained().find(text) != std::string::npos) return true;
  return false;
}

TEST(SealServerProcess, AllowedDevicesAreReReadOnSighup) {
  testutil::TempDir dir;
  auto ann = core::NewKey().value(), bob = core::NewKey().value();
  const std::string ann_id = core::DeviceIDFromJWK(ann.JWK()).value(), bob_id = core::DeviceIDFromJWK(bob.JWK()).value();
  const std::string file = dir / "devices.txt";
  std::ofstream(file) << "# the team\n" << ann_id << "\n\n";
  auto s = StartServer({"--db", ":memory:", "--allow-devices", file});
  ASSERT_GT(s.port, 0);
  api::Client client(s.url);
  auto ctx = api::Context::WithTimeout(milliseconds(30000));
  auto submit = [&](const core::Key& key, const std::string& what) {
    auto res = client.SubmitBatch(ctx, {FileSeal(key, what)}, key.JWK());
    return res ? std::string("ok") : res.error().code;
  };
  EXPECT_EQ(submit(ann, "ann"), "ok");
  EXPECT_EQ(submit(bob, "bob"), "device_not_allowed");
  std::ofstream(file) << ann_id << "\n  " << bob_id << "  \n";
  kill(s.c->pid, SIGHUP);
  ASSERT_TRUE(LogShows(*s.c, "msg=\"allowed devices re-read\" count=2"));
  EXPECT_EQ(submit(bob, "bob, now a member"), "ok");
  // A broken file leaves the list as it was.
  std::ofstream(file) << "not a device\n";
  kill(s.c->pid, SIGHUP);
  ASSERT_TRUE(LogShows(*s.c, "msg=\"allowed devices not re-read\""));
  EXPECT_EQ(submit(bob, "bob still in"), "ok");
  EXPECT_EQ(submit(core::NewKey().value(), "stranger"), "device_not_allowed");
}

// ---------------------------------------------------------------------------
// Time-stamps

const testutil::TsaFixture& Fixture() {
  static testutil::TsaFixture f;
  return f;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// `openssl ts -verify` of a kept token for `root` against `caFile`.
std::string OpensslVerify(const wire::Timestamp& t, const std::string& root, const std::string& caFile,
                          const testutil::TempDir& dir) {
  std::string der;
  EXPECT_TRUE(base::Base64Decode(t.Token, der));
  const std::string path = dir / "token.der";
  std::ofstream(path, std::ios::binary) << der;
  auto r = testutil::RunProc({"/usr/bin/openssl", "ts", "-verify", "-digest", root, "-token_in", "-in", path, "-CAfile", caFile},
                             {});
  return r.out + r.err;
}

// The project's development authority and `openssl ts -reply` each stamp a
// batch; `openssl ts -verify` accepts both tokens for the batch root, each
// only with its own authority's root. A bad reply first is refused, logged
// and asked again.
TEST(SealServerProcess, BatchRootsAreTimeStampedByTheDevelopmentAuthorityAndOpensslTs) {
  testutil::TempDir dir;
  Child dev({"--dir", dir / "dev-tsa"}, kDevTsa);
  const std::string dev_line = dev.Line();
  ASSERT_TRUE(base::HasPrefix(dev_line, "listening on http://127.0.0.1:")) << dev_line;
  const std::string dev_url = dev_line.substr(std::string("listening on ").size());
  const std::string dev_ca = dir / "dev-tsa/ca.pem";
  testutil::TsaHttp ossl(Fixture());
  ossl.SetNext({testutil::TsaHttp::Answer::OtherNonce});
  std::ofstream(dir / "roots.pem") << ReadText(dev_ca) << ReadText(Fixture().RootPemPath());

  auto s = StartServer({"--db", ":memory:", "--batch-interval", "100ms", "--tsa", dev_url, "--tsa", ossl.URL(),
                        "--tsa-ca", dir / "roots.pem"});
  ASSERT_GT(s.port, 0);
  auto key = core::NewKey().value();
  auto seal = FileSeal(key, "time-stamped");
  api::Client client(s.url);
  auto ctx = api::Context::WithTimeout(milliseconds(30000));
  ASSERT_TRUE(client.SubmitBatch(ctx, {seal}, key.JWK()));
  wire::Bundle b;
  while (!ctx.Expired()) {
    auto got = client.Proof(ctx, seal.Hash);
    ASSERT_TRUE(got && *got);
    b = **got;
    if (b.Batch && b.Batch->Timestamps.size() == 2) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(b.Batch);
  ASSERT_EQ(b.Batch->Timestamps.size(), 2u);
  EXPECT_EQ(ossl.Requests(), 2);
  for (const auto& t : b.Batch->Timestamps) {
    EXPECT_EQ(t.Kind, "rfc3161");
    EXPECT_TRUE(t.Path.empty());
    const bool ours = t.URL == dev_url;
    EXPECT_TRUE(ours || t.URL == ossl.URL()) << t.URL;
    const std::string own = ours ? dev_ca : Fixture().RootPemPath();
    const std::string other = ours ? Fixture().RootPemPath() : dev_ca;
    EXPECT_NE(OpensslVerify(t, b.Root, own, dir).find("Verification: OK"), std::string::npos) << t.URL;
    EXPECT_EQ(OpensslVerify(t, b.Root, other, dir).find("Verification: OK"), std::string::npos) << t.URL;
    EXPECT_EQ(OpensslVerify(t, std::string(64, 'a'), own, dir).find("Verification: OK"), std::string::npos);
    auto info = core::rfc3161::InspectToken([&] {
      std::string der;
      base::Base64Decode(t.Token, der);
      return der;
    }());
    ASSERT_TRUE(info);
    if (ours) EXPECT_NE(info->Authority.find("Verimo development TSA on "), std::string::npos) << info->Authority;
  }

  httplib::Client http("127.0.0.1", s.port);
  auto m = http.Get("/metrics");
  ASSERT_TRUE(m);
  for (const std::string line :
       {"verimo_sealserver_stamps_granted_total{authority=\"" + dev_url + "\"} 1\n",
        "verimo_sealserver_stamps_granted_total{authority=\"" + ossl.URL() + "\"} 1\n",
        "verimo_sealserver_stamps_requested_total{authority=\"" + ossl.URL() + "\"} 2\n",
        "verimo_sealserver_stamps_refused_total{authority=\"" + ossl.URL() + "\",reason=\"nonce\"} 1\n"})
    EXPECT_NE(m->body.find(line), std::string::npos) << line << m->body;
  auto page = http.Get("/v/" + seal.Hash);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(" UTC by " + dev_url + "</td>"), std::string::npos) << page->body;
  kill(s.c->pid, SIGTERM);
  EXPECT_EQ(s.c->Wait(), 0);
  const std::string log = s.c->Drained();
  EXPECT_NE(log.find("msg=\"time-stamp refused\" url=" + ossl.URL() + " reason=\"tsa: nonce"), std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------
// Several processes on one PostgreSQL database

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Adds up the number after each occurrence of the prefix. Lines ending in "count=3" and "count=2"
// give 5, because atoll stops at the first character that isn't a digit.
int64_t Sum(const std::string& log, const std::string& prefix) {
  int64_t n = 0;
  for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos; at += prefix.size())
    n += std::atoll(log.c_str() + at + prefix.size());
  return n;
}

// The process among `pids` whose TCP socket has the loopback port `port`.
pid_t OwnerOfPort(int port, const std::vector<pid_t>& pids) {
  std::string inode;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  const std::string local = base::Sprintf("0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, loc, rem, st, queues, timer, retr, uid, timeout, ino;
    f >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> ino;
    if (loc == local && st == "01") inode = ino;  // established, not an earlier use of the port
  }
  if (inode.empty()) return -1;
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code ec2;
      if (std::filesystem::read_symlink(e.path(), ec2).string() == "socket:[" + inode + "]") return pid;
    }
  }
  return -1;
}

// Two server processes on one database, eight clients sending to both, and
// one process killed half-way, while an authority holds the stamp it asked
// for: its clients go on with the other. Every acknowledged seal ends in
// exactly one batch and anchored (simulated: in
// status "test"), no batch is anchored twice, every batch
// keeps one token (the one the killed process never stored is asked again
// by the survivor), and the clients' count is the server's. 1,000 seals per
// client here; VERIMO_SEALS_PER_CLIENT=5000 for the full run.
TEST(SealServerProcess, TwoProcessesOnePostgresOneKilledLoseNothing) {
  if (!PgCluster::Shared()) GTEST_SKIP() << PgCluster::Reason();
  const std::string db = PgCluster::Shared()->NewDatabase();
  ASSERT_FALSE(db.empty());
  testutil::TsaHttp tsa(Fixture());
  const std::vector<std::string> args = {"--db", db, "--batch-interval", "100ms", "--anchor-delay", "200ms",
                                         "--network", "casper", "--tsa", tsa.URL(), "--tsa-ca",
                                         Fixture().RootPemPath()};
  tsa.HoldNext();
  Started servers[2] = {StartServer(args), StartServer(args)};
  ASSERT_GT(servers[0].port, 0);
  ASSERT_GT(servers[1].port, 0);

  constexpr int kClients = 8, kPerRequest = 100;
  const int per_client = EnvInt("VERIMO_SEALS_PER_CLIENT", 1000);
  const int total = kClients * per_client;
  std::vector<core::Key> keys;
  std::vector<std::vector<wire::SubmitItem>> seals(kClients);
  for (int c = 0; c < kClients; ++c) {
    keys.push_back(core::NewKey().value());
    for (int i = 0; i < per_client; ++i)
      seals[c].push_back(FileSeal(keys[c], base::Sprintf("client %d seal %d", c, i)));
  }

  std::mutex mu;
  std::set<std::string> acked;
  std::atomic<int> acked_count{0}, switched{0};
  std::atomic<bool> killed{false}, given_up{false};
  std::atomic<int> victim{-1};
  std::vector<std::jthread> clients;
  // Should the test stop before the kill, the clients stop too, before they
  // are joined, and the authority lets the held request go: no path waits
  // for a kill that never comes.
  struct GiveUp {
    std::atomic<bool>& flag;
    testutil::TsaHttp& tsa;
    ~GiveUp() {
      flag = true;
      tsa.Release();
    }
  } give_up{given_up, tsa};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int on = c % 2;
      for (int i = 0; i < per_client; i += kPerRequest) {
        // The last two thirds only once a process has been killed.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
             i >= per_client / 3 && !killed && !given_up && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(milliseconds(1));
        std::vector<wire::SubmitItem> part(seals[c].begin() + i, seals[c].begin() + std::min(per_client, i + kPerRequest));
        for (int attempt = 0;; ++attempt) {
          if (given_up) return;
          ASSERT_LT(attempt, 50) << "client " << c << " gave up";
          api::Client client(servers[on].url);
          auto res = client.SubmitBatch(api::Context::WithTimeout(milliseconds(30000)), part, keys[c].JWK());
          if (!res) {
            // The server went away: the same seals go to the other one.
            if (killed && on == victim) {
              on = 1 - on;
              ++switched;
            }
            continue;
          }
          std::lock_guard lock(mu);
          for (size_t k = 0; k < res->size(); ++k) {
            ASSERT_TRUE((*res)[k].Bundle) << (*res)[k].Err->message;
            acked.insert((*res)[k].Bundle->Hash);
          }
          acked_count += static_cast<int>(res->size());
          break;
        }
      }
    });
  }
  // Once a third is in, the process that asked for the first stamp dies
  // without warning while the authority holds its token.
  const int asker_port = tsa.WaitHeld(milliseconds(60000));
  ASSERT_GT(asker_port, 0) << "no time-stamp was asked for within a minute";
  const pid_t asker = OwnerOfPort(asker_port, {servers[0].c->pid, servers[1].c->pid});
  ASSERT_GT(asker, 0) << "no server holds the connection from port " << asker_port
                      << " (did it give up waiting for the stamp?)";
  const int dead = asker == servers[0].c->pid ? 0 : 1, alive = 1 - dead;
  const std::string held = tsa.HeldImprint();
  victim = dead;
  killed = true;
  // The reply goes out once the asker is reaped, whatever its output does.
  servers[dead].c->Kill(SIGKILL, [&] { tsa.Release(); });
  clients.clear();
  EXPECT_EQ(acked.size(), static_cast<size_t>(total));
  EXPECT_GT(switched, 0);

  // Wait until the survivor has batched and anchored everything.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto count = [&](const std::string& sql) {
    auto rows = PgCluster::Query(db, sql);
    return rows.empty() ? int64_t{-1} : std::atoll(rows[0].c_str());
  };
  const std::string unstamped =
      "SELECT COUNT(*) FROM batches b WHERE NOT EXISTS (SELECT 1 FROM timestamps t WHERE t.batch_id = b.id)";
  while (std::chrono::steady_clock::now() < deadline &&
         (count("SELECT COUNT(*) FROM seals WHERE batch_id = 0") != 0 ||
          count("SELECT COUNT(*) FROM batches WHERE anchored_at = 0") != 0 || count(unstamped) != 0))
    std::this_thread::sleep_for(milliseconds(50));

  // The clients' seals are the database's, each in one batch whose tree
  // holds exactly its members, every batch anchored with a transaction of
  // its own.
  auto stored = PgCluster::Query(db, "SELECT hash FROM seals");
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), acked);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seals WHERE batch_id = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches b WHERE leaf_count != "
                  "(SELECT COUNT(*) FROM seals s WHERE s.batch_id = b.id)"),
            0);
  EXPECT_EQ(count("SELECT COALESCE(SUM(leaf_count), 0) FROM batches"), total);
  const int64_t batches = count("SELECT COUNT(*) FROM batches");
  EXPECT_GT(batches, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches WHERE anchored_at = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT tx_hash) FROM batches"), batches);

  // One whole token per batch, for its own root; the held stamp's batch got
  // its token from a later request.
  EXPECT_EQ(count(unstamped), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM timestamps"), batches);
  EXPECT_EQ(count("SELECT COUNT(*) FROM timestamps WHERE kind != 'rfc3161' OR url != '" + tsa.URL() +
                  "' OR token = '' OR gen_time = 0 OR path != ''"),
            0);
  const auto imprints = tsa.Imprints();
  EXPECT_GE(std::count(imprints.begin(), imprints.end(), held), 2) << held;
  auto trust = core::rfc3161::TrustStore::FromPemFile(Fixture().RootPemPath()).value();
  const auto kept = PgCluster::Query(db, "SELECT b.root || ' ' || t.token FROM batches b JOIN timestamps t ON t.batch_id = b.id");
  ASSERT_EQ(static_cast<int64_t>(kept.size()), batches);
  for (const auto& row : kept) {
    std::string raw, der;
    ASSERT_TRUE(base::HexDecode(row.substr(0, 64), raw));
    ASSERT_TRUE(base::Base64Decode(row.substr(65), der));
    core::Digest d{};
    std::copy(raw.begin(), raw.end(), d.begin());
    auto info = core::rfc3161::VerifyToken(der, d, trust);
    EXPECT_TRUE(info) << info.error().message;
  }

  // The survivor answers for every seal, and its count is the clients'.
  api::Client survivor(servers[alive].url);
  auto ctx = api::Context::WithTimeout(milliseconds(30000));
  std::vector<std::string> all(acked.begin(), acked.end());
  std::mt19937 rng(7);
  std::shuffle(all.begin(), all.end(), rng);
  for (size_t i = 0; i < 25 && i < all.size(); ++i) {
    auto b = survivor.Proof(ctx, all[i]);
    ASSERT_TRUE(b && *b) << all[i];
    auto check = core::CheckBundle(wire::FieldsOf(**b));
    EXPECT_TRUE(check.RootOK) << all[i];
    EXPECT_EQ((**b).Status, "test") << all[i];
  }
  httplib::Client http("127.0.0.1", servers[alive].port);
  auto stats = http.Get("/api/stats");
  ASSERT_TRUE(stats);
  auto j = nlohmann::json::parse(stats->body);
  EXPECT_EQ(j["seals"], total);
  EXPECT_EQ(j["anchored"], batches);

  // Each batch was closed once and anchored once, by one process or the
  // other (the killed one's log ends where it died).
  kill(servers[alive].c->pid, SIGTERM);
  EXPECT_EQ(servers[alive].c->Wait(), 0);
  const std::string logs = servers[0].c->Drained() + servers[1].c->Drained();
  EXPECT_EQ(Sum(logs, "msg=\"batches anchored\" count="), batches);
}

}  // namespace
}  // namespace verimo::sealserver
