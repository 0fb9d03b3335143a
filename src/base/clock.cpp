/*
 * Builds one system clock on the first call and hands that same shared instance to every caller.
 */
#include "base/clock.h"

namespace verimo::base {

std::shared_ptr<Clock> RealClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace verimo::base
