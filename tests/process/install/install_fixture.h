// A fresh user for each test: HOME and the XDG folders inside a new
// temporary folder, removed afterwards, with the environment put back; a
// store in the default data folder and an application object whose
// executable is a file of the test's choosing.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/app.h"
#include "base/clock.h"
#include "platform/folders.h"
#include "store/store.h"

namespace verimo::install_test {

namespace fs = std::filesystem;

class FreshUser : public ::testing::Test {
 public:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrm-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    config_ = home_ + "/.config";
    data_ = home_ + "/.local/share";
    runtime_ = root_ + "/run";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    Set("HOME", home_);
    Set("XDG_CONFIG_HOME", config_);
    Set("XDG_DATA_HOME", data_);
    Set("XDG_RUNTIME_DIR", runtime_);
    Set("VERIMO_LANG", "en");
    // Desktop-specific lookups of the helper tools would bypass the files
    // under test, and Windows-style overrides would move the folders.
    for (const char* v : {"XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "DESKTOP_SESSION", "XDG_MENU_PREFIX", "XDG_CONFIG_DIRS", "VERIMO_HOME", "VERIMO_DOCS",
                          "USERPROFILE", "APPDATA", "LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY"})
      Set(v, std::nullopt);
  }

  void TearDown() override {
    app_.reset();
    if (store_) store_->Close();
    store_.reset();
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  // The application object running as `exe`; the store is opened once.
  app::App& AppAt(const std::string& exe) {
    if (!store_) {
      auto s = store::Store::Open(platform::DataDir(), {.clock = clock_});
      EXPECT_TRUE(s) << (s ? "" : s.error().text());
      store_ = std::move(*s);
    }
    app_.reset();
    app_ = std::make_shared<app::App>(store_, "3.0.0", exe, nullptr, app::App::Options{.clock = clock_});
    return *app_;
  }

  static void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  static bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }

  std::string root_, home_, config_, data_, runtime_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(1'760'000'000'000);
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<app::App> app_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace verimo::install_test
