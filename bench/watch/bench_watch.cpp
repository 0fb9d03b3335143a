// One watcher pass over a folder of 100,000 unchanged files, against
// `find FOLDER -type f -printf '%s %T@\n'` over the same folder: both list the
// tree and read every file's size and time. Prints the best of several runs
// of each and their ratio (target: at most 2).
//
//   bench_watch [FILES]     (default 100000; the folder is made in /tmp)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/watch.h"
#include "platform/process.h"
#include "store/store.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/verimo-bench-watch-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string folder = root + "/in";
  ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);

  std::printf("creating %d files in %s ...\n", files, folder.c_str());
  const int per_dir = 1000;
  for (int i = 0; i < files; ++i) {
    std::string dir = folder + "/d" + std::to_string(i / per_dir);
    if (i % per_dir == 0) std::filesystem::create_directories(dir);
    std::string p = dir + "/file" + std::to_string(i) + ".pdf";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, p.data(), p.size() % 97 + 1) < 0) return 1;
    ::close(fd);
  }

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
        auto out = platform::RunCapture({"find", folder, "-type", "f", "-printf", "%s %T@\n"});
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
