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
#include "platform/linux/user_files.h"
#include "platform/private_dir.h"

namespace verimo::platform {
namespace {

// From the password database, never the environment: a start with another
// USER must still meet the running instance's lock.
std::string UserName() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  return std::to_string(getuid());
}

}  // namespace

base::Result<std::string> LockDir(const std::string& data_dir) {
  const std::string uid = std::to_string(::getuid());
  // Chosen from the uid alone: a folder taken from the environment would let
  // a start from cron, su or ssh take a lock of its own beside the running
  // instance's. Never in /tmp either, where another account can create the
  // name first.
  std::string run = "/run/user/" + uid;
  struct stat st {};
  if (::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return run;
  base::Error why = base::Err(run + " is not a folder of this user");
  if (std::string home = linux_files::AccountHome(); !home.empty()) {
    std::string cache = base::JoinPath({home, ".cache"});
    if (::mkdir(cache.c_str(), 0700) == 0 || errno == EEXIST) {
      auto dir = PrivateDir(base::JoinPath({cache, "verimo"}));
      if (dir) return dir;
      why = dir.error();
    }
  }
  // An account without a usable home: the data folder, which only this
  // account can enter.
  if (!data_dir.empty()) return data_dir;
  return base::Fail(why);
}

std::string LockName() {
  std::string name = "Verimo-" + UserName();
  // A deliberately named separate instance (tests run many side by side,
  // each with its own data folder). Nothing a login or cron sets by itself.
  if (std::string inst = Env("VERIMO_INSTANCE"); !inst.empty()) name += "-" + inst;
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

InstanceLock SingleInstance(const std::string& data_dir) {
  InstanceLock lock;
  lock.release = [] {};
  auto dir = LockDir(data_dir);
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
  // A separately named instance (a test's) removes its lock file when it
  // ends, or they would pile up in the lock folder. Whoever then locks a file
  // that was removed meanwhile holds nothing: it checks that the name still
  // leads to the file it locked and tries again otherwise.
  const bool named = !Env("VERIMO_INSTANCE").empty();
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    struct stat held {}, now {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      break;
    ::close(fd);
    if (attempt == 8) return lock;  // someone keeps removing it: treat as held
  }
  lock.acquired = true;
  lock.release = [fd, named, path, done = std::make_shared<bool>(false)] {
    if (*done) return;
    *done = true;
    if (named) ::unlink(path.c_str());
    ::flock(fd, LOCK_UN);
    ::close(fd);
  };
  return lock;
}

}  // namespace verimo::platform
