// The command line: one options record, the help text and the version line.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace verimo::cmd {

struct Options {
  std::string cmd = "show";
  std::vector<std::string> paths;  // absolute where that was possible
  bool each = false;
  bool pkg = false;
  std::string label;
  std::string prev;
  bool cli = false;
  bool json = false;
  bool background = false;
  bool quiet = false;
  base::Duration wait = 0;
};

// `args` without the program name. The error text is the flag parser's.
base::Result<Options> parse(const std::vector<std::string>& args);

// True when the last element of `path` ends in ".verimo" in any letter case.
bool IsProofPath(const std::string& path);

std::string HelpText();
std::string VersionLine();

}  // namespace verimo::cmd
