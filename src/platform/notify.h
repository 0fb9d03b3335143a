// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications), called with gdbus from Debian's
// libglib2.0-bin. Where there is no session bus, no gdbus or no service
// that answers, nothing is shown and nothing is reported: a notification
// is a courtesy, never a step the work depends on.
//
// A notification may carry actions (the whole notification is the action
// "default"). What the person does with it comes back as the service's
// ActionInvoked and NotificationClosed signals, which NotificationActions
// follows with a `dbus-monitor` child of its own (else `gdbus monitor`,
// which sees only signals sent to everyone):
//
//   platform::NotificationActions n(
//       [](uint32_t id, const std::string& key) { ... open what `id` was about ... },
//       [](uint32_t id) { ... forget `id` ... });
//   uint32_t id = n.Show("Sealed: a.txt", "", {{"default", "Show proof"}});
//   ...
//   n.Stop();   // at quit; also done by the destructor
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace verimo::platform {

// One action of a notification: its key (given back when it is invoked)
// and the label the desktop shows for it.
struct NotifyAction {
  std::string key;
  std::string label;
};

// The gdbus argument vector of one Notify call: every value a typed
// GVariant literal, so that no title, body or label (file names come from
// outside) is ever read as anything but text.
std::vector<std::string> NotifyCall(const std::string& gdbus, const std::string& title, const std::string& body,
                                    const std::vector<NotifyAction>& actions = {});

// Shows a notification; its ID from the service, or 0 when none was shown.
uint32_t Notify(const std::string& title, const std::string& body, const std::vector<NotifyAction>& actions = {});

// One signal of the notification service as `gdbus monitor` prints it.
struct NotificationSignal {
  enum class Kind { kActionInvoked, kClosed };
  Kind kind = Kind::kClosed;
  uint32_t id = 0;
  std::string key;  // ActionInvoked only
};
// Reads one line of `gdbus monitor --dest org.freedesktop.Notifications`;
// nothing for every other line (the monitor's own remarks, other signals,
// other objects, anything malformed).
std::optional<NotificationSignal> ParseMonitorLine(std::string_view line);

// Reads `dbus-monitor` output line by line: a signal's header line, then
// one line per argument. Some services (dunst) send their signals to the
// connection that made the Notify call, which for a `gdbus call` is gone at
// once; only a bus monitor still sees them.
class DbusMonitorParser {
 public:
  // A complete ActionInvoked or NotificationClosed of the notification
  // interface; nothing for every other line.
  std::optional<NotificationSignal> Feed(std::string_view line);
  // The monitor has become one ("NameLost" of its own name).
  bool Ready() const { return ready_; }

 private:
  enum class Want { kNone, kActionId, kActionKey, kClosedId, kClosedReason };
  Want want_ = Want::kNone;
  NotificationSignal sig_;
  bool ready_ = false;
};

class NotificationActions {
 public:
  using OnAction = std::function<void(uint32_t id, const std::string& key)>;
  using OnClosed = std::function<void(uint32_t id)>;

  // The callbacks run on the monitor's reader thread, one at a time; they
  // must not call Stop.
  NotificationActions(OnAction on_action, OnClosed on_closed);
  ~NotificationActions();
  NotificationActions(const NotificationActions&) = delete;
  NotificationActions& operator=(const NotificationActions&) = delete;

  // Shows a notification with `actions`. The monitor is started (once, or
  // again after it ended) before the first notification that has actions,
  // so no answer to it can be missed. Returns the ID, 0 when none was shown.
  uint32_t Show(const std::string& title, const std::string& body, const std::vector<NotifyAction>& actions);
  // Ends the monitor and waits for its reader; nothing is started after.
  void Stop();

 private:
  bool ensureMonitor(std::unique_lock<std::mutex>& lk);
  void run(std::string gdbus);

  OnAction on_action_;
  OnClosed on_closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread reader_;
  bool running_ = false;  // the reader runs
  bool ready_ = false;    // the monitor follows the service (or ended)
  bool stopped_ = false;
  int pid_ = -1;
};

}  // namespace verimo::platform
