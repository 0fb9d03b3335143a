// Which starts may show a dialog: with a display and a dialog program at
// hand, only a start with neither a terminal nor redirected output (the file
// manager's action, the desktop's menu) gets one. Every other start writes
// its line and ends at once, whatever a dialog would have waited for.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/subprocess.h"

namespace verimo::cmd {
namespace {

using testutil::ProcResult;
using testutil::RunProc;
using testutil::TempDir;

const std::string kVerimo = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// As a file manager starts a program: standard input from /dev/null and
// both outputs on a socket (the session's log), no terminal anywhere.
ProcResult RunLikeFileManager(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal either
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(sv[1], 1);
    ::dup2(sv[1], 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  ProcResult r;
  char buf[4096];
  for (;;) {
    pollfd p{sv[0], POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    ssize_t n = ::read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, static_cast<size_t>(n));
  }
  ::close(sv[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

enum Start { kTerminal, kPipe, kFileManager };

const char* Name(Start s) {
  return s == kTerminal ? " from a terminal" : s == kPipe ? " into a pipe" : " from the file manager";
}

// Runs `argv` as started that way; from a terminal, `typed` is what the
// person types. Standard output and error both end up in `err`.
ProcResult RunFrom(Start start, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& typed = "") {
  if (start == kFileManager) return RunLikeFileManager(argv, env);
  if (start == kPipe) {
    auto r = RunProc(argv, env);
    r.err = r.out + r.err;
    return r;
  }
  std::string line;
  for (const auto& a : argv) line += "'" + a + "' ";
  auto r = RunProc({"/bin/sh", "-c", "printf \"$1\" | /usr/bin/script -qec \"$0\" /dev/null", line, typed}, env);
  r.err = r.out + r.err;
  return r;
}

TEST(Dialogs, OnlyAStartWithoutConsoleOrTerminalShowsOne) {
  ASSERT_EQ(::access("/usr/bin/script", X_OK), 0) << "needs script(1) from util-linux";
  TempDir t;
  const std::string calls = t / "dialog-calls";
  // The stand-in dialog program records each call; a question is answered No.
  std::filesystem::create_directories(t / "bin");
  {
    std::ofstream z(t / "bin/zenity");
    z << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls << "'\ncase \"$1\" in --question) exit 1;; esac\nexit 0\n";
  }
  std::filesystem::permissions(t / "bin/zenity", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"HOME", t.path()},
      {"VERIMO_HOME", t / "data"},
      {"XDG_DATA_HOME", t / "xdg-data"},
      {"XDG_CONFIG_HOME", t / "config"},
      {"VERIMO_INSTANCE", "dialogs-" + std::filesystem::path(t.path()).filename().string()},
      {"VERIMO_NO_BROWSER", "1"},
      {"VERIMO_LANG", "en"},
      {"DISPLAY", ":99"},
      {"PATH", t / "bin" + ":/usr/bin:/bin"}};
  const std::string missing = t / "gone/missing.pdf";
  struct Command {
    const char* what;
    std::vector<std::string> args;
    int code, cli_code;
    std::string line;      // the line on standard error without --cli
    std::string cli_line;  // and with it
  } commands[] = {
      {"missing path", {"verify", missing}, 1, 1, "no such file or folder", "no such file or folder"},
      {"mistyped command", {"verfy", "x.txt"}, 2, 2, "verfy", "verfy"},
      {"uninstall", {"uninstall"}, 0, 2, "Remove Verimo", "--cli works with seal and verify"},
  };
  for (const auto& c : commands) {
    for (bool cli : {false, true}) {
      for (Start start : {kTerminal, kPipe, kFileManager}) {
        std::vector<std::string> argv{kVerimo};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (cli) argv.push_back("--cli");
        std::string how = std::string(c.what) + (cli ? " --cli" : "") + Name(start);
        std::filesystem::remove(calls);
        // "n" is typed into the terminal when something asks.
        ProcResult r = RunFrom(start, argv, env, c.args[0] == "uninstall" && !cli ? "n\\n" : "");
        EXPECT_EQ(r.code, cli ? c.cli_code : c.code) << how << "\n" << r.err;
        const bool dialog = start == kFileManager && !cli;
        const std::string called = Slurp(calls);
        EXPECT_EQ(!called.empty(), dialog) << how << ": " << called;
        if (!dialog) EXPECT_NE(r.err.find(cli ? c.cli_line : c.line), std::string::npos) << how << "\n" << r.err;
      }
    }
  }
  // Nothing was removed on the way: every question was answered No.
  EXPECT_TRUE(std::filesystem::exists(t / "data"));
}

}  // namespace
}  // namespace verimo::cmd

namespace verimo::cmd {
namespace {

// A command handed to the running instance is recorded as the person's own
// ("cli") when it was typed in a terminal or run by a script, and as the
// file manager's ("context") only from there.
TEST(Sources, AHandedOverCommandRecordsWhereItCameFrom) {
  ASSERT_EQ(::access("/usr/bin/script", X_OK), 0) << "needs script(1) from util-linux";
  TempDir t;
  std::map<std::string, std::string> env = {
      {"HOME", t.path()},
      {"VERIMO_HOME", t / "data"},
      {"XDG_DATA_HOME", t / "xdg-data"},
      {"XDG_CONFIG_HOME", t / "config"},
      {"VERIMO_INSTANCE", "sources-" + std::filesystem::path(t.path()).filename().string()},
      {"VERIMO_NO_BROWSER", "1"},
      {"PATH", "/usr/bin:/bin"}};
  std::filesystem::create_directories(t / "data");
  std::ofstream(t / "data/settings.json") << "{\n  \"server\": \"http://127.0.0.1:1\"\n}";
  auto window_env = env;
  window_env["VERIMO_PRINT_URL"] = "1";
  testutil::Proc instance({kVerimo}, window_env);
  ASSERT_EQ(instance.ReadLine().rfind("http://127.0.0.1:", 0), 0u);
  struct Case {
    Start start;
    const char* source;
  } cases[] = {{kTerminal, "cli"}, {kPipe, "cli"}, {kFileManager, "context"}};
  int n = 0;
  for (const auto& c : cases) {
    for (const char* cmd : {"seal", "verify"}) {
      const std::string file = t / ("f" + std::to_string(n++) + ".txt");
      std::ofstream(file) << file;
      auto r = RunFrom(c.start, {kVerimo, cmd, file}, env);
      ASSERT_EQ(r.code, 0) << cmd << Name(c.start) << "\n" << r.err;
      // The instance logs each job as it starts it; a seal from the file
      // manager's menu waits a moment for the menu's other files.
      const std::string want = std::string(cmd) + " 1 files";
      std::string line;
      for (int i = 0; i < 200 && line.empty(); ++i) {
        std::istringstream log(Slurp(t / "data/verimo.log"));
        for (std::string l; std::getline(log, l);)
          if (l.find(want) != std::string::npos && l.find("source") != std::string::npos) line = l;
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(line.ends_with(std::string("source ") + c.source)) << cmd << Name(c.start) << ": " << line;
      // The next case looks for a line of its own.
      std::filesystem::resize_file(t / "data/verimo.log", 0);
    }
  }
  instance.Kill(SIGTERM);
  instance.Wait();
}

}  // namespace
}  // namespace verimo::cmd
