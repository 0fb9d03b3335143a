#include "platform/instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "platform/folders.h"

namespace verimo::platform {
namespace {

std::string UserName() {
  for (const char* v : {"USERNAME", "USER"})
    if (auto s = Env(v); !s.empty()) return s;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(getuid());
}

// The folder that holds lock files: the runtime folder, or a private folder
// in /tmp that must be a real folder owned by this user (anything else could
// be a trap laid by another account).
base::Result<std::string> LockDir() {
  if (auto r = Env("XDG_RUNTIME_DIR"); !r.empty() && r[0] == '/') return r;
  std::string dir = "/tmp/verimo-" + std::to_string(getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail("lock folder " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0)
    return base::Fail("lock folder " + dir + " is not a private folder of this user");
  return dir;
}

}  // namespace

std::string LockName() {
  std::string name = "Verimo-" + UserName();
  for (char& c : name)
    if (c == '\\') c = '_';
  return name;
}

InstanceLock SingleInstance(const std::string& /*data_dir*/) {
  InstanceLock lock;
  lock.release = [] {};
  auto dir = LockDir();
  if (!dir) {
    lock.acquired = true;
    lock.error = dir.error();
    return lock;
  }
  // A "/" in the user name must not leave the lock folder.
  std::string file = LockName();
  for (char& c : file)
    if (c == '/') c = '_';
  std::string path = *dir + "/" + file + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    lock.acquired = true;
    lock.error = base::Err("lock " + path + ": " + std::strerror(errno));
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return lock;
    lock.acquired = true;
    lock.error = base::Err("lock " + path + ": " + std::strerror(e));
    return lock;
  }
  lock.acquired = true;
  lock.release = [fd, done = std::make_shared<bool>(false)] {
    if (*done) return;
    *done = true;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  };
  return lock;
}

}  // namespace verimo::platform
