// The safe file write used for every file the program writes in its data
// folder: the bytes go to a new temporary file beside the path (owner-only,
// a name of its own per write), which is then renamed over the path, so
// readers see the old file or the new one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::store {

enum class Durability {
  // The temporary file is forced to disk before the rename, so that a crash
  // or power loss leaves the old or the new file, never an empty one. For the
  // store's own files, which nothing else could rebuild.
  kSynced,
  // A plain rename: for files that can be made again (proof files from the
  // index and the server, thumbnails from the images).
  kRenameOnly,
};

// Writes `data` to a temporary file `path` + "." + random hex + ".tmp"
// (created exclusively, never through a link, mode 0600) and renames it over
// `path`. Returns the first error; on failure the temporary file is removed
// and `path` is left as it was. Writers of the same path within this process
// take turns.
base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             Durability durability = Durability::kSynced);

// Reads a whole file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace verimo::store
