// The page's API under load: /api/state and /api/proofs with a store of 100
// and of 100,000 proofs, eight clients at once, as ratios against
// /i18n.json served by the same server in the same run, and the search
// against one `grep -c` of the same word over the proofs as one JSON list
// (index.json, as a backup carries it). Then, on one
// kept-alive connection, 200 sequential requests each of /api/state,
// /ipc/ping and /i18n.json, with the accepted socket as shipped
// (TCP_NODELAY) and with Nagle's algorithm switched back on. Last, the
// size and time of /api/state while twelve finished jobs of 10,000 files
// each are shown, against the state of an empty data folder (goal: at most
// 32 KB and 1.5 times the empty state's time).
//
//   bench_ui [large-count]       (default 100000)
//   bench_ui --state             only the last part
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app.h"
#include "app/verify.h"
#include "store/store.h"
#include "ui/api.h"
#include "ui/commands.h"
#include "ui/server.h"

extern char** environ;

namespace {

using namespace verimo;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kPerClient = 60;
constexpr int kSequential = 200;
const char* kWord = "zebra";

struct Stats {
  double median = 0, p99 = 0;  // microseconds
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One test instance: a store of `n` proofs, the application and the UI
// server with the page's API.
struct Instance {
  std::string dir;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<app::App> a;
  std::unique_ptr<ui::Server> srv;
  std::unique_ptr<ui::API> api;
  std::unique_ptr<ui::Commands> cmds;
  std::thread serving;
  std::atomic<bool> nagle{false};

  explicit Instance(size_t n) {
    char tmpl[] = "/tmp/bench-ui-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto s = store::Store::Open(dir + "/data");
    if (!s) {
      std::fprintf(stderr, "store: %s\n", s.error().text().c_str());
      std::exit(1);
    }
    st = std::move(*s);
    st->UpdateSettings([](store::Settings& x) { x.Server = "http://127.0.0.1:1"; });
    static const char* kStatus[] = {"anchored", "anchored", "anchored", "submitted", "failed", "queued"};
    // One transaction for all, as an import would make them.
    auto fill = [&] {
      for (size_t i = 0; i < n; ++i) {
        store::Proof p;
        p.Hash = HashOf(i);
        // One name in a hundred holds the word searched for.
        p.Name = (i % 100 == 0 ? std::string("holiday-") + kWord + "-" : std::string("document-")) + std::to_string(i) + ".pdf";
        p.Size = 1000 + static_cast<int64_t>(i);
        p.Mime = "application/pdf";
        p.Kind = 2;
        p.CapturedAt = 1'760'000'000'000 + static_cast<int64_t>(i);
        p.Status = kStatus[i % 6];
        p.DeviceID = "0123456789abcdef0123456789abcdef";
        p.Source = "manual";
        p.Created = p.CapturedAt;
        st->PutProof(std::move(p));
      }
    };
    (void)st->Atomically(fill);
    {
      // The proofs as a backup's index.json holds them, for grep.
      FILE* out = std::fopen(Index().c_str(), "w");
      if (!out) std::exit(1);
      std::fputc('[', out);
      (void)st->ForEachProof([&](const store::Proof& p) {
        base::JsonWriter w;
        p.WriteJson(w);
        std::fputs(w.str().c_str(), out);
        std::fputc(',', out);
        return true;
      });
      std::fputs("]\n", out);
      std::fclose(out);
    }
    a = std::make_shared<app::App>(st, "3.0.0", "/nonexistent/verimo", nullptr);
    auto created = ui::Server::New({.on_connection = [this](int fd) {
      if (!nagle.load()) return;
      int zero = 0;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &zero, sizeof zero);
    }});
    if (!created) std::exit(1);
    srv = std::move(*created);
    api = ui::RegisterAPI(a, *srv);
    cmds = std::make_unique<ui::Commands>(
        a, *srv, [](app::App& x, const std::vector<std::string>& p, std::string_view src) {
          return x.Verifier().VerifyPaths(p, src);
        });
    cmds->Register();
    serving = std::thread([this] { (void)srv->Serve(); });
  }
  ~Instance() {
    srv->Shutdown();
    serving.join();
    cmds.reset();
    api.reset();
    a->Quit();
    srv.reset();
    a.reset();
    st->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Index() const { return dir + "/index.json"; }

  // Registers finished seal jobs of `per_job` proofs each, the proofs taken
  // in store order (as made by the constructor).
  void AddJobs(size_t jobs, size_t per_job) {
    for (size_t j = 0; j < jobs; ++j) {
      auto job = std::make_shared<app::Job>();
      job->Kind = "seal";
      job->Title = "folder " + std::to_string(j);
      job->Source = "manual";
      job->State = "done";
      job->FilesTotal = static_cast<int>(per_job);
      job->FilesDone = static_cast<int32_t>(per_job);
      for (size_t i = j * per_job; i < (j + 1) * per_job; ++i) job->Hashes.push_back(HashOf(i));
      a->Jobs().Add(job);
      a->Jobs().Finish(job);
    }
  }
  static std::string HashOf(size_t i) {
    char h[65];
    std::snprintf(h, sizeof h, "%016zx%048x", i * 2654435761u, 7);
    return h;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", srv->Port());
    c.set_keep_alive(true);
    c.set_read_timeout(60, 0);
    c.set_default_headers({{"X-VRM-Token", srv->Token()}});
    return c;
  }

  // kClients clients at once, each with its own kept-alive connection.
  Stats Load(const std::string& path) {
    std::vector<std::vector<double>> per(kClients);
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c)
      ts.emplace_back([&, c] {
        auto cli = Client();
        for (int i = 0; i < 3; ++i) (void)cli.Get(path);  // connection and caches warm
        for (int i = 0; i < kPerClient; ++i) {
          auto t0 = Clock::now();
          auto r = cli.Get(path);
          auto t1 = Clock::now();
          if (!r || r->status != 200) {
            std::fprintf(stderr, "%s: failed\n", path.c_str());
            std::exit(1);
          }
          per[c].push_back(Micros(t1 - t0));
        }
      });
    for (auto& t : ts) t.join();
    std::vector<double> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    return Summarise(std::move(all));
  }

  // One kept-alive connection, requests one after the other.
  double Sequential(const std::string& path) {
    auto cli = Client();
    std::vector<double> v;
    for (int i = 0; i < kSequential; ++i) {
      auto t0 = Clock::now();
      auto r = cli.Get(path);
      auto t1 = Clock::now();
      if (!r || r->status != 200) std::exit(1);
      v.push_back(Micros(t1 - t0));
    }
    return Summarise(std::move(v)).median;
  }
};

// Wall time of one run of grep -c over the index, median of several.
double GrepMicros(const std::string& file, std::string* count) {
  std::vector<double> v;
  for (int i = 0; i < 15; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string word = kWord;
    char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-c"), word.data(), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid;
    auto t0 = Clock::now();
    if (posix_spawnp(&pid, "grep", &fa, nullptr, argv, environ) != 0) std::exit(1);
    ::close(fds[1]);
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    int status;
    ::waitpid(pid, &status, 0);
    auto t1 = Clock::now();
    ::close(fds[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (count && n > 0) *count = std::string(buf, static_cast<size_t>(n - 1));
    v.push_back(Micros(t1 - t0));
  }
  return Summarise(std::move(v)).median;
}

struct Row {
  Stats state, list, search, i18n;
  double grep = 0;
  std::string grep_count;
  long long search_total = 0;
};

Row Measure(size_t n) {
  Instance in(n);
  Row r;
  r.i18n = in.Load("/i18n.json");
  r.state = in.Load("/api/state");
  r.list = in.Load("/api/proofs?limit=100");
  r.search = in.Load(std::string("/api/proofs?q=") + kWord);
  r.grep = GrepMicros(in.Index(), &r.grep_count);
  auto cli = in.Client();
  auto res = cli.Get(std::string("/api/proofs?q=") + kWord);
  if (res) {
    auto at = res->body.rfind("\"total\":");
    if (at != std::string::npos) r.search_total = std::atoll(res->body.c_str() + at + 8);
  }
  return r;
}

void PrintRow(const char* name, const Stats& s, const Stats& base) {
  std::printf("  %-28s median %9.0f us (%6.2fx i18n)   p99 %9.0f us (%6.2fx i18n)\n", name, s.median,
              s.median / base.median, s.p99, s.p99 / base.p99);
}

void StateWithJobs() {
  constexpr size_t kJobs = 12, kPerJob = 10000;
  constexpr int kRounds = 7;
  std::printf("\n/api/state with %zu finished jobs of %zu files shown, against an empty data folder\n", kJobs, kPerJob);
  Instance empty(0);
  Instance full(kJobs * kPerJob);
  full.AddJobs(kJobs, kPerJob);
  auto cli = full.Client();
  auto t0 = Clock::now();
  auto first = cli.Get("/api/state");  // counts the jobs' proofs once
  const double first_us = Micros(Clock::now() - t0);
  auto base = empty.Client().Get("/api/state");
  if (!first || first->status != 200 || !base || base->status != 200) std::exit(1);
  // Rounds taken in turn, so that both see the same load of the machine.
  std::vector<double> e, f;
  for (int r = 0; r < kRounds; ++r) {
    e.push_back(empty.Sequential("/api/state"));
    f.push_back(full.Sequential("/api/state"));
  }
  const double empty_us = Summarise(e).median, us = Summarise(f).median;
  const size_t size = first->body.size();
  std::printf("  empty folder (baseline)      %7zu bytes   median %8.0f us\n", base->body.size(), empty_us);
  std::printf("  %zu jobs x %zu files          %7zu bytes   median %8.0f us (%5.2fx baseline)   first request %8.0f us\n",
              kJobs, kPerJob, size, us, us / empty_us, first_us);
  std::printf("  goal: <= 32768 bytes (%s), <= 1.50x (%s)\n", size <= 32768 ? "met" : "NOT met",
              us / empty_us <= 1.5 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VERIMO_NO_BROWSER", "1", 1);
  if (argc > 1 && std::string(argv[1]) == "--state") {
    StateWithJobs();
    return 0;
  }
  const size_t large = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::printf("bench_ui: %d clients x %d requests per endpoint, kept-alive connections\n", kClients, kPerClient);
  Row small = Measure(100);
  Row big = Measure(large);
  for (auto [label, row, n] : {std::tuple{"100 proofs", &small, size_t{100}}, std::tuple{"large", &big, large}}) {
    std::printf("\nstore of %zu proofs (%s)\n", n, label);
    PrintRow("/i18n.json", row->i18n, row->i18n);
    PrintRow("/api/state", row->state, row->i18n);
    PrintRow("/api/proofs?limit=100", row->list, row->i18n);
    PrintRow((std::string("/api/proofs?q=") + kWord).c_str(), row->search, row->i18n);
    std::printf("  search total %lld; grep -c %s index.json: %s lines, median %.0f us; search/grep %.2fx (median), %.2fx (p99)\n",
                row->search_total, kWord, row->grep_count.c_str(), row->grep, row->search.median / row->grep,
                row->search.p99 / row->grep);
  }
  std::printf("\ngrowth %zu/100 proofs (ratio of the i18n-relative medians; raw medians in brackets)\n", large);
  auto growth = [&](const char* name, Stats Row::*m) {
    double rel = ((big.*m).median / big.i18n.median) / ((small.*m).median / small.i18n.median);
    std::printf("  %-28s %6.2fx   [%6.2fx]\n", name, rel, (big.*m).median / (small.*m).median);
  };
  growth("/api/state", &Row::state);
  growth("/api/proofs?limit=100", &Row::list);
  growth("/api/proofs?q=word", &Row::search);

  std::printf("\none kept-alive connection, %d sequential requests each, medians\n", kSequential);
  Instance in(100);
  for (bool nagle : {false, true}) {
    in.nagle = nagle;
    double state = in.Sequential("/api/state");
    double ping = in.Sequential("/ipc/ping");
    double i18n = in.Sequential("/i18n.json");
    std::printf("  %-26s /api/state %8.0f us (%6.2fx)   /ipc/ping %8.0f us (%6.2fx)   /i18n.json %8.0f us\n",
                nagle ? "Nagle on (as before):" : "TCP_NODELAY (shipped):", state, state / i18n, ping, ping / i18n,
                i18n);
  }
  StateWithJobs();
  return 0;
}
