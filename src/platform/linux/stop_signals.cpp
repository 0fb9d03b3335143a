#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace verimo::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, read by the handler. One StopSignals at a time.
std::atomic<int> g_write_fd{-1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    // Non-blocking: with the pipe full a stop is already pending.
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

void SetHandler(void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_stop) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  read_fd_ = p[0];
  g_write_fd.store(p[1]);
  SetHandler(OnSignal);
  // A zero byte, written by the destructor, ends the watcher.
  watcher_ = std::jthread([fd = p[0], on_stop = std::move(on_stop)] {
    for (;;) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char b = 0;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || b == 0) return;
      on_stop(static_cast<unsigned char>(b));
    }
  });
}

StopSignals::~StopSignals() {
  SetHandler(SIG_DFL);
  int w = g_write_fd.exchange(-1);
  char zero = 0;
  (void)!::write(w, &zero, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(w);
  ::close(read_fd_);
}

const char* StopSignals::Name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace verimo::platform
