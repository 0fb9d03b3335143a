/*
 * Takes the folder's lock file through the platform lock and gives a busy lock its own error code,
 * so that callers can tell it from other failures.
 */
#include "store/folder_lock.h"

#include "base/strings.h"

namespace verimo::store {

base::Result<FolderLock> FolderLock::Take(const std::string& dir) {
  bool busy = false;
  auto lock = platform::FileLock::Take(base::JoinPath({dir, ".lock"}), &busy);
  if (!lock) {
    if (busy) return base::Fail(base::CodedErr(kFolderBusy, "data folder " + dir + " is in use by another Verimo process"));
    return base::Fail(lock.error());
  }
  FolderLock l;
  l.lock_ = std::move(*lock);
  return l;
}

}  // namespace verimo::store
