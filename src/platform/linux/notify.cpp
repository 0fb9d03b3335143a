#include "platform/notify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace verimo::platform {
namespace {

constexpr std::string_view kService = "org.freedesktop.Notifications";
constexpr std::string_view kPath = "/org/freedesktop/Notifications";
// How long Show waits for a new monitor to follow the service. It is
// ready in a few milliseconds; a session bus that is slower than this only
// risks an answer to the very first notification.
constexpr auto kMonitorReady = std::chrono::seconds(2);

// A GVariant text-format string literal of `s`.
std::string VariantString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Notification services may read the body as simple markup.
std::string EscapeMarkup(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

bool HasSessionBus() {
  if (!Env("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  // Without the variable, the bus of a systemd user session is found by
  // its socket in the runtime folder.
  std::string runtime = Env("XDG_RUNTIME_DIR");
  struct stat st {};
  return !runtime.empty() && ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool ParseUint(std::string_view& s, uint32_t& out) {
  size_t n = 0;
  uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 10) v = v * 10 + static_cast<uint64_t>(s[n++] - '0');
  if (n == 0 || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  s.remove_prefix(n);
  return true;
}

bool Eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::vector<std::string> NotifyCall(const std::string& gdbus, const std::string& title, const std::string& body,
                                    const std::vector<NotifyAction>& actions) {
  std::string list = "@as [";
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i) list += ", ";
    list += VariantString(actions[i].key) + ", " + VariantString(actions[i].label);
  }
  list += "]";
  return {gdbus,
          "call",
          "--session",
          "--timeout",
          "3",
          "--dest",
          std::string(kService),
          "--object-path",
          std::string(kPath),
          "--method",
          "org.freedesktop.Notifications.Notify",
          VariantString("Verimo"),
          "uint32 0",
          VariantString("verimo"),
          VariantString(title),
          VariantString(EscapeMarkup(body)),
          list,
          "@a{sv} {}",
          "int32 -1"};
}

uint32_t Notify(const std::string& title, const std::string& body, const std::vector<NotifyAction>& actions) {
  if (!HasSessionBus()) return 0;
  std::string gdbus = FindOnPath("gdbus");
  if (gdbus.empty()) return 0;
  auto r = RunChild(NotifyCall(gdbus, title, body, actions));
  if (!r || r->exit_code != 0) return 0;
  // The answer is "(uint32 7,)".
  unsigned id = 0;
  if (std::sscanf(r->out.c_str(), "(uint32 %u", &id) != 1) return 0;
  return id;
}

std::optional<NotificationSignal> ParseMonitorLine(std::string_view line) {
  // "/org/freedesktop/Notifications: org.freedesktop.Notifications.ActionInvoked (uint32 7, 'default')"
  // "/org/freedesktop/Notifications: org.freedesktop.Notifications.NotificationClosed (uint32 7, uint32 2)"
  std::string_view s = line;
  if (!Eat(s, kPath) || !Eat(s, ": ") || !Eat(s, kService) || !Eat(s, ".")) return std::nullopt;
  NotificationSignal sig;
  if (Eat(s, "ActionInvoked (uint32 ")) {
    sig.kind = NotificationSignal::Kind::kActionInvoked;
    if (!ParseUint(s, sig.id) || !Eat(s, ", ") || s.size() < 3) return std::nullopt;
    // GLib quotes with ' unless the text holds one; keys with quotes or
    // escapes are none of ours and are kept as printed.
    const char q = s.front();
    if ((q != '\'' && q != '"') || !s.ends_with(std::string{q} + ")")) return std::nullopt;
    sig.key = std::string(s.substr(1, s.size() - 3));
    return sig;
  }
  if (Eat(s, "NotificationClosed (uint32 ")) {
    sig.kind = NotificationSignal::Kind::kClosed;
    uint32_t reason = 0;
    if (!ParseUint(s, sig.id) || !Eat(s, ", uint32 ") || !ParseUint(s, reason) || s != ")") return std::nullopt;
    return sig;
  }
  return std::nullopt;
}

std::optional<NotificationSignal> DbusMonitorParser::Feed(std::string_view line) {
  // "signal time=1.2 sender=:1.5 -> destination=:1.9 serial=9 path=/org/freedesktop/Notifications;
  //  interface=org.freedesktop.Notifications; member=ActionInvoked", then "   uint32 7", "   string "default"".
  if (line.starts_with("signal ") || line.starts_with("method ") || line.starts_with("error ")) {
    want_ = Want::kNone;
    if (line.ends_with("member=NameLost")) ready_ = true;
    if (!line.starts_with("signal ")) return std::nullopt;
    const std::string iface = std::string("path=") + std::string(kPath) + "; interface=" + std::string(kService) + ";";
    if (line.find(iface) == std::string_view::npos) return std::nullopt;
    sig_ = {};
    if (line.ends_with(" member=ActionInvoked")) {
      sig_.kind = NotificationSignal::Kind::kActionInvoked;
      want_ = Want::kActionId;
    } else if (line.ends_with(" member=NotificationClosed")) {
      sig_.kind = NotificationSignal::Kind::kClosed;
      want_ = Want::kClosedId;
    }
    return std::nullopt;
  }
  std::string_view s = line;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  switch (want_) {
    case Want::kActionId:
    case Want::kClosedId:
      if (!Eat(s, "uint32 ") || !ParseUint(s, sig_.id) || !s.empty()) break;
      want_ = want_ == Want::kActionId ? Want::kActionKey : Want::kClosedReason;
      return std::nullopt;
    case Want::kActionKey:
      if (!Eat(s, "string \"") || !s.ends_with('"')) break;
      sig_.key = std::string(s.substr(0, s.size() - 1));
      want_ = Want::kNone;
      return sig_;
    case Want::kClosedReason: {
      uint32_t reason = 0;
      if (!Eat(s, "uint32 ") || !ParseUint(s, reason) || !s.empty()) break;
      want_ = Want::kNone;
      return sig_;
    }
    case Want::kNone:
      return std::nullopt;
  }
  want_ = Want::kNone;
  return std::nullopt;
}

NotificationActions::NotificationActions(OnAction on_action, OnClosed on_closed)
    : on_action_(std::move(on_action)), on_closed_(std::move(on_closed)) {}

NotificationActions::~NotificationActions() { Stop(); }

uint32_t NotificationActions::Show(const std::string& title, const std::string& body,
                                   const std::vector<NotifyAction>& actions) {
  if (!HasSessionBus()) return 0;
  if (!actions.empty()) {
    std::unique_lock lk(mu_);
    if (!ensureMonitor(lk)) return Notify(title, body);
  }
  return Notify(title, body, actions);
}

bool NotificationActions::ensureMonitor(std::unique_lock<std::mutex>& lk) {
  if (stopped_) return false;
  if (!running_) {
    std::string gdbus = FindOnPath("dbus-monitor");
    if (gdbus.empty()) gdbus = FindOnPath("gdbus");
    if (gdbus.empty()) return false;
    // A monitor that ended (its bus went away) is started again.
    if (reader_.joinable()) {
      std::thread old = std::move(reader_);
      lk.unlock();
      old.join();
      lk.lock();
      if (stopped_ || running_) return !stopped_;
    }
    running_ = true;
    ready_ = false;
    reader_ = std::thread([this, gdbus] { run(gdbus); });
  }
  cv_.wait_for(lk, kMonitorReady, [&] { return ready_; });
  return running_;
}

void NotificationActions::run(std::string gdbus) {
  int fd = -1;
  // Started by this long-lived thread: the monitor gets SIGTERM when the
  // thread that started it ends.
  const bool bus_monitor = gdbus.ends_with("/dbus-monitor");
  std::vector<std::string> argv{gdbus, "monitor", "--session", "--dest", std::string(kService)};
  // Only what the service itself sends (a match on its name follows its
  // current owner), also when it is addressed to another connection.
  if (bus_monitor)
    argv = {gdbus, "--session",
            "type='signal',sender='" + std::string(kService) + "',interface='" + std::string(kService) + "'"};
  DbusMonitorParser parser;
  auto started = SpawnReading(argv, fd);
  int pid = started ? *started : -1;
  {
    std::lock_guard lk(mu_);
    pid_ = pid;
    if (pid > 0 && stopped_) ::kill(pid, SIGTERM);
  }
  if (pid > 0) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        // "The name ... is owned by :1.5" (or "does not have an owner"):
        // the monitor follows the service from here on.
        std::optional<NotificationSignal> sig;
        bool now_ready = false;
        if (bus_monitor) {
          const bool was = parser.Ready();
          sig = parser.Feed(line);
          now_ready = !was && parser.Ready();
        } else {
          now_ready = line.starts_with("The name ");
          if (!now_ready) sig = ParseMonitorLine(line);
        }
        if (now_ready) {
          std::lock_guard lk(mu_);
          ready_ = true;
          cv_.notify_all();
          continue;
        }
        if (!sig) continue;
        if (sig->kind == NotificationSignal::Kind::kActionInvoked) {
          if (on_action_) on_action_(sig->id, sig->key);
        } else if (on_closed_) {
          on_closed_(sig->id);
        }
      }
      buf.erase(0, start);
      // A line without an end this long is nothing the monitor prints.
      if (buf.size() > 65536) buf.clear();
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lk(mu_);
  pid_ = -1;
  running_ = false;
  ready_ = true;
  cv_.notify_all();
}

void NotificationActions::Stop() {
  std::thread reader;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
}

}  // namespace verimo::platform
