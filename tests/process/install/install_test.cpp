/*
 * Runs the install, uninstall, switch and relabel functions of the app against the temporary home
 * from FreshUser, and judges them by the files left on disk, the platform queries and the stored
 * settings. A test usually writes a fake program with Download, passes its path to AppAt to get an
 * application that runs from there, and then calls the function under test. The store exists only
 * after the first AppAt, so settings are changed after that call and before the step that reads
 * them. A later AppAt replaces the application but keeps the store: settings carry over, while a
 * reference from an earlier call must no longer be used.
 */
#include "app/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "install_fixture.h"
#include "platform/integration.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace verimo::install_test {
namespace {

// The installed desktop files, by what they do.
struct Files {
  // Filled by position as Files f{data_, config_}; swapping the two fields would send every path
  // to the wrong folder.
  std::string data, config;
  // KDE keeps both actions in this one file, so its existence does not tell which are on; tests
  // look for the action's group inside it. Nemo has a file for each action.
  std::string Service() const { return data + "/kio/servicemenus/verimo.desktop"; }
  std::string NemoSeal() const { return data + "/nemo/actions/verimo-seal.nemo_action"; }
  std::string NemoHere() const { return data + "/nemo/actions/verimo-seal-here.nemo_action"; }
  std::string NemoVerify() const { return data + "/nemo/actions/verimo-verify.nemo_action"; }
  std::string ProofEntry() const { return data + "/applications/verimo-proof.desktop"; }
  std::string Autostart() const { return config + "/autostart/verimo.desktop"; }
};

// The text of `path`, "" when it does not exist.
std::string Text(const std::string& path) {
  // With an error code, is_regular_file answers false instead of throwing, so a missing file and a
  // folder both give "".
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? FreshUser::Read(path) : "";
}

// A missing file contains nothing, so the answer is false unless `what` is empty, which is found
// at position 0 of any text.
bool Has(const std::string& path, const std::string& what) { return Text(path).find(what) != std::string::npos; }


class InstallTest : public FreshUser {
 protected:
  // A stand-in for the program in a download folder whose name has a space.
  std::string Download(const std::string& content, const std::string& name = "verimo") {
    // The space makes every entry that names this path depend on correct quoting.
    std::string p = home_ + "/My Downloads/" + name;
    Write(p, content);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string Installed() const { return platform::InstalledExe(); }
};

TEST_F(InstallTest, FromAnotherFolderCopiesAndPointsEveryEntryAtTheCopy) {
  std::string program(5000, 'x');
  auto& a = AppAt(Download(program));
  // Verify and autostart are on before Install, because the loop over the desktop files below
  // expects an entry for each of them.
  store_->UpdateSettings([](store::Settings& s) {
    s.ContextMenu = false;  // installing always turns it on
    s.VerifyEntry = true;
    s.Autostart = true;
  });

  auto target = app::Install(a);
  ASSERT_TRUE(target) << target.error().text();
  const std::string inst = Installed();
  EXPECT_EQ(*target, inst);
  EXPECT_EQ(inst, data_ + "/Verimo/bin/verimo");
  EXPECT_EQ(Read(inst), program);
  struct stat st {};
  ASSERT_EQ(::stat(inst.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(Exists(inst + ".new"));

  EXPECT_TRUE(store_->Settings().ContextMenu);
  EXPECT_TRUE(app::Installed(a));
  // The application still runs from the download folder: the program counts as installed, yet this
  // process is not the copy, and the entries must name the copy all the same.
  EXPECT_FALSE(app::IsInstalledCopy(a));
  EXPECT_EQ(app::integrationExe(a), inst);

  // Every desktop file starts the copy.
  const Files f{data_, config_};
  for (const auto& file : {f.Service(), f.NemoSeal(), f.NemoHere(), f.NemoVerify(), f.ProofEntry(), f.Autostart()})
    EXPECT_TRUE(Has(file, inst)) << file;
  EXPECT_TRUE(Has(f.Service(), "Name=Seal with Verimo"));

  // The desktop files start the copy, never the downloaded file.
  for (const auto& f : platform::IntegrationFiles()) {
    // Missing files, folders and Nemo actions are passed over here; the Nemo actions were checked
    // for the copy's path in the loop above.
    if (!Exists(f) || fs::is_directory(f) || !base::HasSuffix(f, ".desktop")) continue;
    std::string text = Read(f);
    EXPECT_EQ(text.find("My Downloads"), std::string::npos) << f;
  }
  EXPECT_NE(Read(data_ + "/applications/verimo.desktop").find(inst), std::string::npos);
  EXPECT_NE(Read(config_ + "/autostart/verimo.desktop").find(inst), std::string::npos);

  // The terminal command.
  std::string link = home_ + "/.local/bin/verimo";
  EXPECT_EQ(app::CommandLinkPath(), link);
  EXPECT_TRUE(fs::is_symlink(link));
  // read_symlink gives the target as stored in the link, so the link has to hold the full path of
  // the copy and not a relative one.
  EXPECT_EQ(fs::read_symlink(link).string(), inst);
}

TEST_F(InstallTest, RunningTheInstalledCopyOnlyRefreshesTheEntries) {
  ASSERT_TRUE(app::Install(AppAt(Download("first"))));
  const std::string inst = Installed();
  // The user removed an entry by hand; the copy itself must stay as it is.
  const Files f{data_, config_};
  fs::remove(f.ProofEntry());
  // The marker differs from the downloaded "first", so any copying during the passes below would
  // show, either as changed content or as an .old file.
  Write(inst, "running copy");
  // Started through a link and an uncleaned path: still the installed copy.
  std::string via = home_ + "/linked-verimo";
  fs::create_symlink(inst, via);

  // Three spellings of one file: the plain path, one with "/./" in it, and a symlink under another
  // name. The first pass has to bring back the removed proof entry.
  for (const std::string& exe : {inst, platform::InstallDir() + "/./verimo", via}) {
    SCOPED_TRACE(exe);
    auto& a = AppAt(exe);
    EXPECT_TRUE(app::IsInstalledCopy(a));
    auto target = app::Install(a);
    ASSERT_TRUE(target) << target.error().text();
    EXPECT_EQ(Read(inst), "running copy");
    EXPECT_FALSE(Exists(inst + ".old"));
    // The path stands in quotes because it may hold spaces; %f is where the desktop puts the file
    // being opened.
    EXPECT_TRUE(Has(f.ProofEntry(), "Exec=\"" + inst + "\" verify %f")) << Text(f.ProofEntry());
  }
}

TEST_F(InstallTest, IsInstalledCopyComparesFilesNotSpellings) {
  ASSERT_TRUE(app::Install(AppAt(Download("one"))));
  const std::string inst = Installed();
  // "verimo" has six letters, so cutting six leaves the folder with its slash, and the result is
  // ".../bin/VERIMO".
  std::string upper = inst.substr(0, inst.size() - 6) + "VERIMO";
  // A different file that only differs in letter case is another program.
  Write(upper, "another");
  // The download holds the same bytes as the copy and still has to give false: what counts is
  // being the same file, not having equal content. A path that does not exist gives false rather
  // than an error.
  struct Case {
    std::string exe;
    bool want;
  } cases[] = {
      {inst, true},
      {platform::InstallDir() + "//verimo", true},
      {upper, false},
      {home_ + "/My Downloads/verimo", false},
      {"/nonexistent/verimo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::IsInstalledCopy(AppAt(c.exe)), c.want) << c.exe;
}

TEST_F(InstallTest, APreviousCopyIsKeptAsOld) {
  ASSERT_TRUE(app::Install(AppAt(Download("version one", "v1"))));
  const std::string inst = Installed();
  // A leftover of an interrupted copy does not get in the way.
  Write(inst + ".new", "half written");
  ASSERT_TRUE(app::Install(AppAt(Download("version two", "v2"))));
  EXPECT_EQ(Read(inst), "version two");
  EXPECT_EQ(Read(inst + ".old"), "version one");
  EXPECT_FALSE(Exists(inst + ".new"));

  // One earlier program is kept. After the third install .old holds version two, and version one
  // is gone.
  ASSERT_TRUE(app::Install(AppAt(Download("version three", "v3"))));
  EXPECT_EQ(Read(inst), "version three");
  EXPECT_EQ(Read(inst + ".old"), "version two");
}

TEST_F(InstallTest, CopyFailuresLeaveTheInstalledCopyAlone) {
  ASSERT_TRUE(app::Install(AppAt(Download("good"))));
  const std::string inst = Installed();

  // A program that cannot be read.
  auto& a = AppAt(home_ + "/gone/verimo");
  auto r = app::Install(a);
  ASSERT_FALSE(r);
  // The text after the prefix is the reason for the failed open and is not compared, only shown if
  // the check fails.
  EXPECT_TRUE(base::HasPrefix(r.error().text(), "copy: open " + home_ + "/gone/verimo: ")) << r.error().text();
  EXPECT_EQ(Read(inst), "good");
  // No .old means the unreadable source was noticed before the installed copy was moved aside.
  EXPECT_FALSE(Exists(inst + ".old"));

  // A destination folder that cannot be made.
  Write(home_ + "/blocked", "a file");
  // "blocked" is a regular file, so no folder can be made below it. copyFile is called directly
  // because it takes the destination as an argument.
  auto st = app::copyFile(home_ + "/My Downloads/verimo", home_ + "/blocked/bin/verimo");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("blocked"), std::string::npos) << st.error().text();
}

TEST_F(InstallTest, ContextMenuSwitchesFollowTheSettings) {
  auto& a = AppAt(Download("p"));
  store_->UpdateSettings([](store::Settings& s) { s.VerifyEntry = false; });
  ASSERT_TRUE(app::Install(a));
  const Files f{data_, config_};
  // The order matches Step::keys. The KDE actions are read from their groups in the shared file,
  // the Nemo ones from the existence of their files.
  auto keys = [&] {
    return std::vector<bool>{Exists(f.NemoSeal()), Has(f.Service(), "[Desktop Action VerimoSeal]"),
                             Exists(f.NemoHere()), Exists(f.NemoVerify()),
                             Has(f.Service(), "[Desktop Action VerimoVerify]")};
  };
  // Finds the verify action through the platform's own file list instead of the fixed name in
  // Files, so the two have to agree; false when the list has no such file.
  auto nemo_verify = [&] {
    for (const auto& f : platform::IntegrationFiles())
      if (base::HasSuffix(f, ".nemo_action") && f.find("verify") != std::string::npos) return Exists(f);
    return false;
  };

  // An empty optional leaves that switch as it is. The steps build on each other: turning the menu
  // off in the fourth clears all five keys but keeps the verify setting true, so turning it on in
  // the fifth brings the verify entries back.
  struct Step {
    std::optional<bool> menu, verify, autostart;
    std::vector<bool> keys;  // seal: Nemo, KDE, the open folder; verify: Nemo, KDE
    bool verify_setting;
    bool autostart_on;
  } steps[] = {
      // after installing: the seal entries only
      {std::nullopt, std::nullopt, std::nullopt, {true, true, true, false, false}, false, false},
      {std::nullopt, true, std::nullopt, {true, true, true, true, true}, true, false},
      {std::nullopt, std::nullopt, true, {true, true, true, true, true}, true, true},
      // off removes all five whatever the verify setting says
      {false, std::nullopt, std::nullopt, {false, false, false, false, false}, true, true},
      {true, std::nullopt, false, {true, true, true, true, true}, true, false},
      {std::nullopt, false, std::nullopt, {true, true, true, false, false}, false, false},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    // The first step sets no switch and so makes no call; it checks the state that Install left.
    if (s.menu || s.verify || s.autostart) {
      ASSERT_TRUE(app::SetIntegration(a, s.menu, s.verify, s.autostart));
    }
    EXPECT_EQ(keys(), s.keys);
    EXPECT_EQ(nemo_verify(), s.keys[3]);
    EXPECT_EQ(platform::ContextMenuInstalled().seal, s.keys[0]);
    EXPECT_EQ(platform::AutostartEnabled(), s.autostart_on);
    EXPECT_EQ(Exists(config_ + "/autostart/verimo.desktop"), s.autostart_on);
    auto set = store_->Settings();
    EXPECT_EQ(set.ContextMenu, s.keys[0]);
    EXPECT_EQ(set.VerifyEntry, s.verify_setting);
    EXPECT_EQ(set.Autostart, s.autostart_on);
  }
  // The association is not the switches' business.
  EXPECT_TRUE(Exists(f.ProofEntry()));
  EXPECT_TRUE(platform::IntegrationRegistered());
}

TEST_F(InstallTest, SwitchesWithoutInstallingPointAtTheRunningProgram) {
  std::string exe = Download("p");
  auto& a = AppAt(exe);
  ASSERT_TRUE(app::SetIntegration(a, true, true, true));
  const Files f{data_, config_};
  EXPECT_TRUE(Has(f.NemoVerify(), exe));
  EXPECT_TRUE(Has(f.Autostart(), exe));
  // The switches write their entries but do not register the program, so it must not count as
  // installed afterwards.
  EXPECT_FALSE(platform::IntegrationRegistered());
  EXPECT_FALSE(app::Installed(a));
  // Switching autostart off when it was never on.
  ASSERT_TRUE(app::SetIntegration(a, std::nullopt, std::nullopt, false));
  // The call before removes the entry made at the start of the test; this one finds nothing to
  // remove and must succeed too.
  ASSERT_TRUE(app::SetIntegration(a, std::nullopt, std::nullopt, false));
  EXPECT_FALSE(platform::AutostartEnabled());
}

TEST_F(InstallTest, RelabelRewritesOnlyAnInstalledProgram) {
  auto& a = AppAt(Download("p"));
  store_->UpdateSettings([](store::Settings& s) { s.Lang = "fr"; });
  // Nothing is installed yet, so a change of language must not create any entry.
  app::Relabel(a);
  const Files f{data_, config_};
  EXPECT_FALSE(Exists(f.Service()));
  EXPECT_FALSE(Exists(f.ProofEntry()));

  store_->UpdateSettings([](store::Settings& s) { s.Lang = "en"; });
  ASSERT_TRUE(app::Install(a));
  ASSERT_TRUE(Has(f.Service(), "Name=Seal with Verimo"));
  store_->UpdateSettings([](store::Settings& s) { s.Lang = "fr"; });
  app::Relabel(a);
  EXPECT_TRUE(Has(f.Service(), "Name=" + i18n::T("fr", "menu.seal"))) << Text(f.Service());
  EXPECT_TRUE(Has(f.ProofEntry(), "Comment=" + i18n::T("fr", "menu.proofFile"))) << Text(f.ProofEntry());
  // If both languages had the same text, the check of the service file above would pass without
  // any rewriting.
  EXPECT_NE(i18n::T("fr", "menu.seal"), "Seal with Verimo");
}

// Every file below `dir` with its contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keyed by full path, so comparing two snapshots shows added, removed and changed files alike.
  // Folders are not recorded.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = FreshUser::Read(e.path().string());
  return out;
}

TEST_F(InstallTest, UninstallLeavesNothingButTheDataFolder) {
  auto& a = AppAt(Download("p"));
  store_->UpdateSettings([](store::Settings& s) {
    s.VerifyEntry = true;
    s.Autostart = true;
  });
  ASSERT_TRUE(app::Install(a));
  // Running the installed copy, as the uninstall entry does.
  auto& b = AppAt(Installed());
  // Flushed before each of the two snapshots, so that a pending write of the store is not taken
  // for a change made by Uninstall.
  store_->Flush();
  auto data_before = Snapshot(platform::DataDir());
  ASSERT_FALSE(data_before.empty());

  // Twice is harmless.
  ASSERT_TRUE(app::Uninstall(b));
  ASSERT_TRUE(app::Uninstall(b));

  EXPECT_FALSE(platform::AutostartEnabled());
  for (const auto& f : platform::IntegrationFiles()) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_EQ(Read(config_ + "/mimeapps.list").find("verimo"), std::string::npos);
  EXPECT_FALSE(Exists(home_ + "/.local/bin/verimo"));
  EXPECT_FALSE(app::Installed(b));

  store_->Flush();
  auto data_after = Snapshot(platform::DataDir());
  // The log is the only file that may grow.
  data_before.erase(platform::DataDir() + "/verimo.log");
  data_after.erase(platform::DataDir() + "/verimo.log");
  EXPECT_EQ(data_after, data_before);
  // Uninstalling removes the entries but not the user's choices.
  EXPECT_EQ(store_->Settings().VerifyEntry, true);
}

TEST_F(InstallTest, TheTerminalLinkIsOnlyEverOurs) {
  const std::string link = home_ + "/.local/bin/verimo";
  // A link whose target is gone is replaced; a regular file, or a link to a file that exists,
  // belongs to the user and stays.
  struct Case {
    std::string name;
    std::function<void()> before;
    bool ours_after_install;
  } cases[] = {
      {"missing folder", [] {}, true},
      {"dangling leftover", [&] { fs::create_directories(home_ + "/.local/bin"); fs::create_symlink(home_ + "/old/verimo", link); }, true},
      {"user's own file", [&] { Write(link, "#!/bin/sh\n"); }, false},
      {"user's own link", [&] { Write(home_ + "/dev/verimo", "dev"); fs::create_directories(home_ + "/.local/bin"); fs::create_symlink(home_ + "/dev/verimo", link); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so the first one also checks that Install creates it.
    // remove_all deletes links themselves, not what they point to.
    fs::remove_all(home_ + "/.local/bin");
    c.before();
    auto& a = AppAt(Download("p"));
    ASSERT_TRUE(app::Install(a));
    // The order matters: read_symlink throws on something that is not a link, such as the user's
    // own script.
    bool ours = fs::is_symlink(link) && fs::read_symlink(link).string() == Installed();
    EXPECT_EQ(ours, c.ours_after_install);
    ASSERT_TRUE(app::Uninstall(a));
    // Uninstall takes away a link made by Install and leaves the user's file or link in place.
    EXPECT_EQ(Exists(link), !c.ours_after_install);
  }
}

TEST_F(InstallTest, DesktopToolsAcceptTheInstallation) {
  bool mime = !platform::FindOnPath("xdg-mime").empty();
  bool validate = !platform::FindOnPath("desktop-file-validate").empty();
  // Skipped only when both tools are missing; with one of them, its half of the test still runs.
  if (!mime && !validate) GTEST_SKIP() << "neither xdg-mime nor desktop-file-validate is installed";
  auto& a = AppAt(Download("p"));
  store_->UpdateSettings([](store::Settings& s) { s.Autostart = true; });
  ASSERT_TRUE(app::Install(a));
  if (mime) {
    auto r = platform::RunChild({"xdg-mime", "query", "default", "application/vnd.verimo+json"});
    ASSERT_TRUE(r);
    // The tool ends its answer with a newline, hence the trimming.
    EXPECT_EQ(base::TrimSpace(r->out), "verimo-proof.desktop");
  }
  if (validate) {
    for (const auto& f : {data_ + "/applications/verimo.desktop", data_ + "/applications/verimo-proof.desktop",
                          config_ + "/autostart/verimo.desktop"}) {
      auto r = platform::RunChild({"desktop-file-validate", f});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->exit_code, 0) << f << "\n" << r->out;
    }
  }
}

}  // namespace
}  // namespace verimo::install_test
