// Starting helper programs. Always an argument vector, never a shell command
// line, so paths, titles and addresses cannot change what runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// The full path of `name` on PATH, or "" when it is not there.
std::string FindOnPath(const std::string& name);

// Starts `argv` (a full path) in a session of its own, so that it outlives
// this process and its terminal, holding none of this process's descriptors:
// a listening socket or a lock must not live on in a helper that runs for a
// minute. Does not wait for it; reports whether the program could be started.
// (Running a program to its end and reading its output: RunChild in
// child_process.h.)
base::Status StartDetached(const std::vector<std::string>& argv);

}  // namespace verimo::platform
