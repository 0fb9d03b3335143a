#include "store/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace verimo::store {

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<FolderLock> FolderLock::Take(const std::string& dir) {
  std::string path = base::JoinPath({dir, ".lock"});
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
    if (e == EWOULDBLOCK) return base::Fail(base::CodedErr(kFolderBusy, "data folder " + dir + " is in use by another Verimo process"));
    return base::Fail("lock " + path + ": " + std::strerror(e));
  }
  FolderLock l;
  l.fd_ = fd;
  return l;
}

void FolderLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor drops the flock
  fd_ = -1;
}

}  // namespace verimo::store
