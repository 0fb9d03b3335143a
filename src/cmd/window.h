// Window mode's pieces that tests reach directly.
#pragma once

#include <cstdint>

#include "app/app.h"

namespace verimo::cmd {

// How often window mode looks at the idle rule.
inline constexpr int64_t kIdleTickMs = 5'000;

// True when an instance started at `start` (the application's clock, Unix
// ms) has nothing left to do and may end. A background instance never is.
bool idle(app::App& a, int64_t start);

// Starts a verification job.
base::Result<std::string> verifyPaths(app::App& a, const std::vector<std::string>& paths, std::string_view source);

}  // namespace verimo::cmd
