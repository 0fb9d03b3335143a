// Peak memory of `verimo verify --cli` for proof files that are large on
// purpose, against the size of each file (goal: at most 4 × the file plus
// 50 MB).
//
//   ninja -C build bench_verify_memory verimo verimo-sealserver && build/bench/verify/bench_verify_memory [FOLDER]
//
// 1. A 64 MiB proof file that is one flat array [0,0,…]: refused.
// 2. The real proof file of a package of 100,000 files, sealed and anchored
//    through the development seal server, verified from a fresh data folder:
//    it must still verify (exit code 0).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "seal_server_proc.h"

namespace fs = std::filesystem;

namespace {

const std::string kVerimo = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";

struct Run {
  int code = -1;
  long peak_kb = 0;
  double seconds = 0;
  std::string out;
};

// Runs the program in a fresh environment of `home` and measures it.
Run Verimo(const std::string& home, const std::vector<std::string>& args) {
  std::map<std::string, std::string> env = {{"HOME", home},
                                            {"VERIMO_HOME", home + "/data"},
                                            {"XDG_CONFIG_HOME", home + "/config"},
                                            {"XDG_DATA_HOME", home + "/share"},
                                            {"VERIMO_INSTANCE", "bench-verify-" + std::to_string(::getpid())},
                                            {"VERIMO_NO_BROWSER", "1"},
                                            {"PATH", "/usr/bin:/bin"}};
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> argv = {kVerimo};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execve(kVerimo.c_str(), a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.peak_kb = ru.ru_maxrss;
  return r;
}

void Report(const char* what, const Run& r, uintmax_t bytes) {
  const double mb = static_cast<double>(bytes) / 1e6;
  const double peak = static_cast<double>(r.peak_kb) / 1e3;
  const double goal = 4 * mb + 50;
  std::printf("%-34s file %8.1f MB  peak %8.1f MB  = %5.2f x file  (goal <= %.1f MB: %s)  exit %d, %.1f s\n", what,
              mb, peak, peak / mb, goal, peak <= goal ? "met" : "MISSED", r.code, r.seconds);
}

void WriteSettings(const std::string& home, const std::string& server) {
  fs::create_directories(home + "/data");
  std::ofstream(home + "/data/settings.json") << "{\n  \"server\": \"" << server << "\"\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 && argv[1][0] ? argv[1] : (fs::temp_directory_path() / "verimo-bench-verify").string();
  fs::remove_all(root);
  fs::create_directories(root);

  // 1. The flat array.
  {
    const std::string home = root + "/flat";
    WriteSettings(home, "http://127.0.0.1:9");
    const std::string file = root + "/flat.verimo";
    {
      // One byte under 64 MiB: the largest file still read as a proof file.
      std::ofstream f(file, std::ios::binary);
      std::string block;
      block.reserve(1 << 20);
      for (int i = 0; i < (1 << 19); ++i) block += "0,";
      f << '[';
      for (int i = 0; i < 63; ++i) f << block;
      f << block.substr(0, block.size() - 4) << "0]";
    }
    Run r = Verimo(home, {"verify", "--cli", file});
    Report("64 MiB flat-array proof file", r, fs::file_size(file));
    if (r.code != 3) std::printf("  unexpected: %s", r.out.c_str());
  }

  // 2. A real package of 100,000 files.
  auto server = verimo::bench::StartSealServer({"--db", root + "/seals.db", "--batch-interval", "1s", "--anchor-delay", "1s", "--network", "casper"});
  if (server.url.empty()) {
    std::fprintf(stderr, "the seal server did not start\n");
    return 1;
  }
  const std::string folder = root + "/package100k";
  for (int d = 0; d < 100; ++d) {
    std::string sub = folder + "/dir" + std::to_string(d);
    fs::create_directories(sub);
    for (int i = 0; i < 1000; ++i) std::ofstream(sub + "/file-" + std::to_string(i) + ".txt") << d << ':' << i << '\n';
  }
  const std::string sealer = root + "/sealer";
  WriteSettings(sealer, server.url);
  Run sealed = Verimo(sealer, {"seal", "--cli", "--wait", "2m", folder});
  std::printf("sealed 100,000 files as one package in %.1f s (exit %d)\n", sealed.seconds, sealed.code);
  std::string proof;
  for (const auto& e : fs::directory_iterator(sealer + "/data/proofs"))
    if (e.path().extension() == ".verimo") proof = e.path();
  if (proof.empty()) {
    std::fprintf(stderr, "no proof file was written: %s\n", sealed.out.c_str());
    ::kill(server.pid, SIGTERM);
    return 1;
  }
  const std::string checker = root + "/checker";
  WriteSettings(checker, server.url);
  std::printf("proof file %s\n", proof.c_str());
  Run r = Verimo(checker, {"verify", "--cli", proof});
  Report("100,000-file package proof file", r, fs::file_size(proof));
  std::printf("  verdict: %s", r.out.substr(0, r.out.find('\n') + 1).c_str());

  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  if (!std::getenv("VERIMO_BENCH_KEEP")) fs::remove_all(root);
  return r.code == 0 ? 0 : 1;
}
