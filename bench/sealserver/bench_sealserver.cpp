// The development seal server alone: how many seals it accepts per second.
//
//   ninja -C build bench_sealserver && build/bench/sealserver/bench_sealserver [BATCHES_PER_CONNECTION]
//
// A load driver submits pre-signed batches of 500 new seals from 4
// connections at once to a server on a fresh database file, and prints the
// seals accepted per second next to what `openssl speed -seconds 2
// ecdsap256` measures for one core's signature checks in the same run
// (before and after the load, averaged). Each seal costs the server one
// signature check, so the goal is at least 0.6 × (one core's
// verifications per second) × (the number of cores).
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "base/json_writer.h"
#include "core/device_key.h"
#include "core/fingerprint.h"
#include "platform/process.h"
#include "seal_server_proc.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kConnections = 4;
constexpr int kBatch = 500;

// One core's ECDSA P-256 verifications per second, by openssl's own count.
double OpensslVerifyRate() {
  auto r = platform::RunCapture({"openssl", "speed", "-seconds", "2", "ecdsap256"});
  if (!r || r->exit_code != 0) return 0;
  std::istringstream in(r->out);
  std::string line;
  double rate = 0;
  while (std::getline(in, line)) {
    if (line.find("nistp256") == std::string::npos || line.find("ecdsa") == std::string::npos) continue;
    std::istringstream f(line);
    std::string tok, last;
    while (f >> tok) last = tok;
    rate = std::atof(last.c_str());  // the last column: verify/s
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_conn = argc > 1 ? std::atoi(argv[1]) : 8;
  std::string root = fs::temp_directory_path().string() + "/verimo-bench-sealserver";
  fs::remove_all(root);
  fs::create_directories(root);

  // Pre-signed bodies: every seal is new to the server.
  auto key = core::NewKey();
  if (!key) return 1;
  base::JsonWriter kw;
  key->JWK().WriteJson(kw);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::vector<std::string>> bodies(kConnections);
  int n = 0;
  for (int c = 0; c < kConnections; ++c) {
    for (int b = 0; b < per_conn; ++b) {
      base::JsonWriter w;
      w.BeginObject().Key("items").BeginArray();
      for (int i = 0; i < kBatch; ++i, ++n) {
        api::SubmitItem it;
        it.Hash = core::SHA256Hex("bench seal " + std::to_string(n));
        it.Kind = 2;
        it.CapturedAt = now;
        it.Size = 4096;
        it.Mime = "application/octet-stream";
        it.ChunkRoot = it.Hash;
        it.Signature = *key->Sign(it.Message());
        it.WriteJson(w);
      }
      w.EndArray().Key("publicKey").Raw(kw.str()).Field("platform", "linux").EndObject();
      bodies[c].push_back(w.str());
    }
  }

  // The baseline is measured before and after the load and averaged: on a
  // shared machine the speed of the cores drifts within a run.
  const double verify_before = OpensslVerifyRate();

  auto srv = bench::StartSealServer({"--db", root + "/seals.db"});
  if (srv.url.empty()) {
    std::fprintf(stderr, "seal server did not start\n");
    return 1;
  }
  const pid_t pid = srv.pid;
  const std::string url = srv.url;

  std::atomic<long> accepted{0}, refused{0};
  auto t = Clock::now();
  {
    std::vector<std::jthread> conns;
    for (int c = 0; c < kConnections; ++c)
      conns.emplace_back([&, c] {
        httplib::Client http(url);
        http.set_keep_alive(true);
        http.set_read_timeout(120, 0);
        for (const auto& body : bodies[c]) {
          auto r = http.Post("/api/submit/batch", body, "application/json");
          if (!r || r->status != 200) {
            refused += kBatch;
            continue;
          }
          // Every accepted seal answers with its bundle, which has a leaf.
          long ok = 0;
          for (size_t p = 0; (p = r->body.find("\"leaf\":", p)) != std::string::npos; ++p) ++ok;
          accepted += ok;
          refused += kBatch - ok;
        }
      });
  }
  double secs = std::chrono::duration<double>(Clock::now() - t).count();
  ::kill(pid, SIGTERM);
  struct rusage ru {};
  ::wait4(pid, nullptr, 0, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fs::remove_all(root);

  const double verify_after = OpensslVerifyRate();
  const double verify = verify_before > 0 && verify_after > 0 ? (verify_before + verify_after) / 2 : 0;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double rate = accepted / secs;
  std::printf("seal server: %ld seals accepted (%ld refused) in %.3f s from %d connections, batches of %d\n",
              accepted.load(), refused.load(), secs, kConnections, kBatch);
  std::printf("accepted:    %10.0f seals/s\n", rate);
  std::printf("baseline:    %10.0f ECDSA P-256 verifications/s on one core (openssl speed; %.0f before, %.0f after), %u cores\n",
              verify, verify_before, verify_after, cores);
  if (verify > 0)
    std::printf("ratio:       %10.2f of one core's rate x cores (goal at least 0.60)\n", rate / (verify * cores));
  // openssl counts its own CPU time, not the wall clock; on a machine shared
  // with other work the same measure of the server is the fairer comparison.
  std::printf("server CPU:  %10.3f s, %.0f seals per CPU second, %.2f of openssl's per-core rate\n", cpu,
              accepted / cpu, verify > 0 ? accepted / cpu / verify : 0.0);
  return refused == 0 ? 0 : 1;
}
