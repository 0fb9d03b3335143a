// Files and folders: the one place the program creates, reads, replaces,
// lists and walks them. Error texts have one form, "<operation> <path>:
// <reason>", the reason in the system's words with a lower-case start.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// Creates `dir` and its missing parents; every folder it creates gets
// `mode` (less the umask). A folder already there is fine; a file in the
// way fails with "mkdir <dir>: not a directory".
base::Status MakeDirs(const std::string& dir, unsigned mode);

enum class Durability {
  // The temporary file is forced to disk before the rename, so that a crash
  // or power loss leaves the old or the new file, never an empty one. For
  // files that nothing else could rebuild.
  kSynced,
  // A plain rename: for files that can be made again (proof files from the
  // index and the server, thumbnails from the images, desktop entries).
  kRenameOnly,
};

// Writes `data` to a temporary file `path` + "." + random hex + ".tmp"
// (created exclusively, never through a link) with exactly `mode`, and
// renames it over `path`, so readers see the old file or the new one.
// Returns the first error; on failure the temporary file is removed and
// `path` is left as it was. Writers of the same path within this process
// take turns. The folder must exist.
base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             Durability durability = Durability::kSynced, unsigned mode = 0600);

// Forces to disk what was written to the file system that holds `dir`: one
// flush for many files written with kRenameOnly, before something durable
// records that they exist. (A new file renamed into place may otherwise
// come back empty after a power cut while the record of it survives.)
base::Status FlushFileSystem(const std::string& dir);

// Replaces `dst` by a copy of the file `src` in the same way (synced, with
// exactly `mode`). With `keep_previous` an existing `dst` is kept as
// `dst`.old (replacing an earlier one) before the copy takes its place.
// The folder must exist; errors name the file: "open <src>: ...".
base::Status CopyFileAtomic(const std::string& src, const std::string& dst, unsigned mode, bool keep_previous);

// The whole file, at most `max_bytes` of it (more is the error "read
// <path>: larger than N bytes"). A missing file fails with the code
// "ENOENT", so callers can tell absence from failure.
base::Result<std::string> ReadFile(const std::string& path,
                                   size_t max_bytes = std::numeric_limits<size_t>::max());

// The names in a folder, without "." and "..", in the order the file system
// gives them or, with `sorted`, in byte order.
base::Result<std::vector<std::string>> ListDir(const std::string& dir, bool sorted = false);

enum class FileKind { kFile, kFolder, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  int64_t mod_ns = 0;  // last change of the content, nanoseconds since 1970
  unsigned mode = 0;   // permission bits
  uint32_t uid = 0;
  uint64_t dev = 0, ino = 0;  // the file's identity: equal for the same file
};
// What is at `path`; without `follow_links` a link is reported as itself.
// Nothing when there is nothing (or it cannot be looked at).
std::optional<FileInfo> FileAt(const std::string& path, bool follow_links = true);
inline bool IsFolder(const std::string& path) {
  auto i = FileAt(path);
  return i && i->kind == FileKind::kFolder;
}
inline bool IsRegularFile(const std::string& path) {
  auto i = FileAt(path);
  return i && i->kind == FileKind::kFile;
}

// Renames `from` to `to`, replacing a file there. Error: "rename <to>: ...".
base::Status Rename(const std::string& from, const std::string& to);
// Removes a file or a link (not a folder); absence is success.
base::Status RemoveFile(const std::string& path);
// Removes the files directly in `dir` and then `dir` itself; for private
// scratch folders the program made. Failures are ignored.
void RemoveScratchFolder(const std::string& dir);
// A new folder `prefix` + six random characters with mode 0700.
base::Result<std::string> MakeTempDir(const std::string& prefix);
// A folder of this user that others may enter is made owner-only. Returns
// the permission bits it had when it was changed, 0 when nothing was done
// (already private, not a folder, not ours, or missing). Without
// `follow_links` a link in the folder's place is left alone.
unsigned CloseFolderToOthers(const std::string& dir, bool follow_links);

// Whether changes made to the folder's file system elsewhere (network and
// user-space file systems) raise no local change events, so that watching
// it needs polling. True when the file system cannot be asked.
bool ChangeEventsUnreliable(const std::string& path);

// Walks the folder `root` depth first without following links. Regular
// files are reported with their path relative to `root` ("a/b.txt");
// links, devices, pipes and entries that vanish are passed over.
struct FolderWalk {
  // Each folder's entries in byte order of their names; otherwise in the
  // order the file system gives them (faster on large folders).
  bool sorted = false;
  // Whether to go into the folder `name` (unset: into none).
  std::function<bool(std::string_view name)> enter;
  // Whether a file named `name` is wanted (unset: all), asked before the
  // file is looked at.
  std::function<bool(std::string_view name)> want;
  // A wanted regular file.
  std::function<void(const std::string& rel, const FileInfo& info)> file;
  // Every folder entered, the root first (rel ""), with its identity.
  std::function<void(const std::string& rel, const FileInfo& info)> folder;
};
// Fails only when `root` itself cannot be opened as a folder ("open <root>:
// ..."); sub-folders that cannot be read are passed over.
base::Status WalkFolder(const std::string& root, const FolderWalk& walk);

}  // namespace verimo::platform
