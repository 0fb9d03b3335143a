// The requests of the system and the terminal to end the program: on Linux
// SIGTERM (a desktop logout), SIGINT (Ctrl-C in a terminal) and SIGHUP (the
// terminal went away), on Windows the console's Ctrl-C, Ctrl-Break, close,
// logoff and shutdown events. They end a running instance the way its quit
// command does. On Linux the handler only writes the signal number into a
// pipe; a thread of its own reads it and calls the stop operation, so no
// program code runs inside a signal handler. Windows calls its console
// handler on a thread of its own already.
#pragma once

#include <functional>
#include <thread>

namespace verimo::platform {

class StopSignals {
 public:
  // From now until destruction, each of the requests calls `on_stop` with
  // its number on a thread other than the caller's. `on_stop` must not
  // block long.
  explicit StopSignals(std::function<void(int)> on_stop);
  // Gives the requests their default action back and ends the watcher.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // "SIGTERM", "SIGINT", "SIGHUP" (on Windows "Ctrl-C", "Ctrl-Break",
  // "close", "logoff", "shutdown"), else "signal".
  static const char* Name(int sig);

 private:
  int read_fd_ = -1;
  std::jthread watcher_;
};

}  // namespace verimo::platform
