// What the size of the history costs: data folders of 100,000 (and, when
// asked, 1,000,000) proofs against one of 1,000 proofs, measured in the same
// run, for what a user does: opening the store, `verimo seal --cli --each`
// of 2,000 new 4 KiB files end to end against the development seal server,
// `verimo verify --cli` of one file, the page's first list page, a
// substring search and /api/state through a running instance, and that
// instance's memory when idle; a search for a word whose matches grow with
// the history is shown beside them. Then, once, the import of a 100,000-proof
// data folder of the JSON era against a plain parse of its index.json.
//
//   bench_store [large-count ...]      (default: 100000)
//
// Folders are made under /tmp and removed at the end; the key protection's
// master key lives beside them, never the user's real one.
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../seal_server_proc.h"
#include "store/store.h"

extern char** environ;

using namespace verimo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kBaseline = 1000;
constexpr int kSealFiles = 2000;
// The search's word is in the same number of names in every folder, spread
// through its history, so that each search gives the same answer and the
// ratio shows what the history costs, not a longer answer.
const char* kWord = "zebra";
constexpr int kWordNames = 100;
// A word in one label of every five, whose matches grow with the history:
// shown, not held to a goal.
const char* kCommonWord = "contract";

std::string g_root;  // everything of this run
std::string g_server;

std::string Hex(uint64_t n, int width) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(n));
  return buf;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds of the fastest of `runs` runs: the fastest run is the one
// least disturbed by other work on the machine.
double Best(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, Ms(Clock::now() - t));
  }
  return best;
}

store::Proof Sample(int i, int n) {
  store::Proof p;
  p.Hash = Hex(0x9e3779b97f4a7c15ULL * (i + 1), 16) + Hex(i, 48);
  p.Name = (i % std::max(1, n / kWordNames) == 5 ? std::string("safari-") + kWord + "-" : std::string("IMG_")) +
           std::to_string(20240000 + i) + ".jpg";
  p.Path = "/home/user/Pictures/2024/holiday/" + p.Name;
  p.Size = 1'000'000 + i * 37;
  p.Mime = "image/jpeg";
  p.Kind = 2;
  p.CapturedAt = 1'700'000'000'000 + i * 1000LL;
  if (i % 5 == 0) p.Label = std::string(kCommonWord) + " draft " + std::to_string(i);
  p.Status = i % 10 ? "anchored" : "failed";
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
  p.Vfp = Hex(0x5555ULL * i, 64);
  p.Created = p.CapturedAt;
  return p;
}

// A data folder of n proofs, made by direct inserts in one transaction.
std::string MakeFolder(int n) {
  std::string dir = g_root + "/data-" + std::to_string(n);
  auto s = store::Store::Open(dir);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
    std::exit(1);
  }
  (*s)->UpdateSettings([](store::Settings& x) { x.Server = g_server; });
  auto done = (*s)->Atomically([&] {
    for (int i = 0; i < n; ++i) (*s)->PutProof(Sample(i, n));
  });
  if (!done) {
    std::fprintf(stderr, "fill: %s\n", done.error().text().c_str());
    std::exit(1);
  }
  (*s)->Close();
  return dir;
}

std::vector<std::string> Env(const std::string& data) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("VERIMO_") || v.starts_with("XDG_DATA_HOME=")) continue;
    env.emplace_back(v);
  }
  env.push_back("VERIMO_HOME=" + data);
  env.push_back("VERIMO_NO_BROWSER=1");
  env.push_back("VERIMO_LANG=en");
  // A lock of its own: a Verimo run of the user must not hold the benchmark up.
  env.push_back("VERIMO_INSTANCE=bench-store-" + std::to_string(::getpid()));
  env.push_back("XDG_DATA_HOME=" + g_root + "/keys");
  return env;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool quiet) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs the program to its end; the exit code.
int Run(const std::vector<std::string>& args, const std::string& data) {
  pid_t pid = Spawn(args, Env(data), true);
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const std::string& Exe() {
  static const std::string exe = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";
  return exe;
}

// `seal --cli --each` of kSealFiles new files of 4 KiB, end to end.
double SealRun(const std::string& data, int round) {
  std::string in = g_root + "/in-" + std::to_string(round);
  fs::create_directories(in);
  std::string block(4096, 'x');
  for (int i = 0; i < kSealFiles; ++i) {
    std::string head = "round " + std::to_string(round) + " file " + std::to_string(i) + "\n";
    std::ofstream(in + "/f" + std::to_string(i) + ".txt") << head << block.substr(head.size());
  }
  auto t = Clock::now();
  int code = Run({Exe(), "seal", "--cli", "--each", in}, data);
  double ms = Ms(Clock::now() - t);
  if (code != 0) {
    std::fprintf(stderr, "seal --cli ended with %d\n", code);
    std::exit(1);
  }
  return ms;
}

double VerifyRun(const std::string& data) {
  std::string file = g_root + "/verify-me.txt";
  if (!fs::exists(file)) std::ofstream(file) << "a file nobody sealed\n";
  return Best(3, [&] {
    int code = Run({Exe(), "verify", "--cli", file}, data);
    if (code != 3 && code != 0) {
      std::fprintf(stderr, "verify --cli ended with %d\n", code);
      std::exit(1);
    }
  });
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

struct Page {
  double first = 0, search = 0, common = 0, state = 0;
  long rss_kib = 0;
  long long search_total = -1, common_total = -1;
};

// A running instance of the folder: the page's requests, then its memory
// after it has been left alone for a moment.
Page Instance(const std::string& data) {
  fs::remove(data + "/instance.json");
  pid_t pid = Spawn({Exe(), "--background"}, Env(data), true);
  nlohmann::json inst;
  for (int i = 0; i < 600 && inst.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream f(data + "/instance.json");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("port")) inst = j;
  }
  if (inst.is_null()) {
    std::fprintf(stderr, "the instance did not start\n");
    std::exit(1);
  }
  httplib::Client c("127.0.0.1", inst["port"].get<int>());
  c.set_keep_alive(true);
  c.set_read_timeout(60, 0);
  c.set_default_headers({{"X-VRM-Token", inst["token"].get<std::string>()}});
  Page p;
  auto get = [&](const std::string& path, long long* total = nullptr, int runs = 20) {
    return Best(runs, [&] {
      auto r = c.Get(path);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "%s failed\n", path.c_str());
        std::exit(1);
      }
      if (total) *total = nlohmann::json::parse(r->body)["total"].get<long long>();
    });
  };
  p.first = get("/api/proofs?offset=0&limit=50");
  p.search = get(std::string("/api/proofs?q=") + kWord + "&offset=0&limit=50", &p.search_total);
  p.common = get(std::string("/api/proofs?q=") + kCommonWord + "&offset=0&limit=50", &p.common_total, 5);
  p.state = get("/api/state");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  p.rss_kib = RssKiB(pid);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return p;
}

struct Row {
  int n = 0;
  double open = 0, seal = 0, verify = 0;
  Page page;
};

Row Measure(int n) {
  std::printf("data folder of %d proofs ...\n", n);
  std::fflush(stdout);
  Row r;
  r.n = n;
  auto t = Clock::now();
  std::string data = MakeFolder(n);
  std::printf("  made in %.1f s, verimo.db %.1f MiB\n", Ms(Clock::now() - t) / 1000,
              fs::file_size(data + "/" + store::kDbFile) / 1048576.0);
  r.open = Best(3, [&] {
    auto s = store::Store::Open(data);
    if (!s) std::exit(1);
    (*s)->Close();
  });
  r.verify = VerifyRun(data);
  r.page = Instance(data);
  // The better of two runs of new files each: the seal server and the
  // machine's other work make a single run noisy.
  r.seal = std::min(SealRun(data, 2 * n), SealRun(data, 2 * n + 1));
  std::printf("  open %.1f ms, seal %.0f ms, verify %.1f ms, first page %.2f ms, search %.2f ms (%lld found), "
              "common word %.2f ms (%lld found), state %.2f ms, idle RSS %.1f MiB\n",
              r.open, r.seal, r.verify, r.page.first, r.page.search, r.page.search_total, r.page.common,
              r.page.common_total, r.page.state,
              r.page.rss_kib / 1024.0);
  std::fflush(stdout);
  return r;
}

// The folder of n proofs as the JSON store kept it, its import timed
// against a plain parse of its index.json.
void ImportOnce(const std::string& data, int n) {
  std::string old = g_root + "/json-" + std::to_string(n);
  size_t records = 0;  // n and the proofs the seal runs added
  fs::create_directories(old + "/proofs");
  fs::copy_file(data + "/" + store::kSettingsFile, old + "/" + store::kSettingsFile);
  fs::copy_file(data + "/" + store::kKeyFile, old + "/" + store::kKeyFile);
  {
    auto s = store::Store::Open(data);
    if (!s) std::exit(1);
    std::ofstream out(old + "/" + store::kIndexFile);
    out << '[';
    (void)(*s)->ForEachProof([&](const store::Proof& p) {
      base::JsonWriter w;
      p.WriteJson(w);
      if (records++) out << ',';
      out << w.str();
      return true;
    });
    out << "]\n";
  }
  const std::string index = old + "/" + store::kIndexFile;
  const double mib = fs::file_size(index) / 1048576.0;
  double parse = Best(1, [&] {
    auto text = platform::ReadFile(index);
    auto j = nlohmann::json::parse(*text);
    if (j.size() != records) std::abort();
  });
  size_t imported = 0;
  double import = Best(1, [&] {
    auto s = store::Store::Open(old);
    if (!s) std::exit(1);
    for (const auto& [status, k] : (*s)->ProofCounts()) imported += static_cast<size_t>(k);
    (*s)->Close();
  });
  // An upgrade keeps every proof.
  if (imported != records) {
    std::fprintf(stderr, "the import kept %zu of %zu proofs\n", imported, records);
    std::exit(1);
  }
  std::printf("\nimport of a JSON data folder of %zu proofs (index.json %.1f MiB), all %zu kept: %.0f ms; "
              "plain parse of index.json %.0f ms; ratio %.2f (goal <= 2)\n",
              records, mib, imported, import, parse, import / parse);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes.push_back(100000);
  g_root = "/tmp/verimo-bench-store-" + std::to_string(::getpid());
  fs::create_directories(g_root + "/keys");
  ::setenv("XDG_DATA_HOME", (g_root + "/keys").c_str(), 1);
  if (!fs::exists(Exe())) {
    std::fprintf(stderr, "%s is missing: build the program first\n", Exe().c_str());
    return 1;
  }
  auto srv = bench::StartSealServer({"--db", ":memory:", "--batch-interval", "500ms"});
  if (srv.url.empty()) {
    std::fprintf(stderr, "seal server did not start\n");
    return 1;
  }
  g_server = srv.url;

  Row base = Measure(kBaseline);
  std::vector<Row> rows;
  for (int n : sizes) rows.push_back(Measure(n));

  std::printf("\nratios against the folder of %d proofs (goal in brackets):\n", kBaseline);
  std::printf("%10s %10s %10s %10s %10s %10s %10s %10s %12s\n", "proofs", "open", "seal", "verify", "1st page",
              "search", "state", "idle RSS", "RSS MiB");
  std::printf("%10s %10s %10s %10s %10s %10s %10s %10s %12s\n", "", "(3)", "(1.3)", "(1.3)", "(3)", "(3)", "(1.5)",
              "(1.5)", "(80 at 1M)");
  for (const auto& r : rows)
    std::printf("%10d %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %12.1f\n", r.n, r.open / base.open,
                r.seal / base.seal, r.verify / base.verify, r.page.first / base.page.first,
                r.page.search / base.page.search, r.page.state / base.page.state,
                static_cast<double>(r.page.rss_kib) / base.page.rss_kib, r.page.rss_kib / 1024.0);

  for (int n : sizes)
    if (n >= 100000) {
      ImportOnce(g_root + "/data-" + std::to_string(n), n);
      break;
    }

  ::kill(srv.pid, SIGTERM);
  ::waitpid(srv.pid, nullptr, 0);
  // VERIMO_BENCH_KEEP leaves the data folders behind for a closer look.
  if (std::getenv("VERIMO_BENCH_KEEP")) {
    std::printf("kept: %s\n", g_root.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
