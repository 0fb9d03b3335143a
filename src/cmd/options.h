// The command line: one options record, the help text and the version line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/version.h"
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
  // verify --cli --evidence DIR: write the seal's evidence kit into DIR.
  std::string evidence;
  // The first argument was no command word and was taken as a path (the
  // first of `paths`): a bare file seals, a bare proof file verifies, but a
  // mistyped command must not.
  bool guessed = false;
  // Where the command came from, as recorded on its jobs and proofs: "cli"
  // for a start from a terminal; empty lets the instance record the file
  // manager's menu.
  std::string source;
};

// The start's own check of a seal or verify command before anything is
// forwarded or started: a guessed command whose word names nothing on disk
// is a mistyped command (exit code 2), a path that does not exist ends the
// start (exit code 1). The message is one line for standard error.
struct UsageProblem {
  int code = 0;
  std::string message;
};
std::optional<UsageProblem> CheckCommand(const Options& o, const std::vector<std::string>& args);

// `args` without the program name. The error text is the flag parser's.
base::Result<Options> parse(const std::vector<std::string>& args);

// True when the last element of `path` ends in ".verimo" in any letter case.
bool IsProofPath(const std::string& path);

// The help text; its first line names the seal server `server`.
std::string HelpText(std::string_view server = kDefaultServer);
std::string VersionLine();

}  // namespace verimo::cmd
