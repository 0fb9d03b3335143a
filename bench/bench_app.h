// The application of a benchmark: a fresh data folder bound to a seal
// server, started, and quit and closed when it goes out of scope.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "store/store.h"

namespace verimo::bench {

struct BenchApp {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<app::App> app;

  // Ends the benchmark when the folder cannot be opened.
  BenchApp(const std::string& data_dir, const std::string& server) {
    auto st = store::Store::Open(data_dir);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      std::exit(1);
    }
    store = std::move(*st);
    store->UpdateSettings([&](store::Settings& s) { s.Server = server; });
    app = std::make_shared<app::App>(store, "3.0.0", "bench", nullptr);
    app->Start();
  }
  ~BenchApp() {
    app->Quit();
    app.reset();
    store->Close();
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;
};

// The job's ID, or the benchmark ends with the error.
inline std::string OrExit(const base::Result<std::string>& id) {
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().text().c_str());
    std::exit(1);
  }
  return *id;
}

}  // namespace verimo::bench
