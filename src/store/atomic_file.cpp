#include "store/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/random.h"

namespace verimo::store {
namespace {

base::Error SysErr(const char* op, const std::string& path, int e) {
  return base::Err(std::string(op) + " " + path + ": " + std::strerror(e));
}

// Writers of one path within this process take turns (a lock per path,
// striped by a hash so the table stays small), so the last one to start is
// the one whose bytes stay.
std::mutex& PathLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, Durability durability) {
  std::lock_guard lk(PathLock(path));
  // A fresh name that must not exist yet, and never a link: whatever sits at
  // a guessable name (a link planted by someone else, a leftover of a crash)
  // is never opened, truncated or written through.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    tmp = path + "." + base::RandomHex(6) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(SysErr("open", tmp, errno));
  // The umask may only take bits away; owner-only is what the file gets.
  ::fchmod(fd, 0600);
  auto fail = [&](const char* op, const std::string& name, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(SysErr(op, name, e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (durability == Durability::kSynced && ::fsync(fd) != 0) return fail("sync", tmp, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", tmp, errno);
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
