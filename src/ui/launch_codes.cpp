/*
 * Keeps unredeemed codes in one list under a mutex; issuing and redeeming both drop expired
 * entries first, so no timer is needed.
 */
#include "ui/launch_codes.h"

#include <algorithm>

#include "base/random.h"

namespace verimo::ui {

LaunchCodes::LaunchCodes(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

std::string LaunchCodes::Issue() {
  std::string code = base::RandomHex(16);
  int64_t now = clock_->NowMs();
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const Pending& p) { return p.expires_ms <= now; });
  // New codes go to the back, so the front was added first: with 32 waiting, the next one pushes
  // it out.
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  pending_.push_back({code, now + kLifetimeMs});
  return code;
}

bool LaunchCodes::Redeem(std::string_view code) {
  int64_t now = clock_->NowMs();
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const Pending& p) { return p.expires_ms <= now; });
  // Every pending code is compared, so a miss takes as long as a hit.
  auto hit = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (ConstantTimeEqual(it->code, code)) hit = it;
  if (hit == pending_.end()) return false;
  // Erasing under the same lock as the search keeps two concurrent calls from both redeeming one
  // code.
  pending_.erase(hit);
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from leaving the loop early once a difference is known.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace verimo::ui
