// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications), called with gdbus from Debian's
// libglib2.0-bin. Where there is no session bus, no gdbus or no service
// that answers, nothing is shown and nothing is reported: a notification
// is a courtesy, never a step the work depends on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace verimo::platform {

// The gdbus argument vector of one Notify call: every value a typed
// GVariant literal, so that no title or body (file names come from
// outside) is ever read as anything but text.
std::vector<std::string> NotifyCall(const std::string& gdbus, const std::string& title, const std::string& body);

// Shows a notification; its ID from the service, or 0 when none was shown.
uint32_t Notify(const std::string& title, const std::string& body);

}  // namespace verimo::platform
