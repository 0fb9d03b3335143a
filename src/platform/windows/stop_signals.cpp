#include "platform/stop_signals.h"

#include "platform/windows/win.h"

#include <mutex>

namespace verimo::platform {
namespace {

// The one StopSignals' callback; the console calls its handler on a thread
// of its own, so the callback runs there.
std::mutex g_mu;
std::function<void(int)> g_on_stop;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::function<void(int)> fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_on_stop;
  }
  if (!fn) return FALSE;
  fn(static_cast<int>(event));
  // The system ends the process when the handler of a close, logoff or
  // shutdown event returns: give the quit a moment to save.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(3000);
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_stop) {
  {
    std::lock_guard lock(g_mu);
    g_on_stop = std::move(on_stop);
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard lock(g_mu);
  g_on_stop = nullptr;
}

const char* StopSignals::Name(int sig) {
  switch (static_cast<DWORD>(sig)) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "close";
    case CTRL_LOGOFF_EVENT: return "logoff";
    case CTRL_SHUTDOWN_EVENT: return "shutdown";
    default: return "signal";
  }
}

}  // namespace verimo::platform
