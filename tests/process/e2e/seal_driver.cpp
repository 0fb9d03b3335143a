// A small host for the application object, for process-level tests: it
// opens the store in a data folder, points the application at a seal
// server, seals the given paths (if any) and runs until every proof in the
// store is final. It prints "queued N" once the seals are safely on disk
// and "final" at the end.
//
//   seal_driver DATA_DIR SERVER_URL [--each] [PATH...]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "store/store.h"

using namespace verimo;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto st = store::Store::Open(argv[1]);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::shared_ptr<store::Store> store = std::move(*st);
  store->UpdateSettings([&](store::Settings& s) { s.Server = argv[2]; });
  auto a = std::make_shared<app::App>(store, "3.0.0", argv[0], base::OpenLog(argv[1]));
  a->Start();
  app::SealOptions opts;
  std::vector<std::string> paths;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--each") == 0) opts.Each = true;
    else paths.push_back(argv[i]);
  }
  if (!paths.empty()) {
    auto id = a->Sealer().SealPaths(paths, opts);
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().text().c_str());
      return 1;
    }
    for (;;) {
      auto v = a->Jobs().Get(*id);
      if (v && (v->State == "sending" || v->State == "done" || v->State == "failed")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    store->Flush();
    std::printf("queued %zu\n", a->Jobs().Get(*id)->Hashes.size());
    std::fflush(stdout);
  }
  // Besides the application's own poll loop (every 2 s), ask about unfinished
  // proofs more often, so the tests wait less for anchoring.
  std::map<std::string, int64_t> asked;
  for (;;) {
    bool final = true;
    for (const auto& p : store->Proofs())
      if (p.Status != "anchored" && p.Status != "test" && p.Status != "failed") final = false;
    if (final && store->QueueLen() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a->Poll().PollOnce(asked);
  }
  a->Quit();
  store->Close();
  std::printf("final\n");
  return 0;
}
