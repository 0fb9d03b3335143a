// Small file helpers of the Linux layer and its desktop integration:
// the per-user XDG folders and whole-file writes that readers never see half
// done.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace verimo::platform::linux_files {

// $HOME, else the account's home folder (AccountHome).
std::string Home();
// The account's home folder from the password database, never from the
// environment; "" when it names no existing folder.
std::string AccountHome();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config; "" when neither is known.
std::string ConfigHome();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; "" when neither is known.
std::string DataHome();

// Creates `dir` and its missing parents; the last element gets `mode`.
base::Status MakeDirs(const std::string& dir, mode_t mode = 0755);

// Replaces `path` with `data`: written to a temporary file beside it with
// `mode` and renamed over `path`, so readers see the old or the new file.
// With `sync` the data reach the disk before the rename, so that a crash
// cannot leave an empty file either; files that are rebuilt from elsewhere
// (desktop entries, icons) skip that cost. The folder must exist.
base::Status WriteFileReplace(const std::string& path, std::string_view data, mode_t mode, bool sync);

// The whole file; an error when it cannot be read (errno kept in the code
// "ENOENT" for a missing file so callers can tell absence from failure).
base::Result<std::string> ReadWholeFile(const std::string& path);

// Removes a file or an empty folder; absence and failure are ignored.
void RemovePath(const std::string& path);

bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace verimo::platform::linux_files
