// The program's log: one line per message, "YYYY/MM/DD HH:MM:SS message", in
// local time, appended by every process that runs. Writes from several
// threads are serialised. Never log the session token or key material.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace verimo::base {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(std::string_view message) = 0;
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// A logger that drops everything.
std::shared_ptr<Logger> DiscardLogger();

// A logger appending to an open file descriptor, which it owns.
std::shared_ptr<Logger> FileLogger(int fd);

// The log line for `message` at `unix_ms`, in the local time zone, with a
// line end appended when the message has none.
std::string LogLine(int64_t unix_ms, std::string_view message);

// Size above which an existing log is moved aside at start-up.
inline constexpr long long kLogRotateBytes = 5 * 1024 * 1024;

// Opens "verimo.log" in `dir` for appending (mode 0600), first moving a log
// larger than 5 MiB to "verimo.log.old". A log that cannot be opened gives a
// discarding logger, so the program runs without one.
std::shared_ptr<Logger> OpenLog(const std::string& dir);

}  // namespace verimo::base
