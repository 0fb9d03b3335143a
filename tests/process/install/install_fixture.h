// A fresh user for each test: HOME and the XDG folders inside a new
// temporary folder, removed afterwards, with the environment put back; a
// store in the default data folder and an application object whose
// executable is a file of the test's choosing.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "base/clock.h"
#include "platform/folders.h"
#include "platform/temp_home.h"
#include "store/store.h"

namespace verimo::install_test {

namespace fs = std::filesystem;

class FreshUser : public platform::test_support::TempHome {
 public:
  using TempHome::Read;

 protected:
  void SetUp() override {
    TempHome::SetUp();
    runtime_ = root_ + "/run";
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    Set("XDG_RUNTIME_DIR", runtime_);
    Set("VERIMO_LANG", "en");
    // Nor may a data folder of the caller or a display reach the program.
    for (const char* v : {"VERIMO_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) Set(v, std::nullopt);
  }

  void TearDown() override {
    app_.reset();
    if (store_) store_->Close();
    store_.reset();
    TempHome::TearDown();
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

  std::string runtime_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(1'760'000'000'000);
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<app::App> app_;
};

}  // namespace verimo::install_test
