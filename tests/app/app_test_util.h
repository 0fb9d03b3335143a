// Shared set-up of the application's tests: a store in a fresh folder on a
// fake clock, and an application object bound to a given server address.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "base/clock.h"
#include "testutil/subprocess.h"

namespace verimo::testutil {

// Members are built in the order of declaration, so the folder and the clock exist before the
// constructor opens the store with them. Destruction runs the other way, and the folder goes last.
struct AppFixture {
  TempDir dir;
  // Store and application share this one clock, so advancing it moves the time for both.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(1'760'000'000'000);
  std::shared_ptr<store::Store> store;
  std::shared_ptr<app::App> app;

  explicit AppFixture(const std::string& server) {
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    auto s = store::Store::Open(dir / "data", {.clock = clock});
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    store = std::move(*s);
    // The address is stored before the application is created, so the application finds it in
    // place from the start.
    store->UpdateSettings([&](store::Settings& st) { st.Server = server; });
    app = std::make_shared<app::App>(store, "3.0.0", "/usr/bin/verimo", nullptr,
                                     app::App::Options{.clock = clock, .await_step = std::chrono::milliseconds(5)});
  }
  ~AppFixture() {
    // The order matters: the application is told to quit and this reference to it is dropped
    // before the store it works on is closed.
    app->Quit();
    app.reset();
    store->Close();
  }

  std::string File(const std::string& rel, const std::string& content) {
    std::string p = dir / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The stream is a temporary and is closed at the end of the statement, so the file can be read
    // right away.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Waits (in real time, bounded) until the job is in `state` or finished.
  std::string WaitState(const std::string& id, const std::string& state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto v = app->Jobs().Get(id);
      // An unknown id gives an empty string. Otherwise the result is the last state seen, possibly
      // "failed" or, after 20 s, an intermediate one, so the caller must compare it.
      if (!v) return "";
      if (v->State == state || v->State == "done" || v->State == "failed") return v->State;
      if (std::chrono::steady_clock::now() > deadline) return v->State;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// A bundle as the server sends it for a seal.
inline nlohmann::ordered_json BundleFor(const nlohmann::json& item, const std::string& status,
                                        const std::string& device = "0123456789abcdef0123456789abcdef") {
  // The ordered type keeps the members in the order written here when dumped. In `item`, mime,
  // label and prev may be missing; the other members read here must be present.
  nlohmann::ordered_json b;
  b["hash"] = item["hash"];
  b["proto"] = "vrm1";
  b["kind"] = item["kind"];
  b["size"] = item["size"];
  b["mime"] = item.value("mime", "");
  b["chunkRoot"] = item["chunkRoot"];
  b["vfp"] = nullptr;
  b["label"] = item.contains("label") ? item["label"] : nlohmann::json(nullptr);
  b["prev"] = item.contains("prev") ? item["prev"] : nlohmann::json(nullptr);
  b["capturedAt"] = item["capturedAt"];
  b["deviceId"] = device;
  b["publicKey"] = nullptr;
  b["signature"] = item["signature"];
  b["message"] = nullptr;
  b["leaf"] = std::string(64, 'a');
  b["proof"] = nlohmann::json::array();
  b["root"] = std::string(64, 'a');
  b["status"] = status;
  b["kindLabel"] = "file";
  b["next"] = nlohmann::json::array();
  b["receivedAt"] = 1;
  b["platform"] = "linux";
  b["signer"] = nullptr;
  b["manifest"] = nullptr;
  b["revoked"] = false;
  b["network"] = "casper-test";
  b["batch"] = nullptr;
  b["verifyUrl"] = "https://seal.example/v/" + item["hash"].get<std::string>();
  b["duplicate"] = false;
  return b;
}

}  // namespace verimo::testutil
