#include "platform/linux/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"
#include "base/strings.h"
#include "platform/folders.h"

namespace verimo::platform::linux_files {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

}  // namespace

std::string Home() {
  std::string h = Env("HOME");
  if (!h.empty()) return h;
  return AccountHome();
}

std::string AccountHome() {
  // Service accounts name a home that does not exist (/nonexistent): that
  // is no home at all.
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') return "";
  std::string dir = pw->pw_dir;
  return IsDirectory(dir) ? dir : "";
}

std::string ConfigHome() {
  std::string x = Env("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return base::CleanPath(x);
  std::string h = Home();
  return h.empty() ? "" : base::JoinPath({h, ".config"});
}

std::string DataHome() {
  std::string x = Env("XDG_DATA_HOME");
  if (!x.empty() && x[0] == '/') return base::CleanPath(x);
  std::string h = Home();
  return h.empty() ? "" : base::JoinPath({h, ".local", "share"});
}

base::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Fail("mkdir: empty folder name");
  if (IsDirectory(dir)) return {};
  std::string parent = base::DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st = MakeDirs(parent, 0755); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::Fail("mkdir " + dir + ": " + ErrnoText(errno));
  if (!IsDirectory(dir)) return base::Fail("mkdir " + dir + ": not a folder");
  return {};
}

base::Status WriteFileReplace(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  // A name of its own per write, so that two processes replacing the same
  // file never write into one temporary file.
  std::string tmp = path + "." + base::RandomHex(6) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail("write " + path + ": " + ErrnoText(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail("write " + path + ": " + ErrnoText(e));
  };
  // The umask must not take away bits the file needs (the scripts of the
  // file managers must stay executable).
  if (::fchmod(fd, mode) != 0) return fail(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail("write " + path + ": " + ErrnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail("write " + path + ": " + ErrnoText(e));
  }
  return {};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return base::Fail(base::CodedErr(e == ENOENT ? "ENOENT" : "", "read " + path + ": " + ErrnoText(e)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  if (errno == EISDIR || errno == EPERM) ::rmdir(path.c_str());
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace verimo::platform::linux_files
