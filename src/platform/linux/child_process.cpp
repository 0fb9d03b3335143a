/*
 * Starts programs from argument vectors, without a shell, and collects how they ended. SpawnChild
 * and RunChild go through Spawn, while SpawnReading forks by hand because it needs a parent-death
 * signal. An ended child stays a zombie until waitpid collects it: RunChild does that itself, the
 * other two starts leave it to WaitChild or ReapInBackground. A child must be collected once only,
 * as the kernel may reuse its number afterwards.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace verimo::platform {
namespace {

// The pointers lead into the caller's strings, so `argv` must outlive the result unchanged. exec
// needs the closing null pointer: two arguments give three entries.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns with stdin on /dev/null, stdout/stderr on the given descriptors
// (-1: /dev/null), and every other descriptor closed in the child.
base::Result<int> Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  if (argv.empty()) return base::Fail("start: empty command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added. Placed before the dup2 actions, this would
  // close the pipe ends before they reach 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto args = Argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return base::Fail(argv[0] + ": " + std::strerror(rc));
  return static_cast<int>(pid);
}

// An exit with 3 gives 3; death by SIGTERM has no exit status and gives -1.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int WaitBlocking(int pid) {
  int status = 0;
  // Only an interruption by a signal is worth repeating. Other errors, such as a child already
  // collected, give -1 too.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCode(status);
}

}  // namespace

base::Result<int> SpawnChild(const std::vector<std::string>& argv) { return Spawn(argv, -1, -1); }

// Unlike Spawn, execve searches no PATH. A failed exec is not an error here: the caller reads an
// empty output and the exit code is 127.
base::Result<int> SpawnReading(const std::vector<std::string>& argv, int& read_fd) {
  if (argv.empty()) return base::Fail("start: empty command");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  // Built before the fork, because the child may not allocate memory.
  auto args = Argv(argv);
  const pid_t parent = ::getpid();
  // A fork rather than posix_spawn: only a forked child can ask for the
  // signal at its parent's end before it runs the program.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would ever come; the changed parent
    // ID reveals that.
    if (::getppid() != parent) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(null, 2);
    ::syscall(SYS_close_range, 3, ~0U, 0);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  // Saved because close may change errno. The parent gives up its writing end, or the reader would
  // never see end of file.
  const int e = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return base::Fail(std::string("fork: ") + std::strerror(e));
  }
  read_fd = fds[0];
  return static_cast<int>(pid);
}

std::optional<int> WaitChild(int pid, int timeout_ms) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return ExitCode(status);
  if (r < 0) return -1;
  // A process descriptor lets poll wait for the exit without a busy loop.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Where the kernel offers no process descriptor, the sleeping loop below takes over.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (n <= 0) return std::nullopt;
    return WaitBlocking(pid);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCode(status);
    if (r < 0) return -1;
    // Tested after waitpid, so a child that ended during the last sleep is still collected.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ReapInBackground(int pid) {
  std::thread([pid] { WaitBlocking(pid); }).detach();
}

base::Result<ChildOutput> RunChild(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return base::Fail(std::string("pipe: ") + std::strerror(e));
  }
  auto pid = Spawn(argv, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(pid.error());
  }
  ChildOutput res;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  char buf[4096];
  // Both pipes are drained together: reading one to its end first could block forever once the
  // child has filled the other.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  res.exit_code = WaitBlocking(*pid);
  return res;
}

}  // namespace verimo::platform
