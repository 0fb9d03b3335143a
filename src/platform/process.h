// Starting helper programs. Always an argument vector, never a shell command
// line, so paths, titles and addresses cannot change what runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// The full path of `name` on PATH, or "" when it is not there.
std::string FindOnPath(const std::string& name);

struct RunResult {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string out;     // standard output
};
// Runs `argv` to its end with no terminal input, capturing standard output.
base::Result<RunResult> RunCapture(const std::vector<std::string>& argv);
// Starts `argv` detached from this process and does not wait for it.
base::Status StartDetached(const std::vector<std::string>& argv);

}  // namespace verimo::platform
