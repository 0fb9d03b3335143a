// Opening a file that is meant to be read to its end.
//
// A named pipe, socket or device given as a "file" would block the reader
// for ever (a pipe nobody writes to), never end (a device) or act on open;
// only regular files are read. The open itself does not wait: the file is
// opened without blocking, checked, and only then switched to ordinary
// blocking reads.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace verimo::base {

// A read-only descriptor of the regular file at `path` (the caller closes
// it). Errors: "open PATH: <system reason>", or "open PATH: not a regular
// file (a named pipe)" and the like for a pipe, socket, device or folder.
// Without `follow_links` a symbolic link is refused too.
Result<int> OpenRegular(const std::string& path, bool follow_links = true);

// What a file of this type is, for messages: "a named pipe", "a socket",
// "a device", "a folder", "a symbolic link"; "" for a regular file.
std::string SpecialKind(mode_t mode);

}  // namespace verimo::base
