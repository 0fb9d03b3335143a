#include "platform/notify.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace verimo::platform {
namespace {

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

}  // namespace

std::vector<std::string> NotifyCall(const std::string& gdbus, const std::string& title, const std::string& body) {
  return {gdbus,
          "call",
          "--session",
          "--timeout",
          "3",
          "--dest",
          "org.freedesktop.Notifications",
          "--object-path",
          "/org/freedesktop/Notifications",
          "--method",
          "org.freedesktop.Notifications.Notify",
          VariantString("Verimo"),
          "uint32 0",
          VariantString("verimo"),
          VariantString(title),
          VariantString(EscapeMarkup(body)),
          "@as []",
          "@a{sv} {}",
          "int32 -1"};
}

uint32_t Notify(const std::string& title, const std::string& body) {
  if (!HasSessionBus()) return 0;
  std::string gdbus = FindOnPath("gdbus");
  if (gdbus.empty()) return 0;
  auto r = RunChild(NotifyCall(gdbus, title, body));
  if (!r || r->exit_code != 0) return 0;
  // The answer is "(uint32 7,)".
  unsigned id = 0;
  if (std::sscanf(r->out.c_str(), "(uint32 %u", &id) != 1) return 0;
  return id;
}

}  // namespace verimo::platform
