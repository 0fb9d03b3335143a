// Start-up: parse, print help or version, prepare the data folder and the
// log, and dispatch to one of the four ways of running.
#pragma once

#include <string>
#include <vector>

namespace verimo::cmd {

// Runs the program for `args` (without the program name) and returns the
// process's exit code.
int Main(const std::vector<std::string>& args);

}  // namespace verimo::cmd
