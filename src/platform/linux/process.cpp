/*
 * Looks up programs on the PATH and starts them detached from the caller. StartDetached forks
 * twice and learns through a close-on-exec pipe whether the program really started, so it returns
 * only once exec has succeeded or failed.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "platform/folders.h"

namespace verimo::platform {
namespace {

// The pointers refer to the strings in `argv`, which must outlive the result. StartDetached builds
// this before forking, as allocating in the child of a threaded process may deadlock.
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
    // Shells read an empty entry as the current folder; here it is skipped.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("start: empty command");
  auto args = Argv(argv);
  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(std::string("fork: ") + std::strerror(e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    // The middle process exits at once, so the grandchild is not the caller's to reap, and not
    // being a session leader it cannot gain a controlling terminal.
    pid_t grand = ::fork();
    if (grand == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::dup2(report[1], 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      ::close_range(4, ~0U, 0);
      ::execv(args[0], args.data());
      int e = errno;
      (void)!::write(3, &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(grand < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n;
  // Zero bytes mean that exec closed the pipe; otherwise an errno arrives. The parent's own write
  // end must be closed first, or this would never end.
  while ((n = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("start " + argv[0] + ": fork failed");
  if (n > 0) return base::Fail("start " + argv[0] + ": " + std::strerror(exec_errno));
  return {};
}

}  // namespace verimo::platform
