// Runs the application with one watched folder until told to stop, for the
// process-level tests of the watcher.
//
//   watch_driver DATA_DIR SERVER_URL FOLDER
//
// Prints "ready <watch id>" once running, then every change it sees as a
// line: "proof <hash> <status>" and "status <files> <pending> <error or ->"
// for the watch. "quit" or the end of standard input stops the application,
// flushes the store and exits 0.
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>
#include <string>

#include "app/app.h"
#include "app/watch.h"
#include "base/logger.h"
#include "store/store.h"

using namespace verimo;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: watch_driver DATA_DIR SERVER_URL FOLDER\n";
    return 2;
  }
  auto st = store::Store::Open(argv[1]);
  if (!st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  std::shared_ptr<store::Store> store = std::move(*st);
  store->UpdateSettings([&](store::Settings& s) { s.Server = argv[2]; });
  auto app = std::make_shared<app::App>(store, "3.0.0", argv[0], base::OpenLog(argv[1]));
  app->Start();
  auto w = app->GetWatcher()->AddWatch(argv[3], true, "", false, false);
  if (!w) {
    std::cerr << w.error().text() << "\n";
    return 1;
  }
  std::cout << "ready " << w->ID << std::endl;

  // Standard input only tells when to stop.
  std::atomic<bool> stop{false};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    stop = true;
  });
  std::map<std::string, std::string> shown;
  std::string last_status;
  while (!stop) {
    for (const auto& p : store->Proofs()) {
      auto& s = shown[p.Hash];
      if (s != p.Status) {
        s = p.Status;
        std::cout << "proof " << p.Hash << " " << p.Status << std::endl;
      }
    }
    auto all = app->GetWatcher()->Status();
    if (auto it = all.find(w->ID); it != all.end()) {
      const auto& s = it->second;
      std::string line = "status " + std::to_string(s.Files) + " " + std::to_string(s.Pending) + " " +
                         (s.Error.empty() ? "-" : s.Error);
      if (line != last_status) std::cout << (last_status = line) << std::endl;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  input.join();
  app->Quit();
  app.reset();
  store->Close();
  return 0;
}
