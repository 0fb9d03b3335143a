// One-time launch codes. The address the program hands to a browser (on the
// browser's command line, which every local user can read) carries one of
// these instead of the session token; the page trades it for the token once,
// within a minute, and keeps the token in its session storage.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace verimo::ui {

class LaunchCodes {
 public:
  static constexpr int64_t kLifetimeMs = 60'000;
  // At most this many codes wait at once; issuing more drops the oldest.
  static constexpr size_t kMaxPending = 32;

  explicit LaunchCodes(std::shared_ptr<const base::Clock> clock);

  // A new code: 16 random bytes as 32 hex characters.
  std::string Issue();
  // True once for a code issued less than a minute ago; the code is used up.
  bool Redeem(std::string_view code);

 private:
  struct Pending {
    std::string code;
    int64_t expires_ms;
  };
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;
  std::vector<Pending> pending_;
};

// Compares without an early exit, so the time taken does not tell how much
// of a secret a guess got right. Different lengths never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace verimo::ui
