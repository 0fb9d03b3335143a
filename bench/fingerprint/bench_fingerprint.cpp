// Fingerprinting speed against sha256sum, and the fingerprint's peak memory.
//
//   ninja -C build-core bench_fingerprint
//   build-core/bench/fingerprint/bench_fingerprint [folder] [size-in-MiB]
//
// Creates a file of 1024 MiB (default) in the folder (default /tmp), reads it
// once so that it sits in the page cache, then times the program's
// fingerprint (whole-file digest, 1 MiB chunk digests and chunk root) and
// `sha256sum` on the same file, alternating, three rounds each, and prints
// the best times, their ratio and the peak resident memory of the
// fingerprint run. As a second baseline it times one plain OpenSSL SHA-256
// stream over the file (read and hash on one thread, the same library the
// fingerprint uses), which is what "about the speed of one SHA-256 stream"
// means on machines where sha256sum's own code is slower than OpenSSL's. A second fingerprint run over a file of 1/16 the size
// shows that the peak memory does not follow the file size. Each run is a
// fresh process (this program started again with --hash) so that its peak
// memory is its own. The files are removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/fingerprint.h"

namespace {

constexpr size_t kMiB = 1048576;

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  std::string out;
};

// Runs argv as a child process, capturing standard output.
Run RunChild(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.maxRssKiB = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return r;
}

void MakeFile(const std::string& path, size_t mib) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t m = 0; m < mib; ++m) {
    for (auto& v : block) {  // xorshift: incompressible, cheap to make
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    if (write(fd, block.data(), kMiB) != static_cast<ssize_t>(kMiB)) {
      std::perror("write");
      std::exit(1);
    }
  }
  close(fd);
}

void ReadOnce(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(kMiB);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) std::exit(1);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hash") == 0) {
    auto fp = verimo::core::HashFile(argv[2]);
    if (!fp) {
      std::fprintf(stderr, "%s\n", fp.error().message.c_str());
      return 1;
    }
    std::printf("%s %zu\n", fp->Hash.c_str(), fp->Chunks.size());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--stream") == 0) {
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex2(ctx, md, nullptr);
    std::vector<unsigned char> buf(kMiB);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    unsigned char d[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    for (unsigned char c : d) std::printf("%02x", c);
    std::printf("\n");
    return 0;
  }
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const std::string big = dir + "/verimo-bench-fingerprint.bin";
  const std::string small = dir + "/verimo-bench-fingerprint-small.bin";
  const std::string self = SelfPath();

  std::printf("creating %zu MiB file %s\n", mib, big.c_str());
  MakeFile(big, mib);
  MakeFile(small, mib / 16 > 0 ? mib / 16 : 1);
  ReadOnce(big);
  ReadOnce(small);

  Run bestFp, bestSha, bestStream;
  bestFp.seconds = bestSha.seconds = bestStream.seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    Run fp = RunChild({self, "--hash", big});
    Run sha = RunChild({"sha256sum", big});
    Run stream = RunChild({self, "--stream", big});
    if (fp.out.substr(0, 64) != sha.out.substr(0, 64) || stream.out.substr(0, 64) != sha.out.substr(0, 64)) {
      std::fprintf(stderr, "digests differ: %s vs %s\n", fp.out.c_str(), sha.out.c_str());
      return 1;
    }
    std::printf("round %d: fingerprint %.3f s, sha256sum %.3f s, one OpenSSL stream %.3f s\n", round + 1,
                fp.seconds, sha.seconds, stream.seconds);
    if (stream.seconds < bestStream.seconds) bestStream = stream;
    if (fp.seconds < bestFp.seconds) bestFp = fp;
    if (sha.seconds < bestSha.seconds) bestSha = sha;
  }
  Run smallFp = RunChild({self, "--hash", small});

  const double mb = static_cast<double>(mib);
  std::printf("fingerprint: %.3f s (%.0f MiB/s)\n", bestFp.seconds, mb / bestFp.seconds);
  std::printf("sha256sum:   %.3f s (%.0f MiB/s)\n", bestSha.seconds, mb / bestSha.seconds);
  std::printf("one stream:  %.3f s (%.0f MiB/s)\n", bestStream.seconds, mb / bestStream.seconds);
  std::printf("ratio fingerprint/sha256sum: %.3f (target <= 1.15)\n", bestFp.seconds / bestSha.seconds);
  std::printf("ratio fingerprint/one OpenSSL stream: %.3f\n", bestFp.seconds / bestStream.seconds);
  std::printf("peak RSS fingerprint: %ld KiB for %zu MiB, %ld KiB for %zu MiB\n", bestFp.maxRssKiB, mib,
              smallFp.maxRssKiB, mib / 16 > 0 ? mib / 16 : 1);
  std::remove(big.c_str());
  std::remove(small.c_str());
  return 0;
}
