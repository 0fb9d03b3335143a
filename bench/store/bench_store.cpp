// A store of 100,000 proofs: how long opening it, taking Proofs() and
// flushing the index take, each against a plain nlohmann parse of the same
// proofs/index.json measured in the same run.
//
//   bench_store [proofs] [folder]
// The folder (default: a new one under /tmp) is removed at the end unless
// given; the key protection's master key lives in the folder plus "-keys".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/store.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;

namespace {

std::string Hex(uint64_t n, int width) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(n));
  return buf;
}

// Milliseconds of the fastest of `runs` runs: the fastest run is the one
// least disturbed by other work on the machine.
double Best(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

store::Proof Sample(int i) {
  store::Proof p;
  p.Hash = Hex(0x9e3779b97f4a7c15ULL * (i + 1), 64);
  p.Name = "IMG_" + std::to_string(20240000 + i) + ".jpg";
  p.Path = "/home/user/Pictures/2024/holiday/" + p.Name;
  p.Size = 1'000'000 + i * 37;
  p.Mime = "image/jpeg";
  p.Kind = 2;
  p.CapturedAt = 1'700'000'000'000 + i * 1000LL;
  if (i % 5 == 0) p.Label = "contract draft " + std::to_string(i);
  p.Status = i % 10 ? "anchored" : "queued";
  p.DeviceID = Hex(0xabcdef12345ULL, 32);
  p.Source = i % 3 ? "manual" : "watch";
  if (i % 10) {
    p.TxHash = Hex(0x1234567ULL * (i / 500 + 1), 64);
    p.TxURL = "https://testnet.cspr.live/deploy/" + p.TxHash;
    p.BlockHeight = 4'000'000 + i / 500;
    p.AnchoredAt = p.CapturedAt + 600'000;
    p.Network = "casper-test";
    p.VerifyURL = "https://seal.verimo.example/v/" + p.Hash;
  }
  p.Thumb = true;
  p.Vfp = Hex(0x5555ULL * i, 64);
  p.Created = p.CapturedAt;  // some equal to each other
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  bool own = argc <= 2;
  std::string dir = own ? std::string("/tmp/verimo-bench-store-") + std::to_string(::getpid()) : argv[2];
  // The device key's protection gets a master key of its own next to the
  // store, never the user's real one.
  ::setenv("XDG_DATA_HOME", (dir + "-keys").c_str(), 1);

  {
    auto s = store::Store::Open(dir);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
      return 1;
    }
    for (int i = 0; i < n; ++i) (*s)->PutProof(Sample(i));
    (*s)->Close();
  }
  std::string index = dir + "/proofs/index.json";
  std::printf("store of %d proofs, index.json %.1f MiB\n", n, std::filesystem::file_size(index) / 1048576.0);

  const int runs = 5;
  // The baseline: read the file and parse it into a DOM, nothing more.
  double parse = Best(runs, [&] {
    auto text = store::ReadFile(index);
    auto j = nlohmann::json::parse(*text);
    if (j.size() != static_cast<size_t>(n)) std::abort();
  });

  std::unique_ptr<store::Store> st;
  double open = Best(runs, [&] {
    st.reset();
    auto s = store::Store::Open(dir, {.flush_interval = std::chrono::hours(1)});
    if (!s) std::abort();
    st = std::move(*s);
  });
  if (st->Proofs().size() != static_cast<size_t>(n)) std::abort();

  double proofs = Best(runs, [&] {
    auto all = st->Proofs();
    if (all.size() != static_cast<size_t>(n)) std::abort();
  });

  std::string any = Sample(n / 2).Hash;
  double flush = Best(runs, [&] {
    st->UpdateProof(any, [](store::Proof& p) { p.Label = "changed"; });
    st->Flush();  // builds the index under the lock, writes and syncs it
  });
  st.reset();

  std::printf("baseline  nlohmann parse of index.json   %8.1f ms\n", parse);
  std::printf("open      Store::Open                    %8.1f ms   ratio %.2f\n", open, open / parse);
  std::printf("proofs    Store::Proofs()                %8.1f ms   ratio %.2f\n", proofs, proofs / parse);
  std::printf("flush     Store::Flush() of the index    %8.1f ms   ratio %.2f\n", flush, flush / parse);

  if (own) {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(dir + "-keys");
  }
  return 0;
}
