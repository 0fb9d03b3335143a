#include "platform/file_lock.h"

#include "platform/windows/win.h"

namespace verimo::platform {

base::Result<FileLock> FileLock::Take(const std::string& path, bool* busy) {
  *busy = false;
  // Not inherited, shared for reading and writing so that the lock (not the
  // open) is what another process meets; a reparse point is opened as
  // itself, never followed.
  HANDLE h = ::CreateFileW(win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(win::SysErr("lock", path, ::GetLastError()));
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    *busy = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING;
    return base::Fail(win::SysErr("lock", path, e));
  }
  FileLock l;
  l.h_ = reinterpret_cast<intptr_t>(h);
  return l;
}

void FileLock::Release() {
  if (h_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(h_));  // closing the handle drops the lock
  h_ = kNone;
}

}  // namespace verimo::platform
