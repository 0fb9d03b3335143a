#include "platform/notify.h"

// Notifications are a courtesy: this build shows none (a tray balloon needs
// a window and message loop of the program's own, which the browser-based
// interface does not have), and reports nothing.
namespace verimo::platform {

std::vector<std::string> NotifyCall(const std::string&, const std::string&, const std::string&,
                                    const std::vector<NotifyAction>&) {
  return {};
}

uint32_t Notify(const std::string&, const std::string&, const std::vector<NotifyAction>&) { return 0; }

std::optional<NotificationSignal> ParseMonitorLine(std::string_view) { return std::nullopt; }

NotificationActions::NotificationActions(OnAction on_action, OnClosed on_closed)
    : on_action_(std::move(on_action)), on_closed_(std::move(on_closed)) {}
NotificationActions::~NotificationActions() { Stop(); }

uint32_t NotificationActions::Show(const std::string&, const std::string&, const std::vector<NotifyAction>&) {
  return 0;
}

void NotificationActions::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
}

bool NotificationActions::ensureMonitor(std::unique_lock<std::mutex>&) { return false; }
void NotificationActions::run(std::string) {}

}  // namespace verimo::platform
