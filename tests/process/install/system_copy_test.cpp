// A program installed system-wide by the package manager: installing for the
// user only adds the per-user integration, and uninstalling removes only that.
#include <sys/stat.h>

#include "app/install.h"
#include "install_fixture.h"
#include "platform/integration.h"

namespace verimo::install_test {
namespace {

// Any program of the system's own that belongs to root stands in for the
// packaged one; nothing here ever writes to it.
constexpr const char* kSystemExe = "/usr/bin/env";

class SystemCopyTest : public FreshUser {
 protected:
  void SetUp() override {
    FreshUser::SetUp();
    struct stat st {};
    if (::stat(kSystemExe, &st) != 0 || st.st_uid != 0) GTEST_SKIP() << kSystemExe << " is not a system program here";
  }
  std::string Shortcut() const { return data_ + "/applications/verimo.desktop"; }
  std::string ProofEntry() const { return data_ + "/applications/verimo-proof.desktop"; }
};

TEST_F(SystemCopyTest, WhatCountsAsASystemCopy) {
  Write(home_ + "/bin/verimo", "own build");
  fs::create_symlink(kSystemExe, home_ + "/link-to-system");
  struct Case {
    std::string exe;
    bool want;
  } cases[] = {
      {kSystemExe, true},
      {home_ + "/link-to-system", true},  // what runs is the system's file
      {home_ + "/bin/verimo", false},
      {"/usr/bin/no-such-program", false},
      {"/usr/share", false},
      {"/etc/hostname", false},  // root's, but not in a program folder
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsSystemExe(c.exe), c.want) << c.exe;
}

TEST_F(SystemCopyTest, InstallAddsOnlyThePerUserIntegration) {
  // A menu entry left by an earlier per-user installation would hide the
  // package's entry.
  Write(Shortcut(), "[Desktop Entry]\nExec=/gone/verimo\n");
  auto& a = AppAt(kSystemExe);
  store_->UpdateSettings([](store::Settings& s) {
    s.VerifyEntry = true;
    s.Autostart = true;
  });
  EXPECT_TRUE(app::IsSystemCopy(a));
  EXPECT_FALSE(app::IsInstalledCopy(a));
  EXPECT_FALSE(app::Installed(a));
  EXPECT_EQ(app::InstallPath(a), "/usr/bin");

  auto target = app::Install(a);
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(*target, kSystemExe);
  EXPECT_TRUE(app::Installed(a));
  // Nothing copied, no command link, no menu entry of our own.
  EXPECT_FALSE(Exists(platform::InstallDir()));
  EXPECT_FALSE(Exists(home_ + "/.local/bin/verimo"));
  EXPECT_FALSE(Exists(Shortcut()));
  // The per-user entries start the system program.
  EXPECT_NE(Read(ProofEntry()).find(std::string("Exec=\"") + kSystemExe + "\" verify %f"), std::string::npos);
  EXPECT_NE(Read(config_ + "/autostart/verimo.desktop").find(kSystemExe), std::string::npos);
  auto menu = platform::ContextMenuInstalled();
  EXPECT_TRUE(menu.seal);
  EXPECT_TRUE(menu.verify);

  // Installing again changes nothing; uninstalling removes every per-user file.
  ASSERT_TRUE(app::Install(a));
  EXPECT_FALSE(Exists(platform::InstallDir()));
  ASSERT_TRUE(app::Uninstall(a));
  for (const auto& f : platform::IntegrationFiles()) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_FALSE(platform::AutostartEnabled());
  EXPECT_FALSE(app::Installed(a));
  EXPECT_TRUE(Exists(kSystemExe));
}

TEST_F(SystemCopyTest, APerUserCopyBesideThePackageIsKeptAndRefreshed) {
  const std::string inst = platform::InstalledExe();
  Write(inst, "per-user copy");
  ::chmod(inst.c_str(), 0755);
  auto& a = AppAt(kSystemExe);
  auto target = app::Install(a);
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(*target, inst);
  // The system program is never copied over the user's copy.
  EXPECT_EQ(Read(inst), "per-user copy");
  EXPECT_FALSE(Exists(inst + ".old"));
  EXPECT_EQ(app::integrationExe(a), inst);
  EXPECT_NE(Read(ProofEntry()).find("Exec=\"" + inst + "\" verify %f"), std::string::npos);
  EXPECT_TRUE(Exists(Shortcut()));
  EXPECT_TRUE(app::Installed(a));
}

}  // namespace
}  // namespace verimo::install_test
