// The data folder's own guard: an exclusive lock on <data folder>/.lock,
// held by every process for as long as it has the store open. Whatever lock
// name a start computed, two processes never write one data folder.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/file_lock.h"

namespace verimo::store {

// The code of the error FolderLock::Take gives when another process holds
// the folder.
inline constexpr const char* kFolderBusy = "busy";

class FolderLock {
 public:
  // Takes the lock without waiting. Another holder gives an error with the
  // code kFolderBusy; a lock file that cannot be opened, a plain error. The
  // system lets go when the process dies, so a crash never leaves it held.
  static base::Result<FolderLock> Take(const std::string& dir);

  void Release() { lock_.Release(); }
  bool held() const { return lock_.held(); }

 private:
  platform::FileLock lock_;
};

}  // namespace verimo::store
