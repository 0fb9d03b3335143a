#include "store/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

namespace verimo::store {
namespace {

base::Error SysErr(const char* op, const std::string& path, int e) {
  return base::Err(std::string(op) + " " + path + ": " + std::strerror(e));
}

// Writers of one path share its ".tmp" name; a lock per path (striped by a
// hash, so the table stays small) keeps their bytes apart.
std::mutex& PathLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, Durability durability) {
  std::lock_guard lk(PathLock(path));
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(SysErr("open", tmp, errno));
  // A leftover ".tmp" keeps its old mode through O_CREAT; owner-only it is.
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(SysErr("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  if (durability == Durability::kSynced && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(SysErr("sync", tmp, e));
  }
  if (::close(fd) != 0) return base::Fail(SysErr("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(SysErr("rename", tmp, errno));
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(SysErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace verimo::store
