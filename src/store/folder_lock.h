// The data folder's own guard: an exclusive flock on <data folder>/.lock,
// held by every process for as long as it has the store open. Whatever lock
// name a start computed, two processes never write one data folder.
#pragma once

#include <string>

#include "base/error.h"

namespace verimo::store {

// The code of the error FolderLock::Take gives when another process holds
// the folder.
inline constexpr const char* kFolderBusy = "busy";

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock without waiting. Another holder gives an error with the
  // code kFolderBusy; a lock file that cannot be opened, a plain error. The
  // kernel lets go when the process dies, so a crash never leaves it held.
  static base::Result<FolderLock> Take(const std::string& dir);

  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace verimo::store
