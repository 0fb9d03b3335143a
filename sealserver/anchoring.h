// How a closed batch gets anchored. The server asks its Anchorer about each
// batch not anchored yet, one process at a time; the Anchorer answers with
// the anchoring's record once there is one. Today's only implementation is
// simulated: nothing is written to any blockchain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "sealserver/store.h"

namespace verimo::sealserver {

// Where a batch root was anchored.
struct AnchorRecord {
  int64_t BlockHeight = 0;
  std::string TxHash, BlockHash, ContractHash;
};

class Anchorer {
 public:
  virtual ~Anchorer() = default;
  // Shown in logs and metrics ("simulated").
  virtual std::string_view Name() const = 0;
  // The batch's anchoring at `nowMs`: its record once it is final, none
  // while it is under way. Called again for the same batch until it gives
  // a record (also by another process after a crash), so submitting the
  // same root twice must be harmless.
  virtual base::Result<std::optional<AnchorRecord>> Anchor(const BatchRow& batch, int64_t nowMs) = 0;
  // Milliseconds until the batch may be final, as a hint for when to ask
  // again; -1 when unknown.
  virtual int64_t DueInMs(const BatchRow& batch, int64_t nowMs) const = 0;
};

// Anchoring after a fixed delay, with made-up but stable values: the same
// batch always gets the same block height and hashes.
class SimulatedAnchorer final : public Anchorer {
 public:
  explicit SimulatedAnchorer(base::Duration delay) : delay_ms_(delay / base::kMillisecond) {}
  std::string_view Name() const override { return "simulated"; }
  base::Result<std::optional<AnchorRecord>> Anchor(const BatchRow& batch, int64_t nowMs) override;
  int64_t DueInMs(const BatchRow& batch, int64_t nowMs) const override;

 private:
  int64_t delay_ms_;
};

}  // namespace verimo::sealserver
