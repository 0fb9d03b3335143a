/*
 * Pretends to anchor batches: once the delay has passed since submission, Anchor computes the
 * record from the batch's ID, network and root, and keeps no state of its own.
 */
#include "sealserver/anchoring.h"

#include <algorithm>

#include "base/strings.h"
#include "core/fingerprint.h"

namespace verimo::sealserver {
namespace {
constexpr int64_t kFirstBlock = 4'000'000;
}

base::Result<std::optional<AnchorRecord>> SimulatedAnchorer::Anchor(const BatchRow& b, int64_t nowMs) {
  // With a delay of 5000 ms, a batch submitted at 1000 gets its record from 6000 on.
  if (b.SubmittedAt + delay_ms_ > nowMs) return std::optional<AnchorRecord>();
  AnchorRecord r;
  r.BlockHeight = kFirstBlock + b.ID;
  r.TxHash = core::SHA256Hex(
      base::Sprintf("simulated-deploy|%s|%lld|", b.Network.c_str(), static_cast<long long>(b.ID)) + b.Root);
  r.BlockHash = core::SHA256Hex(
      base::Sprintf("simulated-block|%s|%lld", b.Network.c_str(), static_cast<long long>(r.BlockHeight)));
  r.ContractHash = core::SHA256Hex("simulated-contract|" + b.Network);
  return std::optional<AnchorRecord>(std::move(r));
}

int64_t SimulatedAnchorer::DueInMs(const BatchRow& b, int64_t nowMs) const {
  return std::max<int64_t>(0, b.SubmittedAt + delay_ms_ - nowMs);
}

}  // namespace verimo::sealserver
