#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "platform/folders.h"

extern char** environ;

namespace verimo::platform {
namespace {

std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = Env("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : base::Split(path, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

base::Result<RunResult> RunCapture(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("run: empty command");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  // Helpers get nothing of ours beyond the three standard streams: no
  // listening sockets, no lock file, no client connections.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto args = Argv(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return base::Fail(argv[0] + ": " + std::strerror(rc));
  }
  RunResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("start: empty command");
  auto args = Argv(argv);
  // posix_spawn with a new session, then reaped by an intermediate child is
  // not needed: a detached grandchild is reparented to init and reaped there.
  pid_t child = ::fork();
  if (child < 0) return base::Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::setsid();
    pid_t grand = ::fork();
    if (grand == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::close_range(3, ~0U, 0);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::_exit(grand < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("start " + argv[0] + ": failed");
  return {};
}

}  // namespace verimo::platform
