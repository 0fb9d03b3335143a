// Sealing speed against the development seal server.
//
//   ninja -C build bench_seal verimo-sealserver && build/bench/seal/bench_seal [FOLDER]
//
// Seals a folder of 10,000 files of 4 KiB (each file on its own, then the
// folder as one package) and a 1 GiB file, and prints for each the time
// until every seal is queued, as a ratio to `sha256sum` over the same files
// in the same run, and until every seal is sent, as a ratio to the first.
// The separate seals run three times; their row shows the best of each.
// Last, the floor: what sealing 10,000 files separately cannot do without
// (their signatures, the server's checks of them, their proof files made
// and replaced), each piece timed alone on two threads.
// A second argument "each" runs only the separate seals:
//   build/bench/seal/bench_seal "" each
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_app.h"
#include "core/device_key.h"
#include "platform/files.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "seal_server_proc.h"
#include "store/store.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double Sha256sum(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"sha256sum"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto t = Clock::now();
  auto r = platform::RunChild(argv);
  if (!r || r->exit_code != 0) std::fprintf(stderr, "sha256sum failed\n");
  return Since(t);
}

struct Times {
  double queued, sent;
};

Times Seal(const std::string& root, const std::string& server, const std::vector<std::string>& paths,
           app::SealOptions opts) {
  static int run = 0;
  bench::BenchApp b(root + "/data" + std::to_string(run++), server);
  auto t = Clock::now();
  const std::string id = bench::OrExit(b.app->Sealer().SealPaths(paths, opts));
  Times out{};
  // The job's state only: a whole view reads every proof of the job, which
  // the time until queued would count.
  const app::JobPtr job = b.app->Jobs().Find(id);
  for (;;) {
    std::string state;
    b.app->Jobs().Read(job, [&](const app::Job& j) { state = j.State; });
    if (state == "sending" || state == "done" || state == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  out.queued = Since(t);
  while (b.store->QueueLen() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  out.sent = Since(t);
  return out;
}

// Seconds for `fn(i)` over i = 0..n-1 on two threads, the cores of a
// two-core machine.
double OnTwo(size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto t = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int k = 0; k < 2; ++k)
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
      });
  }
  return Since(t);
}

// What no way of sealing 10,000 files can do without, each piece alone on
// the same cores: one signature per seal, one check of it by the server,
// each proof file made once before its seal is queued and replaced once
// when its bundle arrives (in one folder, as the data folder keeps them).
void Floor(const std::string& root, double base) {
  constexpr size_t kN = 10000;
  auto key = core::NewKey();
  if (!key) return;
  const core::SignatureVerifier check(key->JWK());
  std::vector<std::string> messages(kN), sigs(kN);
  for (size_t i = 0; i < kN; ++i) messages[i] = "vrm1|" + std::to_string(i) + "|2|1760000000000||4096|x";
  const double sign = OnTwo(kN, [&](size_t i) { sigs[i] = *key->Sign(messages[i]); });
  const double verify = OnTwo(kN, [&](size_t i) { (void)check.Verify(messages[i], sigs[i]); });
  // A proof file of a 4 KiB file with its bundle is about this long.
  const std::string text(1800, 'x');
  const std::string dir = root + "/floor";
  fs::create_directories(dir);
  auto name = [&](size_t i) {
    std::string h = std::to_string(i);
    return dir + "/" + std::string(64 - h.size(), '0') + h + ".verimo";
  };
  const double made = OnTwo(kN, [&](size_t i) {
    (void)platform::WriteFileAtomic(name(i), text, platform::Durability::kRenameOnly);
  });
  const double replaced = OnTwo(kN, [&](size_t i) {
    (void)platform::WriteFileAtomic(name(i), text, platform::Durability::kRenameOnly);
  });
  fs::remove_all(dir);
  std::printf("floor, each piece alone on two threads: 10,000 signatures %.3f s, their checks %.3f s, "
              "proof files made %.3f s, replaced %.3f s\n",
              sign, verify, made, replaced);
  std::printf("  until queued: sha256sum / 2 + signatures + files made = %.3f s (%.2f x sha256sum); "
              "until sent: that + checks + files replaced = %.3f s\n",
              base / 2 + sign + made, (base / 2 + sign + made) / base, base / 2 + sign + made + verify + replaced);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 && argv[1][0] ? argv[1] : fs::temp_directory_path().string() + "/verimo-bench-seal";
  const bool only_each = argc > 2 && std::string(argv[2]) == "each";
  fs::remove_all(root);
  fs::create_directories(root + "/many");
  ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
  std::mt19937_64 rng(1);
  std::vector<std::string> many;
  std::string buf(4096, '\0');
  for (int i = 0; i < 10000; ++i) {
    for (auto& c : buf) c = static_cast<char>(rng());
    std::string p = root + "/many/f" + std::to_string(i) + ".bin";
    std::ofstream(p, std::ios::binary) << buf;
    many.push_back(p);
  }
  std::string big = root + "/big.bin";
  if (!only_each) {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      for (size_t k = 0; k < block.size(); k += 8) *reinterpret_cast<uint64_t*>(&block[k]) = rng();
      out << block;
    }
  }

  // The development seal server, fast batches; a fresh one for each round
  // of separate seals, so that every round's seals are new to the server
  // and each one's signature is checked, as at a first seal.
  bench::SealServerProc srv;
  auto fresh_server = [&] {
    if (srv.pid > 0) {
      ::kill(srv.pid, SIGTERM);
      ::waitpid(srv.pid, nullptr, 0);
    }
    srv = bench::StartSealServer({"--db", ":memory:", "--batch-interval", "500ms"});
    if (srv.url.empty()) {
      std::fprintf(stderr, "seal server did not start\n");
      std::exit(1);
    }
    return srv.url;
  };

  std::printf("baseline: sha256sum over the same files, measured in this run\n");
  // The separate seals three times, each beside its own baseline: the best
  // of each is the floor on a machine shared with other work.
  double base_many = 1e9;
  Times each{1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    const std::string server = fresh_server();
    const double base = Sha256sum(many);
    const Times t = Seal(root, server, {root + "/many"}, {.Each = true});
    std::printf("round %d: sha256sum %.3f s, queued %.3f s, sent %.3f s\n", round + 1, base, t.queued, t.sent);
    base_many = std::min(base_many, base);
    each.queued = std::min(each.queued, t.queued);
    each.sent = std::min(each.sent, t.sent);
  }
  Times pkg{}, one{};
  double base_big = 1;
  if (!only_each) {
    const std::string server = fresh_server();
    pkg = Seal(root, server, {root + "/many"}, {});
    base_big = Sha256sum({big});
    one = Seal(root, server, {big}, {});
  }
  auto row = [](const char* name, double base, Times t) {
    std::printf("%-28s sha256sum %7.3f s  queued %7.3f s (%5.2f x sha256sum)  sent %7.3f s (%5.2f x queued)\n",
                name, base, t.queued, t.queued / base, t.sent, t.sent / t.queued);
  };
  row("10,000 x 4 KiB, each", base_many, each);
  if (!only_each) {
    row("10,000 x 4 KiB, package", base_many, pkg);
    row("1 GiB file", base_big, one);
  }
  Floor(root, base_many);
  std::printf("goals: 10,000 separate seals queued within 2.0 x sha256sum, sent within 2.0 x queued\n");
  ::kill(srv.pid, SIGTERM);
  ::waitpid(srv.pid, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
