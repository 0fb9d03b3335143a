// Child processes: a start without waiting, a wait with a time limit,
// reaping in the background, a start that hands back its output as it
// comes, and a run to the end that captures standard output and standard
// error apart. Argument vectors only; the child gets /dev/null for the standard
// streams it does not hand back, and inherits no other descriptor of this
// process (the UI server's sockets must not live on in a browser or dialog).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// Starts `argv` (argv[0] looked up on PATH) and returns its process ID. The
// caller must wait for it (WaitChild) or hand it to ReapInBackground.
base::Result<int> SpawnChild(const std::vector<std::string>& argv);

// Waits at most `timeout_ms` for the child to end. Returns its exit code
// (-1 when a signal ended it), or nothing when it is still running; the
// child is then still the caller's to wait for.
std::optional<int> WaitChild(int pid, int timeout_ms);

// A background thread waits for the child, so it leaves no zombie.
void ReapInBackground(int pid);

// Starts `argv` (argv[0] a full path) with its standard output on a new
// pipe, whose reading end (close-on-exec) goes to `read_fd` for the caller
// to close, and returns its process ID. The child gets SIGTERM when the
// thread that started it ends, so a program that is killed leaves no
// monitor behind; start it from a thread that lives as long as it should.
base::Result<int> SpawnReading(const std::vector<std::string>& argv, int& read_fd);

struct ChildOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;     // standard output
  std::string err;     // standard error
};
// Runs `argv` to its end with no terminal input, capturing both outputs.
base::Result<ChildOutput> RunChild(const std::vector<std::string>& argv);

}  // namespace verimo::platform
