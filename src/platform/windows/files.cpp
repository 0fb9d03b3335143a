#include "platform/files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

using win::SysErr;
using win::Wide;

std::mutex& PathLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

// 100 ns ticks since 1601 to nanoseconds since 1970.
int64_t UnixNs(FILETIME t) {
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

FileKind KindOf(DWORD attrs, DWORD reparse_tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT))
    return FileKind::kLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kFolder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kFile;
}

unsigned ModeOf(DWORD attrs) {
  unsigned m = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? m | 0111 : m;
}

// Readers open with every sharing flag, so that they never stand in the way
// of an atomic replacement.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::optional<FileInfo> InfoOfHandle(HANDLE h, DWORD reparse_tag) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return std::nullopt;
  if (::GetFileType(h) != FILE_TYPE_DISK) return FileInfo{};
  FileInfo i;
  i.kind = KindOf(bi.dwFileAttributes, reparse_tag);
  i.size = (static_cast<int64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  i.mod_ns = UnixNs(bi.ftLastWriteTime);
  i.mode = ModeOf(bi.dwFileAttributes);
  i.dev = bi.dwVolumeSerialNumber;
  i.ino = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return i;
}

base::Status WriteAll(HANDLE h, const std::string& name, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30)), n = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return base::Fail(SysErr("write", name, ::GetLastError()));
    off += n;
  }
  return {};
}

// MoveFileExW fails with a sharing violation while another program (a
// virus scanner, an indexer, a reader without FILE_SHARE_DELETE) holds the
// target; such holds are short, so the move is tried again for a while.
bool MoveReplacing(const std::wstring& from, const std::wstring& to, DWORD& err) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    err = ::GetLastError();
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED && err != ERROR_LOCK_VIOLATION) ||
        attempt >= 40)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Status Replace(const std::string& path, unsigned mode, Durability durability, bool keep_previous,
                     const std::function<base::Status(HANDLE h, const std::string& tmp)>& fill) {
  std::lock_guard lk(PathLock(path));
  std::string tmp;
  win::Handle h;
  DWORD err = 0;
  for (int attempt = 0; !h && attempt < 8; ++attempt) {
    tmp = path + "." + base::RandomHex(6) + ".tmp";
    // CREATE_NEW never opens what is there; FILE_FLAG_OPEN_REPARSE_POINT
    // keeps a planted link from being followed.
    h = win::Handle(::CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (!h) return base::Fail(SysErr("open", tmp, err));
  const std::wstring wtmp = Wide(tmp), wpath = Wide(path);
  auto fail = [&](base::Error e) {
    h.reset();
    ::DeleteFileW(wtmp.c_str());
    return base::Fail(std::move(e));
  };
  if (auto s = fill(h.h, tmp); !s) return fail(s.error());
  if (durability == Durability::kSynced && !::FlushFileBuffers(h.h))
    return fail(SysErr("sync", tmp, ::GetLastError()));
  h.reset();
  // Windows knows only "read-only"; a mode without the owner's write bit
  // gives that attribute.
  if ((mode & 0200) == 0) ::SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_READONLY);
  if (keep_previous && ::GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES &&
      !MoveReplacing(wpath, Wide(path + ".old"), err))
    return fail(SysErr("rename", path, err));
  if (!MoveReplacing(wtmp, wpath, err)) return fail(SysErr("rename", tmp, err));
  return {};
}

}  // namespace

base::Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::Fail("mkdir: empty folder name");
  const std::wstring w = Wide(dir);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return base::Fail(SysErr("mkdir", dir, ERROR_DIRECTORY));
  }
  DWORD e = ::GetLastError();
  if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return base::Fail(SysErr("mkdir", dir, e));
  std::string trimmed = dir;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const size_t cut = trimmed.find_last_of("/\\");
  const std::string parent = cut == std::string::npos ? std::string() : trimmed.substr(0, cut);
  const bool root = parent.empty() || parent == trimmed || (parent.size() == 2 && parent[1] == ':');
  if (!root)
    if (auto s = MakeDirs(parent, mode); !s) return s;
  if (::CreateDirectoryW(w.c_str(), nullptr)) return {};
  e = ::GetLastError();
  a = ::GetFileAttributesW(w.c_str());
  if (e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return base::Fail(SysErr("mkdir", dir, e == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : e));
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, Durability durability, unsigned mode) {
  return Replace(path, mode, durability, false, [&](HANDLE h, const std::string& tmp) { return WriteAll(h, tmp, data); });
}

// Flushing a whole volume takes administrator rights on Windows; a program
// of one user has nothing to flush it with but each file's own handle.
base::Status FlushFileSystem(const std::string&) { return {}; }

base::Status CopyFileAtomic(const std::string& src, const std::string& dst, unsigned mode, bool keep_previous) {
  win::Handle in(::CreateFileW(Wide(src).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) return base::Fail(SysErr("open", src, ::GetLastError()));
  return Replace(dst, mode, Durability::kSynced, keep_previous, [&](HANDLE out, const std::string& tmp) -> base::Status {
    std::string buf(1 << 16, '\0');
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
        return base::Fail(SysErr("read", src, ::GetLastError()));
      if (n == 0) return {};
      if (auto s = WriteAll(out, tmp, std::string_view(buf.data(), n)); !s) return s;
    }
  });
}

base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  win::Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return base::Fail(SysErr("open", path, ::GetLastError()));
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.h, &size) && size.QuadPart > 0)
    out.reserve(std::min(static_cast<size_t>(size.QuadPart), max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1));
  std::string buf(65536, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      return base::Fail(SysErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf.data(), n);
    if (out.size() > max_bytes) return base::Fail("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

namespace {

struct DirEntry {
  std::string name;
  WIN32_FIND_DATAW data;
};

// The entries of `dir` without "." and ".."; false when it cannot be read.
bool ReadEntries(const std::string& dir, std::vector<DirEntry>& out, DWORD& err) {
  WIN32_FIND_DATAW fd{};
  std::wstring pattern = Wide(dir);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  HANDLE f = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (f == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    // A folder that exists but is empty has no "." either on some drives.
    if (err == ERROR_FILE_NOT_FOUND) {
      DWORD a = ::GetFileAttributesW(Wide(dir).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
    }
    return false;
  }
  do {
    std::wstring_view n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    out.push_back({win::Narrow(n), fd});
  } while (::FindNextFileW(f, &fd));
  ::FindClose(f);
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> ListDir(const std::string& dir, bool sorted) {
  std::vector<DirEntry> entries;
  DWORD err = 0;
  if (!ReadEntries(dir, entries, err)) return base::Fail(SysErr("open", dir, err));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

std::optional<FileInfo> FileAt(const std::string& path, bool follow_links) {
  const std::wstring w = Wide(path);
  DWORD tag = 0;
  WIN32_FIND_DATAW fd{};
  if (!follow_links) {
    HANDLE f = ::FindFirstFileW(w.c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
      ::FindClose(f);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) tag = fd.dwReserved0;
    }
  }
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  win::Handle h(::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return std::nullopt;
  return InfoOfHandle(h.h, tag);
}

base::Status Rename(const std::string& from, const std::string& to) {
  DWORD err = 0;
  if (!MoveReplacing(Wide(from), Wide(to), err)) return base::Fail(SysErr("rename", to, err));
  return {};
}

base::Status RemoveFile(const std::string& path) {
  const std::wstring w = Wide(path);
  if (::DeleteFileW(w.c_str())) return {};
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
  if (e == ERROR_ACCESS_DENIED) {
    // A read-only file: Windows refuses to delete it until the attribute goes.
    DWORD a = ::GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY) && ::DeleteFileW(w.c_str()))
      return {};
  }
  return base::Fail(SysErr("remove", path, e));
}

void RemoveScratchFolder(const std::string& dir) {
  if (auto names = ListDir(dir))
    for (const auto& n : *names) (void)RemoveFile(dir + "/" + n);
  ::RemoveDirectoryW(Wide(dir).c_str());
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  DWORD err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = prefix;
    unsigned char raw[6];
    base::RandomBytes(raw, sizeof raw);
    for (unsigned char c : raw) name.push_back(kChars[c % 36]);
    if (::CreateDirectoryW(Wide(name).c_str(), nullptr)) return name;
    err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return base::Fail(SysErr("mkdir", name, err));
  }
  return base::Fail(SysErr("mkdir", prefix + "XXXXXX", err));
}

// Folders under the user's profile are the user's alone by their inherited
// access rules; there are no mode bits to close.
unsigned CloseFolderToOthers(const std::string&, bool) { return 0; }

bool ChangeEventsUnreliable(const std::string& path) {
  std::wstring w = Wide(path);
  wchar_t root[MAX_PATH] = {};
  if (!::GetVolumePathNameW(w.c_str(), root, MAX_PATH)) return true;
  const UINT type = ::GetDriveTypeW(root);
  return type == DRIVE_REMOTE || type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR;
}

namespace {

void Walk(const FolderWalk& w, const std::string& path, const std::string& rel) {
  if (w.folder)
    if (auto i = FileAt(path, false)) w.folder(rel, *i);
  std::vector<DirEntry> entries;
  DWORD err = 0;
  if (!ReadEntries(path, entries, err)) return;
  if (w.sorted)
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (auto& e : entries) {
    const DWORD attrs = e.data.dwFileAttributes;
    const FileKind kind = KindOf(attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? e.data.dwReserved0 : 0);
    const std::string sub_rel = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string sub = path + "/" + e.name;
    if (kind == FileKind::kFile) {
      if (!w.file || (w.want && !w.want(e.name))) continue;
      auto info = FileAt(sub, false);
      if (!info || info->kind != FileKind::kFile) continue;
      w.file(sub_rel, *info);
    } else if (kind == FileKind::kFolder && w.enter && w.enter(e.name)) {
      Walk(w, sub, sub_rel);
    }
  }
}

}  // namespace

base::Status WalkFolder(const std::string& root, const FolderWalk& walk) {
  DWORD a = ::GetFileAttributesW(Wide(root).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return base::Fail(SysErr("open", root, ::GetLastError()));
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(SysErr("open", root, ERROR_DIRECTORY));
  Walk(walk, root, "");
  return {};
}

}  // namespace verimo::platform
