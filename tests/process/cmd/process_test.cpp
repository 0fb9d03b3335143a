// The real binary, run as a user would run it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "cmd/options.h"
#include "platform/instance_lock.h"
#include "testutil/subprocess.h"

namespace verimo::cmd {
namespace {

using testutil::RunProc;
using testutil::TempDir;

const std::string kVerimo = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";
const std::string kHolder = std::string(VERIMO_BIN_DIR) + "/tests/process/cmd/lock_holder";

// The lock folder is the same for every test of this uid, so each test's
// user names carry its folder's name.
std::string User(const TempDir& t, const std::string& name = "tester") {
  return name + "-" + std::filesystem::path(t.path()).filename().string();
}

std::map<std::string, std::string> Env(const TempDir& t, const std::string& name = "tester") {
  return {{"HOME", t.path()},        {"VERIMO_HOME", t / "data"},     {"XDG_DATA_HOME", t / "xdg-data"},
          {"VERIMO_INSTANCE", User(t, name)}, {"VERIMO_NO_BROWSER", "1"}};
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

TEST(Process, HelpAndVersionTouchNothing) {
  TempDir t;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, HelpText()},
      {{"help"}, HelpText()},
      {{"--version"}, "Verimo 3.0.0\n"},
      {{"VERSION"}, "Verimo 3.0.0\n"},
      {{"--help", "--version"}, HelpText()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kVerimo};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProc(argv, Env(t));
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(Exists(t / "data"));
}

TEST(Process, HelpNamesTheConfiguredServer) {
  TempDir t;
  std::filesystem::create_directories(t / "data");
  {
    std::ofstream(t / "data/settings.json") << R"({"server": "https://seal.team.example:8443"})";
  }
  auto r = RunProc({kVerimo, "--help"}, Env(t));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, HelpText("https://seal.team.example:8443"));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')).find("(https://seal.team.example:8443)") != std::string::npos, true)
      << r.out;
}

TEST(Process, MisuseEndsWithCodeTwo) {
  TempDir t;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"seal", "a.txt", "--label"}, "flag needs an argument: -label\n"},
      {{"seal", "--wait=abc", "a.txt"}, "invalid value \"abc\" for flag -wait: parse error\n"},
      {{"-h"}, "flag: help requested\n"},
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kVerimo};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProc(argv, Env(t));
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, HelpText());
  }
  EXPECT_FALSE(Exists(t / "data"));
}

// Random argument lists never crash the parser; the ones it rejects end the
// process with code 2, the message and the help text.
TEST(Process, NoArgumentListCrashes) {
  const std::vector<std::string> words = {
      "seal", "verify", "watch", "show", "quit", "help", "version", "install", "--each", "--package",
      "--label", "--prev", "--wait", "--cli", "--json", "--background", "--quiet", "--version", "--help",
      "--", "-", "-h", "-x", "--wait=1m", "--wait=-5s", "--wait=1.5.5s", "--each=false", "--each=2",
      "--label=", "a.txt", "b.verimo", "", "\xff\xfe", "---", "--=", "-each", "x y", "..", "/"};
  std::mt19937 rng(7);
  TempDir t;
  int rejected = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> args(rng() % 6);
    for (auto& a : args) a = words[rng() % words.size()];
    auto o = parse(args);
    if (o) continue;
    if (++rejected > 40) continue;  // a sample of them as real processes
    std::vector<std::string> argv{kVerimo};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProc(argv, Env(t));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, o.error().text() + "\n");
    EXPECT_EQ(r.out, HelpText());
  }
  EXPECT_GT(rejected, 40);
}

TEST(Process, DataFolderThatCannotBeCreatedIsFatal) {
  TempDir t;
  std::ofstream(t / "file") << "x";
  auto env = Env(t);
  env["VERIMO_HOME"] = t / "file/data";
  auto r = RunProc({kVerimo, "seal", "x"}, env);
  EXPECT_EQ(r.code, 1);
  // Once: without a display there is no message box to fall back on a
  // second copy of the line.
  EXPECT_EQ(r.err, "Verimo: mkdir " + t.path() + "/file/data: not a directory\n");
}

TEST(Process, DataFolderIsPrivate) {
  TempDir t;
  auto r = RunProc({kVerimo, "--cli", "seal", "x"}, Env(t));
  struct stat st {};
  ASSERT_EQ(::stat((t / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t / "data/verimo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without a display the uninstall command asks on the terminal and prints
// its closing message there once (no message-box fall-back adds a copy).
// `script` gives it the terminal a user would have.
TEST(Process, UninstallMessageOnceOnATerminal) {
  TempDir t;
  ASSERT_EQ(::access("/usr/bin/script", X_OK), 0) << "needs script(1) from util-linux";
  auto env = Env(t);
  env["VERIMO_LANG"] = "en";
  env["XDG_CONFIG_HOME"] = t / "config";
  // The answer "y" is typed into that terminal.
  auto r = RunProc({"/bin/sh", "-c", "printf 'y\\n' | /usr/bin/script -qec \"$0 uninstall\" /dev/null", kVerimo}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  size_t first = r.out.find("Verimo was removed.");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Verimo was removed.", first + 1), std::string::npos) << r.out;
}

TEST(InstanceLock, OnePerUserReleasedWhenTheHolderDies) {
  TempDir t;
  for (int sig : {SIGTERM, SIGKILL, 0}) {
    testutil::Proc first({kHolder}, Env(t, "alice"), /*pipe_stdin=*/true);
    ASSERT_EQ(first.ReadLine(), "acquired");
    EXPECT_EQ(RunProc({kHolder}, Env(t, "alice")).out, "busy\n");
    EXPECT_EQ(RunProc({kHolder}, Env(t, "bob")).out, "acquired\n");
    EXPECT_EQ(RunProc({kHolder}, Env(t, "corp\\alice")).out, "acquired\n");
    if (sig) first.Kill(sig);
    else first.CloseStdin();  // an orderly release
    first.Wait();
    EXPECT_EQ(RunProc({kHolder}, Env(t, "alice")).out, "acquired\n") << "after signal " << sig;
  }
}

// The lock is named after the account from the password database, never
// after USER; a "/" in an instance name cannot leave the lock folder.
TEST(InstanceLock, NamedAfterTheAccountWithSlashesReplaced) {
  TempDir t;
  auto env = Env(t, "corp/alice");
  env["USER"] = "someone-else";
  testutil::Proc first({kHolder}, env, true);
  ASSERT_EQ(first.ReadLine(), "acquired");
  auto dir = platform::LockDir();
  ASSERT_TRUE(dir) << dir.error().text();
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw);
  EXPECT_TRUE(Exists(*dir + "/Verimo-" + pw->pw_name + "-" + User(t, "corp_alice") + ".lock"));
  // "corp_alice" is the same lock name.
  EXPECT_EQ(RunProc({kHolder}, Env(t, "corp_alice")).out, "busy\n");
}

// The lock's folder comes from the uid, never from the environment: a start
// from cron, su or ssh sees the same lock as the desktop's.
TEST(InstanceLock, FolderDoesNotFollowTheEnvironment) {
  TempDir t, other;
  auto env = Env(t);
  env["XDG_RUNTIME_DIR"] = t.path();
  testutil::Proc first({kHolder}, env, true);
  ASSERT_EQ(first.ReadLine(), "acquired");
  struct Case {
    const char* what;
    std::map<std::string, std::string> change;  // "" removes the variable
  } cases[] = {
      {"runtime folder unset", {{"XDG_RUNTIME_DIR", ""}}},
      {"another runtime folder", {{"XDG_RUNTIME_DIR", other.path()}}},
      {"HOME unset", {{"HOME", ""}, {"XDG_RUNTIME_DIR", ""}}},
      {"TMPDIR elsewhere", {{"TMPDIR", other.path()}}},
  };
  for (const auto& c : cases) {
    auto e = Env(t);
    for (const auto& [k, v] : c.change) {
      if (v.empty()) e.erase(k);
      else e[k] = v;
    }
    EXPECT_EQ(RunProc({kHolder}, e).out, "busy\n") << c.what;
  }
}

// Without HOME the account's home comes from the password database; only an
// account with no home at all (the unprivileged "nobody", whose home does
// not exist) falls back to the temporary folder, in a folder of its own.
// Whatever another account put at that name first is passed over, never
// used, and never stops the start.
TEST(DataFolder, TemporaryFallbackIsPerUserAndChecked) {
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              "--", kVerimo};
  if (::geteuid() != 0 || !Exists(as_nobody[0])) GTEST_SKIP() << "needs root and setpriv to run as an account without a home";
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  const std::string tmp = t / "tmp";
  std::filesystem::create_directories(tmp);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const std::string share = t / "share";
  std::filesystem::create_directories(share);
  ASSERT_EQ(::chown(share.c_str(), 65534, 65534), 0);
  std::map<std::string, std::string> env = {
      {"TMPDIR", tmp}, {"XDG_DATA_HOME", share}, {"VERIMO_INSTANCE", User(t)}, {"VERIMO_NO_BROWSER", "1"}};
  auto run = [&] {
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), {"--cli", "seal", "x"});
    return RunProc(argv, env);
  };
  const std::string mine = tmp + "/verimo-65534";
  auto r = run();
  EXPECT_EQ(r.code, 2) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Exists(mine + "/Verimo/verimo.log"));

  // Another account got there first: a link to its folder, or a folder of
  // its own. The start goes on in the next name, and nothing lands in
  // theirs.
  std::filesystem::remove_all(mine);
  const std::string theirs = t / "theirs";
  std::filesystem::create_directories(theirs);
  ::chmod(theirs.c_str(), 0777);
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove_all(tmp + "/verimo-65534-1");
    if (round == 0) {
      ASSERT_EQ(::symlink(theirs.c_str(), mine.c_str()), 0);
    } else {
      ::unlink(mine.c_str());
      ASSERT_EQ(::mkdir(mine.c_str(), 0777), 0);
      ::chmod(mine.c_str(), 0777);
    }
    auto started = run();
    EXPECT_EQ(started.code, 2) << round << started.err;
    EXPECT_TRUE(Exists(tmp + "/verimo-65534-1/Verimo/verimo.log")) << round;
    EXPECT_FALSE(Exists(theirs + "/Verimo")) << round;
    EXPECT_FALSE(Exists(mine + "/Verimo")) << round;
  }
}

// The lock's folder is never one where other accounts create names.
TEST(InstanceLock, FolderIsNeverInTheTemporaryFolder) {
  auto dir = platform::LockDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_NE(dir->rfind("/tmp", 0), 0u) << *dir;
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace verimo::cmd
