// The real binary, run as users and other starts run it: forwarding, the
// instance file, quitting, the idle rule and console mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <fstream>
#include <thread>

#include "app/app_test_util.h"
#include "cmd/instance.h"
#include "cmd/window.h"
#include "i18n/i18n.h"
#include "testutil/timing.h"
#include "platform/instance_lock.h"
#include "store/store.h"
#include "testutil/db.h"
#include "testutil/subprocess.h"

namespace verimo::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::Proc;
using testutil::RunProc;
using testutil::TempDir;

const std::string kVerimo = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";
const std::string kSealServer = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver";

// The lock folder is the same for every test of this uid, so each test's
// user names carry its folder's name.
std::string User(const TempDir& t, const std::string& name = "tester") {
  return name + "-" + std::filesystem::path(t.path()).filename().string();
}

std::map<std::string, std::string> Env(const TempDir& t, const std::string& user = "tester") {
  return {{"HOME", t.path()},
          {"VERIMO_HOME", t / "data"},
          {"XDG_RUNTIME_DIR", t.path()},
          {"XDG_DATA_HOME", t / "xdg-data"},
          {"XDG_CONFIG_HOME", t / "xdg-config"},
          {"VERIMO_INSTANCE", User(t, user)},
          {"VERIMO_NO_BROWSER", "1"},
          {"VERIMO_PRINT_URL", "1"}};
}

std::string Read(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

void Write(const std::string& p, const std::string& s) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << s;
}

void PointAt(const TempDir& t, const std::string& server) {
  Write(t / "data/settings.json", "{\n  \"server\": \"" + server + "\"\n}");
}

// Waits (bounded) until `pred` holds.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A window-mode instance started for a test; it prints its address first.
struct Instance {
  Proc p;
  std::string url;
  Instance(const TempDir& t, std::vector<std::string> args = {}, const std::string& user = "tester")
      : p(Argv(args), Env(t, user)) {
    url = p.ReadLine(30s);
  }
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), kVerimo);
    return args;
  }
};

struct SealServer {
  Proc p{{kSealServer, "--listen", "127.0.0.1:0", "--db", ":memory:", "--batch-interval", "200ms", "--anchor-delay",
          "300ms"},
         {}};
  std::string url;
  SealServer() {
    auto line = p.ReadLine(30s);
    auto at = line.find("http://");
    if (at != std::string::npos) url = line.substr(at);
  }
};

TEST(Window, SecondStartForwardsAndQuitEndsTheInstance) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  Instance first(t);
  ASSERT_NE(first.url.find("http://127.0.0.1:"), std::string::npos) << first.url;
  EXPECT_EQ(first.url.find("?c="), first.url.find('?'));  // a launch code, never the token
  auto info = readInstance(t / "data");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PID, first.p.pid());
  EXPECT_EQ(first.url.find(info->Token), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((t / "data/instance.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::string file = t / "a.txt";
  Write(file, "hello");
  auto second = RunProc({kVerimo, "seal", "--label", "L", file}, Env(t));
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(Eventually([&] { return Read(t / "data/verimo.log").find("ipc: seal 1 paths") != std::string::npos; }));
  // The running instance sealed it: a proof file appears in its folder.
  EXPECT_TRUE(Eventually([&] {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(t / "data/proofs", ec))
      if (e.path().extension() == ".verimo") return true;
    return false;
  }));

  auto quit = RunProc({kVerimo, "quit"}, Env(t));
  EXPECT_EQ(quit.code, 0);
  auto r = first.p.Wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(readInstance(t / "data"));
  EXPECT_NE(Read(t / "data/verimo.log").find("stopped"), std::string::npos);
}

TEST(Window, StaleInstanceFileOfAKilledInstanceIsHarmless) {
  TempDir t;
  {
    Instance dead(t);
    ASSERT_FALSE(dead.url.empty());
    dead.p.Kill();
    dead.p.Wait();
  }
  ASSERT_TRUE(readInstance(t / "data"));  // left behind
  Instance next(t);
  ASSERT_FALSE(next.url.empty());
  auto info = readInstance(t / "data");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PID, next.p.pid());
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(next.p.Wait().code, 0);
}

// An older instance, played by the test: it holds the lock, answers pings
// with an old version and lets go when told to quit.
TEST(Window, NewerVersionReplacesAnOlderInstance) {
  TempDir t;
  auto env = Env(t, "replace-tester");
  ::setenv("VERIMO_INSTANCE", User(t, "replace-tester").c_str(), 1);
  auto lock = platform::SingleInstance(t / "data");
  ASSERT_TRUE(lock.acquired);
  std::atomic<bool> quit_seen{false};
  httplib::Server old;
  old.Get("/ipc/ping", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(R"({"ok":true,"pid":1,"version":"2.9.0"})", "application/json");
  });
  old.Post("/ipc/command", [&](const httplib::Request& r, httplib::Response& w) {
    if (r.body == R"({"cmd":"quit"})") {
      quit_seen = true;
      lock.release();
    }
    w.set_content(R"({"ok":true,"version":"2.9.0"})", "application/json");
  });
  int port = old.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { old.listen_after_bind(); });
  std::filesystem::create_directories(t / "data");
  ASSERT_TRUE(writeInstance(t / "data", {port, std::string(48, 'b'), 1, "2.9.0", "/old/verimo"}));

  Instance fresh(t, {}, "replace-tester");
  EXPECT_TRUE(quit_seen);
  ASSERT_NE(fresh.url.find("http://127.0.0.1:"), std::string::npos);
  auto info = readInstance(t / "data");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "3.0.0");
  EXPECT_EQ(RunProc({kVerimo, "quit"}, env).code, 0);
  EXPECT_EQ(fresh.p.Wait().code, 0);
  old.stop();
  serving.join();
}

// A per-user copy beside another copy of the program (the system package's,
// played by the build): one instance per user, whichever copy runs it, and
// the other copy's work goes to it.
TEST(Window, TwoCopiesOfTheProgramShareOneInstance) {
  TempDir t;
  const std::string copy = t / "xdg-data/Verimo/bin/verimo";
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  std::filesystem::copy_file(kVerimo, copy);
  Proc first({copy}, Env(t));
  ASSERT_NE(first.ReadLine(30s).find("http://127.0.0.1:"), std::string::npos);
  auto info = readInstance(t / "data");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Exe, copy);

  std::string file = t / "a.txt";
  Write(file, "hello");
  auto second = RunProc({kVerimo, "seal", file}, Env(t));
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(Eventually([&] { return Read(t / "data/verimo.log").find("ipc: seal 1 paths") != std::string::npos; }));
  info = readInstance(t / "data");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PID, first.pid());

  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(first.Wait().code, 0);
}

TEST(Window, IdleRuleOnTheApplicationsClock) {
  testutil::AppFixture f("http://127.0.0.1:1");
  const int64_t start = f.app->Now();
  EXPECT_FALSE(idle(*f.app, start));  // too young
  f.clock->Advance(61'000);
  EXPECT_TRUE(idle(*f.app, start));
  f.app->Background = true;
  EXPECT_FALSE(idle(*f.app, start));
  f.app->Background = false;
  f.app->TouchUI();
  EXPECT_FALSE(idle(*f.app, start));
  f.clock->Advance(151'000);
  EXPECT_TRUE(idle(*f.app, start));
  // A proof waiting for anchoring keeps it alive for 30 minutes.
  store::Proof p;
  p.Hash = std::string(64, 'c');
  p.Name = "x";
  p.Status = "submitted";
  f.store->PutProof(p);
  EXPECT_FALSE(idle(*f.app, start));
  f.clock->Advance(31 * 60'000);
  EXPECT_TRUE(idle(*f.app, start));
  f.app->NoteWork();
  EXPECT_FALSE(idle(*f.app, start));
}

// The one real-time run of the idle rule (about a minute).
TEST(Window, IdleInstanceEndsInRealTimeButABackgroundOneStays) {
  TempDir t, b;
  auto started = std::chrono::steady_clock::now();
  Instance plain(t);
  Instance background(b, {"watch"}, "bg-tester");
  ASSERT_FALSE(plain.url.empty());
  ASSERT_FALSE(background.url.empty());
  auto r = plain.p.Wait();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.code, 0);
  EXPECT_GE(took, 60s);
  if (testutil::kRealTimeBounds) {
    EXPECT_LT(took, 90s);
  }
  EXPECT_NE(Read(t / "data/verimo.log").find("idle \xE2\x80\x93 exiting"), std::string::npos);
  EXPECT_FALSE(readInstance(t / "data"));
  // The background instance is still there and answers.
  EXPECT_EQ(::kill(background.p.pid(), 0), 0);
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(b, "bg-tester")).code, 0);
  EXPECT_EQ(background.p.Wait().code, 0);
}

TEST(Console, WrongUse) {
  TempDir t;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"seal", "--cli"}, "no files given\n"},
      {{"--cli", "seal", "a.txt"}, "--cli works with seal and verify\n"},
      {{"quit", "--cli"}, "--cli works with seal and verify\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kVerimo};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProc(argv, Env(t));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Console, FailedRunsEndWithOneLineAndCodeOne) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  auto r = RunProc({kVerimo, "seal", "--cli", t / "missing.txt"}, Env(t));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(Console, UnreachableServerLeavesTheSealQueued) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  std::string file = t / "a.txt";
  Write(file, "queued");
  auto start = std::chrono::steady_clock::now();
  auto r = RunProc({kVerimo, "seal", "--cli", file}, Env(t));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0) << r.err;
  // The fingerprint, the status with the reason it is still queued, the name.
  EXPECT_EQ(r.out.find("  Queued (No connection to the server)  a.txt\n"), 64u) << r.out;
  EXPECT_GE(took, 7s);
}

TEST(Console, VerifyOfAFileNeverSealedEndsWithThree) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  std::string file = t / "never.txt";
  Write(file, "never sealed");
  auto r = RunProc({kVerimo, "verify", "--cli", file}, Env(t));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out.substr(0, 23), "never.txt: not sealed  ") << r.out;
}

TEST(Console, WaitUntilAnchoredWithJson) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  std::string file = t / "a.txt";
  Write(file, "anchor me");
  auto r = RunProc({kVerimo, "seal", "--cli", "--json", "--wait", "1m", file}, Env(t));
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_TRUE(j["hashes"].is_array());
  ASSERT_TRUE(j["proofs"].is_array());
  ASSERT_EQ(j["proofs"].size(), 1u);
  // The development server anchors on its test network.
  EXPECT_EQ(j["proofs"][0]["status"], "test");
  EXPECT_EQ(j["source"], "cli");
  EXPECT_EQ(r.out.substr(0, 9), "{\n  \"id\":");
}

// The test network's final state is named as such on the console, with the
// one sentence that explains it, and never as anchored.
TEST(Console, TestNetworkSealIsNotCalledAnchored) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  std::string file = t / "a.txt";
  Write(file, "on the test network");
  const std::string why = i18n::T("en", "status.testNet.why") + "\n";
  auto sealed = RunProc({kVerimo, "seal", "--cli", "--wait", "1m", file}, Env(t));
  ASSERT_EQ(sealed.code, 0) << sealed.err;
  EXPECT_NE(sealed.out.find("  Sealed \u2013 test network, not anchored  a.txt\n" + why), std::string::npos)
      << sealed.out;
  auto verified = RunProc({kVerimo, "verify", "--cli", file}, Env(t));
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.out.find("a.txt: sealed "), 0u) << verified.out;
  EXPECT_NE(verified.out.find(", test network, never anchored  "), std::string::npos) << verified.out;
  EXPECT_EQ(verified.out.find("anchored on casper"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find(why), std::string::npos) << verified.out;
  EXPECT_EQ(verified.out.find("Anchored on"), std::string::npos) << verified.out;
}

TEST(Console, RunsThroughARunningInstance) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  Instance inst(t);
  ASSERT_FALSE(inst.url.empty());
  std::string file = t / "b.txt";
  Write(file, "through the instance");
  // The instance holds the lock: only /ipc/run can give this answer.
  auto r = RunProc({kVerimo, "seal", "--cli", "--json", file}, Env(t));
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["state"], "done");
  EXPECT_EQ(j["proofs"].size(), 1u);
  EXPECT_NE(Read(t / "data/verimo.log").find("started"), std::string::npos);
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(inst.p.Wait().code, 0);
}


// A second start checks its own command: a mistyped command word or a
// missing file ends it with one line and a code, instead of being handed
// over and forgotten.
TEST(Window, SecondStartRefusesAMistypedCommandOrAMissingFile) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  Instance first(t);
  ASSERT_FALSE(first.url.empty());
  std::string file = t / "x.txt";
  Write(file, "here");
  const std::string missing = t / "missing.txt";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"seal", missing}, 1, "Verimo: cannot seal " + missing + ": no such file or folder\n"},
      {{"verify", missing, t / "gone.verimo"}, 1,
       "Verimo: cannot verify " + missing + ": no such file or folder (and 1 more)\n"},
      {{"verfy", file}, 2, "Verimo: \u201Cverfy\u201D is neither a command nor an existing file (see verimo --help)\n"},
      {{"bogus"}, 2, "Verimo: \u201C" "bogus\u201D is neither a command nor an existing file (see verimo --help)\n"},
      {{"verfy", file, "--cli"}, 2, "Verimo: \u201Cverfy\u201D is neither a command nor an existing file (see verimo --help)\n"},
      {{"seal", file}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kVerimo};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProc(argv, Env(t));
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing refused was handed over; the good seal was.
  EXPECT_TRUE(Eventually([&] { return Read(t / "data/verimo.log").find("ipc: seal 1 paths") != std::string::npos; }));
  std::string log = Read(t / "data/verimo.log");
  EXPECT_EQ(log.find("ipc: "), log.rfind("ipc: ")) << log;
  EXPECT_NE(log.find("refused: cannot seal " + missing), std::string::npos) << log;
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(first.p.Wait().code, 0);
}

// What the instance itself refuses (a file gone between the start's check
// and its arrival) comes back to the start as one readable line, and to the
// page as the focus's error; an error of a console run is never the raw
// error record.
TEST(Window, InstanceRefusalsComeBackReadable) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  Instance first(t);
  ASSERT_FALSE(first.url.empty());
  auto info = readInstance(t / "data");
  ASSERT_TRUE(info);
  const std::string missing = t / "vanished.txt";
  Options o;
  o.cmd = "seal";
  o.paths = {missing};
  auto fwd = forward(t / "data", o, "3.0.0", 2, 50ms);
  ASSERT_FALSE(fwd);
  EXPECT_EQ(fwd.error().status, kRefused);
  EXPECT_EQ(fwd.error().text(), "cannot seal " + missing + ": no such file or folder");

  std::string state;
  ASSERT_TRUE(ipc(*info, "GET", "/api/state", std::nullopt, 5s, &state));
  auto focus = nlohmann::json::parse(state)["focus"];
  EXPECT_EQ(focus["view"], "seal");
  EXPECT_EQ(focus["error"], "cannot seal " + missing + ": no such file or folder");
  std::string events;
  ASSERT_TRUE(ipc(*info, "GET", "/api/watches", std::nullopt, 5s, &events));
  EXPECT_NE(events.find("cannot seal " + missing), std::string::npos) << events;

  // /ipc/run answers a failed start with an error record; the console reads
  // its message.
  std::string out;
  auto run = ipc(*info, "POST", "/ipc/run", std::string(R"({"cmd":"verify"})"), 5s, &out);
  ASSERT_FALSE(run);
  EXPECT_GE(run.error().status, 400);
  EXPECT_FALSE(run.error().text().empty());
  EXPECT_EQ(run.error().text().find('{'), std::string::npos) << run.error().text();
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(first.p.Wait().code, 0);
}

// A seal typed in a terminal is the console's, even when the window-mode
// instance carries it out; the file manager's menu has no terminal.
TEST(Window, TerminalSealIsRecordedAsTheConsoles) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a terminal";
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  Instance first(t);
  ASSERT_FALSE(first.url.empty());
  std::string typed = t / "typed.txt", menu = t / "menu.txt";
  Write(typed, "typed in a terminal");
  Write(menu, "from the menu");
  auto r = RunProc({"/usr/bin/script", "-qec", kVerimo + " seal " + typed, "/dev/null"}, Env(t));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The file manager's start: no terminal, output nowhere (output to a pipe
  // or a file is a script's, recorded as the console's).
  EXPECT_EQ(RunProc({"/bin/sh", "-c", "exec \"$0\" seal \"$1\" >/dev/null 2>&1", kVerimo, menu}, Env(t)).code, 0);
  auto info = readInstance(t / "data");
  ASSERT_TRUE(info);
  auto sources = [&] {
    std::map<std::string, std::string> by_name;
    std::string list;
    if (!ipc(*info, "GET", "/api/proofs", std::nullopt, 5s, &list)) return by_name;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
      if (j.is_object() && j.contains("name") && j.contains("source") && j["name"].is_string() &&
          j["source"].is_string())
        by_name[j["name"].get<std::string>()] = j["source"].get<std::string>();
      if (j.is_structured())
        for (const auto& v : j) walk(v);
    };
    walk(nlohmann::json::parse(list, nullptr, false));
    return by_name;
  };
  ASSERT_TRUE(Eventually([&] { return sources().size() == 2; })) << Read(t / "data/verimo.log");
  auto got = sources();
  EXPECT_EQ(got["typed.txt"], "cli");
  EXPECT_EQ(got["menu.txt"], "context");
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(first.p.Wait().code, 0);
}

// A seal that ends while no page is open is announced on the desktop. The
// test's own session bus has no notification service: the call is watched
// on the bus, and its missing answer must not disturb the instance.
TEST(Window, SealFinishedWithoutAPageNotifiesTheDesktop) {
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-monitor", "/usr/bin/gdbus"})
    ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing (scripts/setup installs it)";
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  Proc bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
  const std::string address = bus.ReadLine(10s);
  ASSERT_NE(address.find("unix:"), std::string::npos) << address;
  Proc monitor({"/usr/bin/dbus-monitor", "--address", address, "interface='org.freedesktop.Notifications'"}, {});
  // The monitor is listening once the bus has named it.
  for (std::string line; (line = monitor.ReadLine(10s)).find("NameLost") == std::string::npos;)
    ASSERT_FALSE(line.empty()) << "dbus-monitor did not start";

  auto env = Env(t);
  env["DBUS_SESSION_BUS_ADDRESS"] = address;
  Proc inst(Instance::Argv({}), env);
  ASSERT_FALSE(inst.ReadLine(30s).empty());
  std::string file = t / "report \"final\" <1>.txt";
  Write(file, "announce me");
  ASSERT_EQ(RunProc({kVerimo, "seal", "--label", "L", file}, env).code, 0);

  // The Notify call: application name, no replaced ID, the icon, the title
  // naming the file, the source as its body (a start with its output on a
  // pipe is a script's: the console's).
  std::vector<std::string> call;
  for (std::string line; call.size() < 6 && !(line = monitor.ReadLine(30s)).empty();) {
    if (line.find("member=Notify") != std::string::npos) call.push_back(line);
    else if (!call.empty()) call.push_back(line);
  }
  ASSERT_EQ(call.size(), 6u);
  EXPECT_EQ(call[1], "   string \"Verimo\"");
  EXPECT_EQ(call[2], "   uint32 0");
  EXPECT_EQ(call[4], "   string \"Sealed: report \"final\" <1>.txt\"");
  EXPECT_EQ(call[5], "   string \"Command line\"");

  // A seal that cannot even begin is told too, whoever looks.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(RunProc({kVerimo, "seal", "--label", "L", t / "pipe"}, env).code, 0);
  call.clear();
  for (std::string line; call.size() < 6 && !(line = monitor.ReadLine(30s)).empty();) {
    if (line.find("member=Notify") != std::string::npos) call.push_back(line);
    else if (!call.empty()) call.push_back(line);
  }
  ASSERT_EQ(call.size(), 6u);
  EXPECT_EQ(call[4], "   string \"Sealing failed: pipe\"");
  EXPECT_NE(call[5].find("pipe: not a regular file"), std::string::npos) << call[5];

  // The instance goes on as before: a command after the unanswered call.
  EXPECT_EQ(RunProc({kVerimo, "quit"}, env).code, 0);
  EXPECT_EQ(inst.Wait().code, 0);
  monitor.Kill(SIGTERM);
  bus.Kill(SIGTERM);
}

// A stand-in notification service on the test's own session bus: the
// program's notifications are recorded there, and a click on one is played
// through the service's control interface.
struct NotificationService {
  Proc bus{{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}};
  std::string address;
  std::string record;
  std::unique_ptr<Proc> service;

  explicit NotificationService(const std::string& record_file) : record(record_file) {
    address = bus.ReadLine(10s);
    service = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/python3", std::string(VERIMO_SOURCE_DIR) + "/tests/process/modes/notification_service.py",
                                 record},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}});
  }
  bool Ready() { return service->ReadLine(20s) == "ready"; }
  ~NotificationService() {
    service->Kill(SIGTERM);
    bus.Kill(SIGTERM);
  }
  // Every Notify call so far.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  // The person clicks notification `id`; `how` is "Invoke" (signals to
  // everyone) or "InvokeToSender" (to the connection that showed it).
  void Invoke(uint32_t id, const std::string& how = "Invoke") const {
    auto r = RunProc({"/usr/bin/gdbus", "call", "--address", address, "--dest", "org.freedesktop.Notifications",
                      "--object-path", "/org/freedesktop/Notifications", "--method",
                      "org.verimo.TestNotifications." + how, std::to_string(id), "default"},
                     {});
    EXPECT_EQ(r.code, 0) << r.err;
  }
};

// Process IDs of the monitor processes (dbus-monitor, gdbus monitor) on bus `address`.
std::vector<pid_t> MonitorsOn(const std::string& address) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = Read(e.path() / "cmdline"), env = Read(e.path() / "environ");
    if (cmd.find("dbus") != std::string::npos && cmd.find("monitor") != std::string::npos &&
        env.find("DBUS_SESSION_BUS_ADDRESS=" + address) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// A finished seal's notification carries an action that opens the page at
// its proof (or, for several proofs, at the job); a failure is told without
// one. Only the program's own notifications are followed, and its monitor
// of the service does not outlive it, not even a kill.
TEST(Window, NotificationActionOpensThePageAtTheProof) {
  ASSERT_EQ(RunProc({"/usr/bin/python3", "-c", "import dbus, dbus.service, gi"}, {}).code, 0)
      << "python3-dbus and python3-gi are missing (scripts/setup installs them)";
  TempDir t;
  PointAt(t, "http://127.0.0.1:1");
  NotificationService desktop(t / "notifications.jsonl");
  ASSERT_TRUE(desktop.Ready());

  // The program finds this "chromium" first: it writes down each address
  // it is asked to open.
  const std::string opened = t / "opened.txt";
  Write(t / "bin/chromium", "#!/bin/sh\nfor a; do case \"$a\" in --app=*) echo \"${a#--app=}\" >> '" + opened +
                                "';; esac; done\n");
  std::filesystem::permissions(t / "bin/chromium", std::filesystem::perms::owner_all);
  auto env = Env(t);
  env.erase("VERIMO_NO_BROWSER");
  env["PATH"] = t / "bin" + ":/usr/bin:/bin";
  env["DBUS_SESSION_BUS_ADDRESS"] = desktop.address;
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(Read(opened));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };

  Proc inst(Instance::Argv({}), env);
  ASSERT_FALSE(inst.ReadLine(30s).empty());
  std::string one = t / "contract.pdf", a = t / "a.txt", b = t / "b.txt";
  Write(one, "one proof");
  Write(a, "first of two");
  Write(b, "second of two");
  ASSERT_EQ(RunProc({kVerimo, "seal", "--label", "L", one}, env).code, 0);
  ASSERT_TRUE(Eventually([&] { return desktop.Calls().size() == 1; }, 30s)) << Read(t / "data/verimo.log");
  // The proof's hash names its proof file. (Asking the instance would count
  // as a page that is open, and an open page is not opened again.)
  std::string hash;
  for (const auto& e : std::filesystem::directory_iterator(t / "data/proofs")) hash = e.path().stem().string();
  ASSERT_EQ(hash.size(), 64u) << hash;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(RunProc({kVerimo, "seal", "--label", "L", t / "pipe"}, env).code, 0);
  ASSERT_TRUE(Eventually([&] { return desktop.Calls().size() == 2; }, 30s));
  ASSERT_EQ(RunProc({kVerimo, "seal", "--each", a, b}, env).code, 0);
  ASSERT_TRUE(Eventually([&] { return desktop.Calls().size() == 3; }, 30s));

  auto calls = desktop.Calls();
  struct Want {
    const char* title;
    std::vector<std::string> actions;
  } want[] = {
      {"Sealed: contract.pdf", {"default", "Show proof"}},
      {"Sealing failed: pipe", {}},
      {"2 files sealed", {"default", "Show proofs"}},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i]["title"], want[i].title) << i;
    EXPECT_EQ(calls[i]["actions"], want[i].actions) << i;
    EXPECT_EQ(calls[i]["app"], "Verimo") << i;
  }
  const uint32_t sealed = calls[0]["id"], failed = calls[1]["id"], many = calls[2]["id"];

  // Clicks on what the program did not show, or showed without an action,
  // open nothing; the click on the seal's notification opens its proof.
  const size_t before = lines().size();
  desktop.Invoke(4242);
  desktop.Invoke(failed);
  desktop.Invoke(sealed);
  ASSERT_TRUE(Eventually([&] { return lines().size() > before; })) << Read(t / "data/verimo.log");
  auto after = lines();
  ASSERT_EQ(after.size(), before + 1) << Read(opened);
  EXPECT_TRUE(after.back().ends_with("#proofs/" + hash)) << after.back();
  EXPECT_NE(after.back().find("/?c="), std::string::npos) << after.back();
  // The service said it was closed: a second click is nobody's. The job of
  // two proofs opens on the seal view, also when the service sends the
  // click only to the connection that showed the notification.
  desktop.Invoke(sealed);
  desktop.Invoke(many, "InvokeToSender");
  ASSERT_TRUE(Eventually([&] { return lines().size() > before + 1; }));
  after = lines();
  ASSERT_EQ(after.size(), before + 2) << Read(opened);
  EXPECT_TRUE(after.back().ends_with("#seal")) << after.back();
  // The page opened there follows the focus to the job.
  auto info = readInstance(t / "data");
  ASSERT_TRUE(info);
  std::string state;
  ASSERT_TRUE(ipc(*info, "GET", "/api/state", std::nullopt, 5s, &state));
  auto focus = nlohmann::json::parse(state)["focus"];
  EXPECT_EQ(focus["view"], "seal");
  EXPECT_EQ(focus["job"].get<std::string>().size(), 16u) << focus;
  EXPECT_FALSE(focus.contains("proof")) << focus;

  ASSERT_EQ(MonitorsOn(desktop.address).size(), 1u);
  inst.Kill(SIGKILL);
  (void)inst.Wait();
  EXPECT_TRUE(Eventually([&] { return MonitorsOn(desktop.address).empty(); }, 10s))
      << "the notification monitor outlived the program";
}

// ---- One instance per data folder -------------------------------------------

// Starts that differ from the running instance in their environment (cron,
// su, ssh, another account name) still find it, and hand their seals over.
TEST(Window, LockHoldsWhateverTheStartersEnvironment) {
  TempDir t, other;
  PointAt(t, "http://127.0.0.1:1");  // seals stay queued, in the index
  Instance a(t);
  ASSERT_NE(a.url.find("http://127.0.0.1:"), std::string::npos) << a.url;
  struct Case {
    const char* what;
    std::map<std::string, std::string> change;  // "" removes the variable
  } cases[] = {
      {"XDG_RUNTIME_DIR unset", {{"XDG_RUNTIME_DIR", ""}}},
      {"XDG_RUNTIME_DIR elsewhere", {{"XDG_RUNTIME_DIR", other.path()}}},
      {"USER and LOGNAME changed", {{"USER", "someone-else"}, {"LOGNAME", "someone-else"}}},
      {"another instance name", {{"VERIMO_INSTANCE", User(other, "someone-else")}}},
      {"HOME unset", {{"HOME", ""}}},
      {"as the instance", {}},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    auto env = Env(t);
    for (const auto& [k, v] : c.change) {
      if (v.empty()) env.erase(k);
      else env[k] = v;
    }
    std::string name = "from " + std::string(c.what) + ".txt";
    Write(t / name, c.what);
    names.insert(name);
    auto r = RunProc({kVerimo, "seal", t / name}, env);
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what << " ran as an instance of its own";
    auto info = readInstance(t / "data");
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->PID, a.p.pid()) << c.what;
  }
  auto proofFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(t / "data/proofs", ec)) n += e.path().extension() == ".verimo";
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return proofFiles() == names.size(); }, 60s)) << proofFiles();
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(a.p.Wait().code, 0);

  ::setenv("XDG_DATA_HOME", (t / "xdg-data").c_str(), 1);
  auto st = store::Store::Open(t / "data");
  ASSERT_TRUE(st) << st.error().text();
  std::set<std::string> indexed;
  for (const auto& p : (*st)->Proofs()) indexed.insert(p.Name);
  EXPECT_EQ(indexed, names);
}

// ---- Signals ----------------------------------------------------------------

// A settings file that parses.
bool ParsesAsJson(const std::string& path) {
  try {
    (void)nlohmann::json::parse(Read(path));
    return true;
  } catch (...) {
    return false;
  }
}

// The data folder's database is whole (it may still be open).
bool DbIntact(const std::string& data) { return testutil::DbText(data + "/verimo.db", "PRAGMA integrity_check") == "ok"; }

size_t CountProofFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.path().extension() == ".verimo";
  return n;
}

// Every proof file is in the index, every index entry has its proof file,
// nothing is left in the queue and every proof is final.
bool AllSettled(const std::string& data) {
  const std::string db = data + "/verimo.db";
  if (testutil::DbText(db, "SELECT count(*) FROM queue") != "0") return false;
  if (testutil::DbText(db, "SELECT count(*) FROM proofs WHERE status != 'test'") != "0") return false;
  auto hashes = testutil::DbColumn(db, "SELECT hash FROM proofs");
  if (hashes.size() != CountProofFiles(data + "/proofs")) return false;
  for (const auto& h : hashes)
    if (!std::filesystem::exists(data + "/proofs/" + h + ".verimo")) return false;
  return true;
}

void ManyFiles(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
}

// A logout (SIGTERM) or Ctrl-C (SIGINT) in the middle of a large seal ends
// the instance as its quit command does; a restart loses nothing.
TEST(Window, TermAndIntEndALargeSealInOrder) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir t;
    PointAt(t, seal.url);
    ManyFiles(t / "in", 3000);
    Instance a(t);
    ASSERT_FALSE(a.url.empty());
    ASSERT_EQ(RunProc({kVerimo, "seal", "--each", t / "in"}, Env(t)).code, 0);
    ASSERT_TRUE(Eventually([&] { return CountProofFiles(t / "data/proofs") > 0; }, 60s));
    auto sent = std::chrono::steady_clock::now();
    a.p.Kill(sig);
    auto r = a.p.Wait();
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(r.code, 0) << r.err;
    std::printf("  signal %d: ended after %lld ms\n", sig,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (testutil::kRealTimeBounds) {
      EXPECT_LT(took, 3s);
    }
    EXPECT_FALSE(std::filesystem::exists(t / "data/instance.json"));
    std::string log = Read(t / "data/verimo.log");
    EXPECT_NE(log.find(std::string("signal: ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT")), std::string::npos);
    EXPECT_NE(log.find("stopped"), std::string::npos);
    EXPECT_TRUE(ParsesAsJson(t / "data/settings.json"));
    EXPECT_TRUE(DbIntact(t / "data"));

    Instance b(t);
    ASSERT_FALSE(b.url.empty());
    EXPECT_TRUE(Eventually([&] { return AllSettled(t / "data"); }, 120s));
    EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
    EXPECT_EQ(b.p.Wait().code, 0);
  }
}

TEST(Console, InterruptEndsALocalRunInOrder) {
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  ManyFiles(t / "in", 3000);
  Proc run({kVerimo, "seal", "--cli", "--each", t / "in"}, Env(t));
  ASSERT_TRUE(Eventually([&] { return CountProofFiles(t / "data/proofs") > 0; }, 60s));
  auto sent = std::chrono::steady_clock::now();
  run.Kill(SIGINT);
  auto r = run.Wait();
  auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "interrupted\n");
  if (testutil::kRealTimeBounds) {
    EXPECT_LT(took, 3s);
  }
  EXPECT_TRUE(ParsesAsJson(t / "data/settings.json"));
  EXPECT_TRUE(DbIntact(t / "data"));
  // The lock and the data folder are free again, and the queue drains.
  Instance b(t);
  ASSERT_FALSE(b.url.empty());
  EXPECT_TRUE(Eventually([&] { return AllSettled(t / "data"); }, 120s));
  EXPECT_EQ(RunProc({kVerimo, "quit"}, Env(t)).code, 0);
  EXPECT_EQ(b.p.Wait().code, 0);
}

}  // namespace
}  // namespace verimo::cmd
