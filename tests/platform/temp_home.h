// A fresh home for one test: HOME and the XDG folders point into a new
// temporary folder, removed afterwards, and the environment is put back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace verimo::platform::test_support {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrm-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    config_ = home_ + "/.config";
    data_ = home_ + "/.local/share";
    std::filesystem::create_directories(home_);
    Set("HOME", home_);
    Set("XDG_CONFIG_HOME", config_);
    Set("XDG_DATA_HOME", data_);
    // Desktop-specific lookups of the helper tools would bypass the files
    // under test.
    for (const char* v : {"XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "DESKTOP_SESSION", "XDG_MENU_PREFIX", "XDG_CONFIG_DIRS", "VERIMO_DOCS", "USERPROFILE",
                          "APPDATA", "LOCALAPPDATA"})
      Set(v, std::nullopt);
  }

  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Sets (or, with nullopt, removes) a variable until the test ends.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void Write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  static bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  }

  std::string root_, home_, config_, data_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace verimo::platform::test_support
