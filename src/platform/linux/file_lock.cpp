#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace verimo::platform {

base::Result<FileLock> FileLock::Take(const std::string& path, bool* busy) {
  *busy = false;
  // O_NOFOLLOW: a link planted in the folder must not make us create or
  // lock some other file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail("lock " + path + ": " + std::strerror(errno));
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    int e = errno;
    ::close(fd);
    *busy = e == EWOULDBLOCK;
    return base::Fail("lock " + path + ": " + std::strerror(e));
  }
  FileLock l;
  l.h_ = fd;
  return l;
}

void FileLock::Release() {
  if (h_ == kNone) return;
  ::close(static_cast<int>(h_));  // closing the only descriptor drops the flock
  h_ = kNone;
}

}  // namespace verimo::platform
