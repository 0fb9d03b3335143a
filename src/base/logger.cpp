#include "base/logger.h"

#include "base/posix_io.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/escape.h"
#include "base/local_time.h"
#include "base/strings.h"

namespace verimo::base {

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  Log(s);
}

namespace {

class Discard final : public Logger {
 public:
  void Log(std::string_view) override {}
};

class FdLogger final : public Logger {
 public:
  explicit FdLogger(int fd) : fd_(fd) {}
  ~FdLogger() override { ::close(fd_); }
  void Log(std::string_view message) override {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::string line = LogLine(now, message);
    std::lock_guard lk(mu_);
    // O_APPEND makes each write land at the end even with other processes
    // appending; one write per line keeps lines whole.
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

std::shared_ptr<Logger> DiscardLogger() { return std::make_shared<Discard>(); }
std::shared_ptr<Logger> FileLogger(int fd) { return std::make_shared<FdLogger>(fd); }

std::string LogLine(int64_t unix_ms, std::string_view message) {
  const std::tm tm = ToLocalTime(unix_ms / 1000).tm;
  std::string line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                             tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Messages carry names, paths and error texts from outside; a line end or
  // control character in them must not start a line of its own or act on a
  // terminal showing the log.
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += EscapeControl(message);
  line.push_back('\n');
  return line;
}

std::shared_ptr<Logger> OpenLog(const std::string& dir) {
  std::string path = dir + "/verimo.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateBytes) {
    std::string old = path + ".old";
    ::rename(path.c_str(), old.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return DiscardLogger();
  return FileLogger(fd);
}

}  // namespace verimo::base
