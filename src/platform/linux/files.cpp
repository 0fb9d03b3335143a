/*
 * Turns POSIX calls into the file operations the rest of the program uses, with failures built by
 * SysErr from the errno of the failed call. WriteFileAtomic and CopyFileAtomic differ in how they
 * produce content; both hand a fill callback to Replace, which owns the temporary file, its mode,
 * the sync and the final rename. The per-path locks are the state shared between calls. WalkFolder
 * opens the root and passes the descriptor to the recursive Walk, which reports through the
 * callbacks as it goes.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/random.h"
#include "base/strings.h"

namespace verimo::platform {
namespace {

std::string Reason(int e) {
  std::string s = std::strerror(e);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold. "No
  // such file or directory" becomes "no such file or directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error SysErr(std::string_view op, const std::string& path, int e) {
  // ENOENT alone gets a code, so callers can test for absence without parsing the text. The caller
  // passes `e` because a later call could overwrite errno.
  return base::CodedErr(e == ENOENT ? "ENOENT" : "", std::string(op) + " " + path + ": " + Reason(e));
}

// Writers of one path within this process take turns (a lock per path,
// striped by a hash so the table stays small), so the last one to start is
// the one whose bytes stay.
std::mutex& PathLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  // Two different paths may share a mutex, which merely makes one wait. The mutex is not
  // recursive, so a `fill` callback must not start another replacing write: it could land on the
  // stripe already held and deadlock.
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo i;
  i.kind = S_ISREG(st.st_mode)   ? FileKind::kFile
           : S_ISDIR(st.st_mode) ? FileKind::kFolder
           : S_ISLNK(st.st_mode) ? FileKind::kLink
                                 : FileKind::kOther;
  i.size = static_cast<int64_t>(st.st_size);
  // Seconds and the remainder combine into one number: 1 s and 500000000 ns give 1500000000.
  i.mod_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The mask drops the file-type bits, which `kind` already carries, and keeps the permission,
  // set-id and sticky bits.
  i.mode = st.st_mode & 07777;
  i.uid = st.st_uid;
  i.dev = static_cast<uint64_t>(st.st_dev);
  i.ino = static_cast<uint64_t>(st.st_ino);
  return i;
}

// write may take fewer bytes than offered, so the loop resumes at `off`: if 4 of 10 bytes go out,
// the next call offers the remaining 6. Empty data succeeds without a write. `name` serves the
// error text alone.
base::Status WriteAll(int fd, const std::string& name, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysErr("write", name, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The one replacing writer: `fill` writes the content into the fresh
// temporary file `tmp` and reports its own errors.
base::Status Replace(const std::string& path, unsigned mode, Durability durability, bool keep_previous,
                     const std::function<base::Status(int fd, const std::string& tmp)>& fill) {
  std::lock_guard lk(PathLock(path));
  // A fresh name that must not exist yet, and never a link: whatever sits at
  // a guessable name (a link planted by someone else, a leftover of a crash)
  // is never opened, truncated or written through.
  std::string tmp;
  int fd = -1;
  // A name already taken leads to a new random one, up to eight tries; another error, such as a
  // missing folder, would not improve with a new name and ends the loop.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    tmp = path + "." + base::RandomHex(6) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(SysErr("open", tmp, errno));
  // Shared exit for failures once the temporary file exists. Callers build the error first, as an
  // argument, so the close and unlink here cannot disturb its errno.
  auto fail = [&](base::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  // The umask may only take bits away; the file gets exactly `mode` (a
  // program must stay executable, a private file private). Looking costs
  // less than changing: a change of mode is a journaled inode update, and
  // under the usual umasks a private file comes out right already.
  struct stat made {};
  if (::fstat(fd, &made) != 0) return fail(SysErr("stat", tmp, errno));
  // With mode 0755 and umask 0077 the file starts as 0700 and is changed; with 0600 and umask 0022
  // it already matches and the change is skipped.
  if ((made.st_mode & 07777) != (mode & 07777) && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    return fail(SysErr("chmod", tmp, errno));
  if (auto s = fill(fd, tmp); !s) return fail(s.error());
  // Must come after the content and the mode are set and before the rename, or the new name could
  // point at data not yet on disk.
  if (durability == Durability::kSynced && ::fsync(fd) != 0) return fail(SysErr("sync", tmp, errno));
  int closed = ::close(fd);
  // Linux releases the descriptor even when close reports an error. Clearing it keeps `fail` from
  // closing the number again, which another thread may have been given meanwhile.
  fd = -1;
  if (closed != 0) return fail(SysErr("close", tmp, errno));
  if (keep_previous) {
    const std::string old = path + ".old";
    struct stat st {};
    // lstat looks at the name itself, so a link, even a dangling one, is moved aside as a link.
    // When nothing is there, the step is skipped.
    if (::lstat(path.c_str(), &st) == 0 && ::rename(path.c_str(), old.c_str()) != 0)
      return fail(SysErr("rename", path, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysErr("rename", tmp, errno));
  return {};
}

}  // namespace

base::Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::Fail("mkdir: empty folder name");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysErr("mkdir", dir, ENOTDIR));
  }
  // A file further up makes the lookup itself fail: the folder asked for is
  // named, as it is what the user gave.
  if (errno != ENOENT) return base::Fail(SysErr("mkdir", dir, errno));
  std::string parent = base::DirName(dir);
  // Parents are made first. For "a/b/c" with only "a" present, the call for "a/b" finds "a" and
  // creates "b", then this call creates "c".
  if (parent != dir && parent != "." && parent != "/")
    if (auto s = MakeDirs(parent, mode); !s) return s;
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int e = errno;
  // Another process may have created the folder between the stat above and the mkdir; that counts
  // as success.
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Fail(SysErr("mkdir", dir, e == EEXIST ? ENOTDIR : e));
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, Durability durability, unsigned mode) {
  return Replace(path, mode, durability, false, [&](int fd, const std::string& tmp) { return WriteAll(fd, tmp, data); });
}

base::Status FlushFileSystem(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", dir, errno));
  const int rc = ::syncfs(fd);
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(SysErr("sync", dir, e));
  return {};
}

base::Status CopyFileAtomic(const std::string& src, const std::string& dst, unsigned mode, bool keep_previous) {
  // Opened before Replace starts, so a missing source fails before anything at `dst` is touched.
  // `close_in` outlives the callback that reads from it.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(SysErr("open", src, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_in{in};
  return Replace(dst, mode, Durability::kSynced, keep_previous, [&](int out, const std::string& tmp) -> base::Status {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(SysErr("read", src, errno));
      }
      if (n == 0) return {};
      if (auto s = WriteAll(out, tmp, std::string_view(buf, static_cast<size_t>(n))); !s) return s;
    }
  });
}

base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1));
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
    if (out.size() > max_bytes) {
      ::close(fd);
      return base::Fail("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

base::Result<std::vector<std::string>> ListDir(const std::string& dir, bool sorted) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(SysErr("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // The view points into the entry readdir returned, which the next call may overwrite, so the
    // name is copied into the list.
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

std::optional<FileInfo> FileAt(const std::string& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return InfoOf(st);
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(SysErr("rename", to, errno));
  return {};
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(SysErr("remove", path, errno));
  return {};
}

// Goes one level deep: unlink fails on a sub-folder, and rmdir then fails too, leaving the folder
// and that sub-folder in place.
void RemoveScratchFolder(const std::string& dir) {
  if (auto names = ListDir(dir))
    for (const auto& n : *names) ::unlink((dir + "/" + n).c_str());
  ::rmdir(dir.c_str());
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in this buffer, so afterwards it holds the real name.
  std::string tmpl = prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(SysErr("mkdir", tmpl, errno));
  return tmpl;
}

unsigned CloseFolderToOthers(const std::string& dir, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  const unsigned was = st.st_mode & 07777;
  // Any group or other bit counts: 0755 leaves 0055, so the folder is changed and 0755 returned,
  // while 0700 leaves 0. Past this test `was` cannot be 0, so a 0 result means nothing was
  // changed.
  if ((was & 0077) == 0) return 0;
  if (::chmod(dir.c_str(), 0700) != 0) return 0;
  return was;
}

bool ChangeEventsUnreliable(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return true;
  // The field's type varies by platform and may be signed; the cast keeps values with the top bit
  // set, such as 0xFF534D42, equal to their labels.
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x01021997:  // 9P
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
      return true;
    default:
      return false;
  }
}

namespace {

// Walks the folder open at `fd` (taken over). Descriptors rather than
// paths: a folder renamed during the walk cannot lead it elsewhere, and
// deep trees cost no long paths.
void Walk(const FolderWalk& w, int fd, const std::string& rel) {
  // Reported before the entries are read, so a parent comes before its children.
  if (w.folder) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) w.folder(rel, InfoOf(st));
  }
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    entries.push_back({name, e->d_type});
  }
  if (w.sorted)
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Borrowed from the stream, so `d` has to stay open until the loop ends. The recursion therefore
  // holds one descriptor per level of depth.
  const int dfd = ::dirfd(d);
  for (auto& e : entries) {
    unsigned char type = e.type;
    // Some file systems do not fill in the type, so it is looked up. Whatever is neither folder
    // nor regular file becomes DT_LNK, which no branch below handles.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    const std::string sub_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (type == DT_REG) {
      if (!w.file || (w.want && !w.want(e.name))) continue;
      struct stat st {};
      // The entry may have vanished or been replaced since the folder was read, so its type is
      // checked again.
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      w.file(sub_rel, InfoOf(st));
    } else if (type == DT_DIR && w.enter && w.enter(e.name)) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry has since become a link or a
      // file; it is then passed over.
      int sub = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) Walk(w, sub, sub_rel);
    }
  }
  ::closedir(d);
}

}  // namespace

base::Status WalkFolder(const std::string& root, const FolderWalk& walk) {
  // Without O_NOFOLLOW here, the root itself may be reached through a link.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", root, errno));
  Walk(walk, fd, "");
  return {};
}

}  // namespace verimo::platform
