// Finishes what a data folder still has to do, as a user would who presses
// "retry all" until nothing is left: opens the store, points the program at
// a seal server, makes the whole queue due again and again (so the retry
// back-off of earlier failures does not stretch the run) and ends once every
// proof is final or failed and the queue is empty. Prints "final".
//
//   drain_driver DATA_DIR SERVER_URL
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "store/store.h"

using namespace verimo;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto st = store::Store::Open(argv[1]);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::shared_ptr<store::Store> store = std::move(*st);
  store->UpdateSettings([&](store::Settings& s) { s.Server = argv[2]; });
  auto a = std::make_shared<app::App>(store, "3.0.0", argv[0], base::OpenLog(argv[1]));
  a->Start();
  for (;;) {
    bool final = true;
    for (const auto& p : store->Proofs())
      if (p.Status != "anchored" && p.Status != "test" && p.Status != "failed") final = false;
    if (final && store->QueueLen() == 0) break;
    store->QueueKick();
    a->Queue().Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  a->Quit();
  store->Close();
  std::printf("final\n");
  return 0;
}
