// The verimo-sealserver executable as scripts and end-to-end tests use it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "api/client.h"
#include "base/strings.h"
#include "core/bundle_check.h"
#include "seal_fixture.h"

// Starts the built executable as a child process and judges it from outside, by its output and
// exit code. Child's constructor spawns it with both output streams on one pipe. A test then reads
// what it needs with Line or All, calls Wait for the exit code, and leaves any cleanup to the
// destructor. Reading comes before waiting, since a child blocked on a full pipe would not exit.
extern char** environ;

namespace verimo::sealserver {
namespace {

using namespace testing;
using std::chrono::milliseconds;

const std::string kExe = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver";

// A child process started from an argument vector, with its standard output
// (and error) read through a pipe.
struct Child {
  // Above 0 while there is a child still to be reaped; Wait sets it back to -1.
  pid_t pid = -1;
  int out = -1;

  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both streams go to the same pipe, so a test sees error messages and normal output in the
    // order they were written.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kExe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, kExe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end: while it stays open, reads never reach end of file
    // and All would not return.
    close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    // Runs when a test leaves early, for instance through a failed ASSERT, so that no server
    // outlives it.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // Reads byte by byte so that nothing after the newline is taken from the pipe. The newline is
  // dropped; at end of file the text so far is returned.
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
    int status = 0;
    waitpid(pid, &status, 0);
    // The process id is reaped and may be reused, so the destructor must not signal it. A child
    // ended by a signal gives -1, which no expected exit code matches.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(SealServerProcess, HelpNamesEveryFlagAndSaysAnchoringIsSimulated) {
  Child c({"--help"});
  std::string help = c.All();
  EXPECT_EQ(c.Wait(), 0);
  for (const char* flag : {"--listen", "--db", "--batch-interval", "--anchor-delay", "--network", "--similar",
                           "--rate", "--public-url", "--well-known-url", "--help"})
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  EXPECT_NE(help.find("simulated"), std::string::npos);
}

TEST(SealServerProcess, RefusesBadFlags) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "0.0.0.0:0"},
                                        {"--listen", "192.168.1.2:80"},
                                        {"--batch-interval", "soon"},
                                        {"--similar", "-1"},
                                        {"--well-known-url", "https://elsewhere.example/{domain}"},
                                        {"--unknown"}}) {
    Child c(args);
    // Returns once the process has exited and so closed the pipe.
    std::string err = c.All();
    EXPECT_EQ(c.Wait(), 2) << args[0];
    EXPECT_FALSE(err.empty());
  }
}

TEST(SealServerProcess, SealRunsToTheEndWithShortTimers) {
  auto dir = std::filesystem::temp_directory_path() / ("sealserver-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string url;
  auto key = core::NewKey().value();
  auto seal = FileSeal(key, "end to end");
  for (int run = 0; run < 2; ++run) {
    // Port 0 lets the system choose, so the address is taken from the first output line. With
    // these timers a seal should be final in roughly half a second, far below the 20 s limit.
    Child c({"--listen", "127.0.0.1:0", "--db", (dir / "s.db").string(), "--batch-interval", "200ms",
             "--anchor-delay", "300ms", "--network", "casper"});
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
      while (!ctx.Expired() && status != "anchored") {
        auto b = client.Proof(ctx, seal.Hash);
        ASSERT_TRUE(b && *b);
        status = (**b).Status;
        if (status != "anchored") std::this_thread::sleep_for(milliseconds(50));
      }
      ASSERT_EQ(status, "anchored");
    }
    // The second run reads the same file: the seal is still there, final.
    auto b = client.Proof(ctx, seal.Hash);
    ASSERT_TRUE(b && *b);
    auto check = core::CheckBundle(api::FieldsOf(**b));
    EXPECT_TRUE(check.MessageOK && check.SignatureOK && check.DeviceOK && check.LeafOK && check.RootOK &&
                check.Anchored);
    // SIGTERM must lead to an orderly exit with code 0; death by the signal itself would make Wait
    // return -1.
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.Wait(), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace verimo::sealserver
