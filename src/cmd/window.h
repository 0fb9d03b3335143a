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

// Written by earlier versions to let a page left open find the next
// instance at its old address; removed at start.
inline constexpr std::string_view kWindowFile = "window.json";

// Starts a verification job.
base::Result<std::string> verifyPaths(app::App& a, const std::vector<std::string>& paths, std::string_view source);

}  // namespace verimo::cmd
