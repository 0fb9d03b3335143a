// A folder of many small files: sealing it as one package and verifying it,
// each against `find … | xargs sha256sum` over the same folder in the same
// run.
//
//   ninja -C build bench_folder verimo-sealserver
//   taskset -c 0,1 build/bench/verify/bench_folder [FOLDER] [FILES] [flat]
//
// Makes FILES (default 100,000) files of 4 KiB in folders of 1,000 (with
// "flat": all in the one folder), starts
// the development seal server, then three rounds of: the baseline; a
// package seal until its seal is queued (a fresh data folder each round);
// the folder's verification until its verdict is in. Prints every round
// and the best of each (the floor on a busy machine).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "app/app.h"
#include "bench_app.h"
#include "platform/child_process.h"
#include "seal_server_proc.h"
#include "store/store.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double Baseline(const std::string& folder) {
  auto t = Clock::now();
  auto r = platform::RunChild(
      {"sh", "-c", "find \"$1\" -type f -print0 | xargs -0 sha256sum > /dev/null", "sh", folder});
  if (!r || r->exit_code != 0) std::fprintf(stderr, "find | xargs sha256sum failed\n");
  return Since(t);
}

struct Times {
  double seal = 0, verify = 0;
};

Times Round(const std::string& root, const std::string& server, const std::string& folder, int round) {
  bench::BenchApp b(root + "/data" + std::to_string(round), server);
  auto wait = [&](const std::string& id, bool until_queued) {
    for (;;) {
      auto v = b.app->Jobs().Get(id);
      if (v->State == "done" || v->State == "failed" || (until_queued && v->State == "sending")) return *v;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  Times out;
  auto t = Clock::now();
  wait(bench::OrExit(b.app->Sealer().SealPaths({folder}, {})), true);
  out.seal = Since(t);
  while (b.store->QueueLen() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t = Clock::now();
  auto v = wait(bench::OrExit(b.app->Verifier().VerifyPaths({folder}, "manual")), false);
  out.verify = Since(t);
  if (v.State != "done") std::fprintf(stderr, "verification ended %s: %s\n", v.State.c_str(), v.Error.c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root =
      argc > 1 && argv[1][0] ? argv[1] : fs::temp_directory_path().string() + "/verimo-bench-folder";
  const int files = argc > 2 && argv[2][0] ? std::max(1, std::atoi(argv[2])) : 100000;
  const int per_folder = argc > 3 && std::string(argv[3]) == "flat" ? files : 1000;
  fs::remove_all(root);
  const std::string folder = root + "/tree";
  ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
  std::mt19937_64 rng(7);
  std::string buf(4096, '\0');
  for (int i = 0; i < files; ++i) {
    const std::string sub = folder + "/d" + std::to_string(i / per_folder);
    if (i % per_folder == 0) fs::create_directories(sub);
    for (size_t k = 0; k < buf.size(); k += 8) *reinterpret_cast<uint64_t*>(&buf[k]) = rng();
    std::ofstream(sub + "/f" + std::to_string(i) + ".bin", std::ios::binary) << buf;
  }

  auto srv = bench::StartSealServer({"--db", ":memory:", "--batch-interval", "500ms"});
  if (srv.url.empty()) {
    std::fprintf(stderr, "seal server did not start\n");
    return 1;
  }
  Times best{1e9, 1e9};
  double base_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double base = Baseline(folder);
    const Times t = Round(root, srv.url, folder, round);
    std::printf("round %d: find | xargs sha256sum %.3f s, package seal %.3f s (%.2f x), verification %.3f s (%.2f x)\n",
                round + 1, base, t.seal, t.seal / base, t.verify, t.verify / base);
    base_best = std::min(base_best, base);
    best.seal = std::min(best.seal, t.seal);
    best.verify = std::min(best.verify, t.verify);
  }
  std::printf("%d files of 4 KiB, best of 3: find | xargs sha256sum %.3f s\n", files, base_best);
  std::printf("package seal:        %.3f s = %.2f x baseline (goal <= 1.0)\n", best.seal, best.seal / base_best);
  std::printf("folder verification: %.3f s = %.2f x baseline (goal <= 1.1)\n", best.verify, best.verify / base_best);
  ::kill(srv.pid, SIGTERM);
  ::waitpid(srv.pid, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
