// The uninstall command as a user runs it: the built program in a fresh home.
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "install_fixture.h"
#include "platform/integration.h"
#include "testutil/subprocess.h"

namespace verimo::install_test {
namespace {


// The program runs as a separate process here, so these tests never call AppAt; results are read
// from its output, the files in the shared folders and the platform queries.
class UninstallCommandTest : public FreshUser {
 protected:
  std::string DataDir() const { return config_ + "/Verimo"; }

  testutil::ProcResult Run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = {
        {"HOME", home_},
        {"XDG_CONFIG_HOME", config_},
        {"XDG_DATA_HOME", data_},
        {"XDG_RUNTIME_DIR", runtime_},
        // The lock is per user name; a name of its own keeps tests apart.
        {"VERIMO_INSTANCE", "vrm-" + base::BaseName(root_)},
    };
    // Applied last, so a test can replace any of the defaults above as well as add to them.
    for (auto& [k, v] : extra) env[k] = v;
    return testutil::RunProc(argv, env);
  }

  // Entries as an earlier installation left them.
  void Register() {
    // Uses the platform functions directly, without the app or the store, so neither settings nor
    // a key file appear in the data folder.
    platform::Integration in;
    in.Exe = platform::InstalledExe();
    in.ContextMenu = true;
    in.VerifyEntry = true;
    Write(in.Exe, "program");
    ASSERT_TRUE(platform::RegisterIntegration(in));
    ASSERT_TRUE(platform::CreateShortcut(in.Exe));
    ASSERT_TRUE(platform::SetAutostart(true, in.Exe));
  }
};

TEST_F(UninstallCommandTest, QuietPrintsTheConfirmationInTheUsersLanguage) {
  // The language in the settings wins, then VERIMO_LANG, then LANG. An empty language or an
  // unreadable settings file falls through to the environment, and LANG=C ends at English.
  struct Case {
    std::string settings;  // settings.json, none when empty
    std::map<std::string, std::string> env;
    std::string lang;
  } cases[] = {
      {"", {{"VERIMO_LANG", "de"}}, "de"},
      {R"({"lang": "fr"})", {{"VERIMO_LANG", "de"}}, "fr"},
      {R"({"lang": ""})", {{"VERIMO_LANG", "es"}}, "es"},
      {"not json", {{"LANG", "it_IT.UTF-8"}}, "it"},
      {"", {{"LANG", "C"}}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // Without this, the settings of one case would decide the language of the next.
    fs::remove_all(DataDir());
    if (!c.settings.empty()) Write(DataDir() + "/settings.json", c.settings);
    auto r = Run({"uninstall", "--quiet"}, c.env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, i18n::T(c.lang, "msg.uninstalled") + "\n");
  }
  // The loop takes its expected texts from the same table as the program; this literal ties the
  // table to one known sentence.
  EXPECT_EQ(i18n::T("de", "msg.uninstalled"), "Verimo wurde entfernt.");
}

TEST_F(UninstallCommandTest, QuietRemovesTheEntriesAndKeepsTheData) {
  Register();
  Write(DataDir() + "/settings.json", R"({"lang": "en", "autostart": true})");
  auto r = Run({"uninstall", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(platform::IntegrationRegistered());
  EXPECT_FALSE(platform::AutostartEnabled());
  for (const auto& f : platform::IntegrationFiles()) EXPECT_FALSE(Exists(f)) << f;
  // The autostart entry is gone, but the setting keeps its value.
  EXPECT_NE(Read(DataDir() + "/settings.json").find("\"autostart\": true"), std::string::npos);
  // The test did not write this file: the quiet run opened the store, which a declined one does
  // not do.
  EXPECT_TRUE(Exists(DataDir() + "/key.json"));
}

TEST_F(UninstallCommandTest, AnythingButYesChangesNothing) {
  Register();
  // No display and no terminal: the question is answered with no.
  auto r = Run({"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Declining is not an error: the exit code is 0 and no confirmation is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(platform::IntegrationRegistered());
  EXPECT_TRUE(platform::AutostartEnabled());
  EXPECT_TRUE(Exists(data_ + "/applications/verimo.desktop"));
  EXPECT_FALSE(Exists(DataDir() + "/key.json"));  // the store was never opened
}

TEST_F(UninstallCommandTest, TellsTheRunningInstanceToQuit) {
  httplib::Server srv;
  std::mutex mu;
  // Filled on the server's thread and read by the test, so both sides hold the mutex.
  std::vector<std::pair<std::string, std::string>> got;  // token, body
  srv.Post("/ipc/command", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu);
    got.emplace_back(req.get_header_value("X-VRM-Token"), req.body);
    res.set_content(R"({"ok":true})", "application/json");
  });
  // The port has to be known before the program starts, because instance.json is where it finds
  // the port and the token of the running instance.
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { srv.listen_after_bind(); });
  Write(DataDir() + "/instance.json",
        "{\n  \"port\": " + std::to_string(port) +
            ",\n  \"token\": \"secret-token\",\n  \"pid\": 1,\n  \"version\": \"3.0.0\",\n  \"exe\": \"/x/verimo\"\n}\n");

  auto r = Run({"uninstall", "--quiet"});
  // stop makes listen_after_bind return; without it the join would wait forever.
  srv.stop();
  t.join();
  EXPECT_EQ(r.code, 0) << r.err;
  std::lock_guard l(mu);
  // Exactly one command may arrive, carrying the token from instance.json.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "secret-token");
  EXPECT_EQ(got[0].second, R"({"cmd":"quit"})");
}

}  // namespace
}  // namespace verimo::install_test
