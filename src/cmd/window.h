// Window mode's pieces that tests reach directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace verimo::cmd {

// How often window mode looks at the idle rule.
inline constexpr int64_t kIdleTickMs = 5'000;

// True when an instance started at `start` (the application's clock, Unix
// ms) has nothing left to do and may end. A background instance never is.
bool idle(app::App& a, int64_t start);

// "window.json" in the data folder: the port of the page's address, kept
// for the next start so that a page left behind ("Verimo was closed") finds
// it at the same address, and whether a page was open when the instance
// ended. After a crash only the port is there, and a page is assumed.
struct windowInfo {
  int Port = 0;
  std::optional<bool> PageOpen;
};
inline constexpr std::string_view kWindowFile = "window.json";
// Nothing for a missing or unreadable file, or one without a usable port.
std::optional<windowInfo> readWindow(const std::string& dir);
base::Status writeWindow(const std::string& dir, const windowInfo& info);

// Starts a verification job.
base::Result<std::string> verifyPaths(app::App& a, const std::vector<std::string>& paths, std::string_view source);

}  // namespace verimo::cmd
