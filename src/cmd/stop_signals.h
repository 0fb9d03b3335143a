// SIGTERM (a desktop logout), SIGINT (Ctrl-C in a terminal) and SIGHUP (the
// terminal went away) end a running instance the way its quit command does.
// The handler only writes the signal number into a pipe; a thread of its own
// reads it and calls the stop operation, so no program code runs inside a
// signal handler.
#pragma once

#include <functional>
#include <thread>

namespace verimo::cmd {

class StopSignals {
 public:
  // From now until destruction, each of the three signals calls `on_stop`
  // with its number on the watcher thread. `on_stop` must not block long.
  explicit StopSignals(std::function<void(int)> on_stop);
  // Gives the three signals their default action back and ends the watcher.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // "SIGTERM", "SIGINT", "SIGHUP", else the number.
  static const char* Name(int sig);

 private:
  int read_fd_ = -1;
  std::jthread watcher_;
};

}  // namespace verimo::cmd
