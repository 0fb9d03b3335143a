// Two measurements of the folder watcher.
//
// pass: one watcher pass over a folder of unchanged files, against
//   `find FOLDER -type f -printf '%s %T@\n'` over the same folder: both list
//   the tree and read every file's size and time. Prints the best of several
//   runs of each and their ratio (target: at most 2).
//
// idle: the processor time a background instance (`verimo watch
//   --background`) spends over a while when nothing changes: one watched
//   folder whose files are all sealed already (recorded in the watch state,
//   every proof anchored). Measured with change events and, as the baseline,
//   with polling only (VERIMO_WATCH_LIMIT=0), from the child's own user and
//   system time. Also counts the rewrites of settings.json. Target: at most
//   0.5 % of one core with events.
//
//   bench_watch                          both, with their defaults
//   bench_watch pass [FILES]             default 100000
//   bench_watch idle [SECONDS] [FILES...] default 60 s, 20000 and 100000
//
// Folders are made under /tmp and removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/watch.h"
#include "core/fingerprint.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "store/store.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;

namespace {

std::string MakeRoot() {
  char tmpl[] = "/tmp/verimo-bench-watch-XXXXXX";
  const char* r = ::mkdtemp(tmpl);
  if (!r) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return r;
}

// `files` small files, a thousand per sub-folder; returns each file's path
// relative to `folder` with its content.
std::vector<std::pair<std::string, std::string>> MakeFiles(const std::string& folder, int files) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(files);
  const int per_dir = 1000;
  for (int i = 0; i < files; ++i) {
    std::string sub = "d" + std::to_string(i / per_dir);
    if (i % per_dir == 0) std::filesystem::create_directories(folder + "/" + sub);
    std::string rel = sub + "/file" + std::to_string(i) + ".pdf";
    std::string p = folder + "/" + rel;
    std::string content = p.substr(0, p.size() % 97 + 1);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) {
      std::perror(p.c_str());
      std::exit(1);
    }
    ::close(fd);
    out.emplace_back(std::move(rel), std::move(content));
  }
  return out;
}

int BenchPass(int files) {
  const std::string root = MakeRoot();
  const std::string folder = root + "/in";
  ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
  std::printf("pass: creating %d files in %s ...\n", files, folder.c_str());
  MakeFiles(folder, files);

  int rc = 0;
  {
    auto st = store::Store::Open(root + "/data");
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    std::shared_ptr<store::Store> store = std::move(*st);
    auto app = std::make_shared<app::App>(store, "3.0.0", "bench", nullptr);
    {
      app::Watcher watcher(*app);
      auto w = watcher.AddWatch(folder, true, "", false, false);  // baseline: every file known
      if (!w) return 1;

      auto best_pass = std::chrono::nanoseconds::max(), best_find = best_pass;
      size_t find_bytes = 0;
      const int rounds = 5;
      watcher.scan(*w);  // warm the caches for both
      for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto out = platform::RunChild({"find", folder, "-type", "f", "-printf", "%s %T@\n"});
        auto t1 = Clock::now();
        if (!out) return 1;
        find_bytes = out->out.size();
        best_find = std::min(best_find, std::chrono::nanoseconds(t1 - t0));

        t0 = Clock::now();
        watcher.scan(*w);
        t1 = Clock::now();
        best_pass = std::min(best_pass, std::chrono::nanoseconds(t1 - t0));
      }
      auto status = watcher.Status()[w->ID];
      if (status.Files != files || status.Pending != 0) {
        std::fprintf(stderr, "unexpected status: %d files, %d pending\n", status.Files, status.Pending);
        rc = 1;
      }
      double pass_ms = best_pass.count() / 1e6, find_ms = best_find.count() / 1e6;
      std::printf("files            %d\n", files);
      std::printf("find (baseline)  %.1f ms (%zu bytes of output)\n", find_ms, find_bytes);
      std::printf("watch pass       %.1f ms\n", pass_ms);
      std::printf("ratio            %.2f (target <= 2)\n", pass_ms / find_ms);
    }
    app->Quit();
    app.reset();
    store->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

// The child's user plus system time in seconds, from /proc.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  if (f.size() < 13) return -1;
  const double tck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / tck;
}

// A file's identity and time: an atomic rewrite changes both.
std::pair<ino_t, int64_t> FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct IdleResult {
  double cpu_percent = 0;
  int settings_writes = 0;
};

// Starts the background instance on the prepared data folder, lets it settle,
// then measures `seconds` of it.
IdleResult RunInstance(const std::string& root, int seconds, bool polling) {
  const std::string data = root + "/data";
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", root + "/home"},
      {"XDG_DATA_HOME", root + "/xdg"},
      {"XDG_CONFIG_HOME", root + "/config"},
      {"VERIMO_HOME", data},
      {"VERIMO_NO_BROWSER", "1"},
      {"USERNAME", "bench-watch-" + std::to_string(::getpid())},
      {"LANG", "C"},
  };
  if (polling) env["VERIMO_WATCH_LIMIT"] = "0";
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> argv = {VERIMO_EXE, "watch", "--background"};
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }

  // Start-up (reading the index and the watch state) and the first listings
  // are not what is measured.
  const std::string instance = data + "/instance.json";
  for (int i = 0; i < 300 && !std::filesystem::exists(instance); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(8));

  const std::string settings = data + "/settings.json";
  IdleResult r;
  auto last = FileStamp(settings);
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto now = FileStamp(settings);
    if (now != last) ++r.settings_writes;
    last = now;
  }
  const double cpu1 = CpuSeconds(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_percent = cpu0 < 0 || cpu1 < 0 ? -1 : (cpu1 - cpu0) / wall * 100;

  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return r;
}

int BenchIdle(int seconds, const std::vector<int>& sizes) {
  int rc = 0;
  for (int files : sizes) {
    const std::string root = MakeRoot();
    const std::string folder = root + "/in";
    ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    std::printf("idle: creating %d sealed files in %s ...\n", files, folder.c_str());
    std::fflush(stdout);
    auto made = MakeFiles(folder, files);
    {
      // The state a long-running watch reaches: every file recorded with its
      // hash, every proof anchored.
      auto st = store::Store::Open(root + "/data");
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 1;
      }
      auto& s = **st;
      store::Watch w;
      w.ID = "00112233aabbccdd";
      w.Path = folder;
      w.Recursive = true;
      w.Added = 1;
      s.UpdateSettings([&](store::Settings& x) {
        x.Server = "http://127.0.0.1:1";
        x.Watches = {w};
      });
      for (const auto& [rel, content] : made) {
        const std::string path = folder + "/" + rel;
        struct stat fst {};
        ::stat(path.c_str(), &fst);
        const std::string hash = core::SHA256Hex(content);
        s.SetWatchFile(w.ID, rel,
                       {static_cast<int64_t>(fst.st_size),
                        static_cast<int64_t>(fst.st_mtim.tv_sec) * 1000000000 + fst.st_mtim.tv_nsec, hash});
        store::Proof p;
        p.Hash = hash;
        p.Name = std::filesystem::path(rel).filename();
        p.Path = path;
        p.Size = static_cast<int64_t>(content.size());
        p.Mime = "application/pdf";
        p.Kind = 2;
        p.CapturedAt = 1;
        p.Status = "anchored";
        p.Source = "watch";
        p.WatchID = w.ID;
        p.AnchoredAt = 2;
        s.PutProof(std::move(p));
      }
      s.Close();
    }
    IdleResult ev = RunInstance(root, seconds, false);
    IdleResult poll = RunInstance(root, seconds, true);
    std::printf("files                 %d (%d s each)\n", files, seconds);
    std::printf("polling only (base)   %.3f %% of one core, settings.json written %d times\n", poll.cpu_percent,
                poll.settings_writes);
    std::printf("change events         %.3f %% of one core, settings.json written %d times\n", ev.cpu_percent,
                ev.settings_writes);
    std::printf("ratio                 %.3f (events / polling; goal: events <= 0.5 %%)\n",
                poll.cpu_percent > 0 ? ev.cpu_percent / poll.cpu_percent : 0.0);
    std::fflush(stdout);
    if (ev.cpu_percent < 0 || poll.cpu_percent < 0) rc = 1;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pass") return BenchPass(argc > 2 ? std::atoi(argv[2]) : 100000);
  if (mode == "idle") {
    int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {20000, 100000};
    return BenchIdle(seconds, sizes);
  }
  if (!mode.empty()) {
    std::fprintf(stderr, "usage: bench_watch [pass [FILES] | idle [SECONDS] [FILES...]]\n");
    return 2;
  }
  int rc = BenchPass(100000);
  return BenchIdle(60, {20000, 100000}) | rc;
}
