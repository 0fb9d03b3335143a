// How a closed batch gets anchored. The server asks its Anchorer about each
// batch not anchored yet, one process at a time; the Anchorer answers with
// the anchoring's record once there is one.
//
// Two implementations: OpenTimestamps calendars, whose Bitcoin attestation
// (confirmed against a Bitcoin node when one is configured) is the only
// thing that makes a batch "anchored"; and a simulation for development and
// tests, which writes nothing anywhere and whose batches end in "test",
// whatever their network is called.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sealserver/bitcoin_rpc.h"
#include "sealserver/calendars.h"
#include "sealserver/metrics.h"
#include "sealserver/store.h"

namespace verimo::sealserver {

// The network of batches anchored in Bitcoin's main chain: the only one
// whose batches are "anchored".
inline constexpr std::string_view kBitcoinNetwork = "bitcoin";

// Where a batch root was anchored.
struct AnchorRecord {
  int64_t BlockHeight = 0;
  std::string TxHash, BlockHash, ContractHash;
};

class Anchorer {
 public:
  virtual ~Anchorer() = default;
  // Shown in logs and metrics ("simulated", "opentimestamps").
  virtual std::string_view Name() const = 0;
  // Whether a batch anchored by it proves nothing outside the server.
  virtual bool Simulated() const = 0;
  // Gives the anchorer the server's database and counters before the first
  // call.
  virtual void Attach(Store&, Metrics&) {}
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
  bool Simulated() const override { return true; }
  base::Result<std::optional<AnchorRecord>> Anchor(const BatchRow& batch, int64_t nowMs) override;
  int64_t DueInMs(const BatchRow& batch, int64_t nowMs) const override;

 private:
  int64_t delay_ms_;
};

struct OtsOptions {
  std::vector<std::string> calendars;  // base URLs
  base::Duration interval = 600 * base::kSecond;  // between two questions about one pending stamp
  std::shared_ptr<BitcoinRpc> node;    // none: attestations are taken unconfirmed
  // "bitcoin" (the node must be on Bitcoin's main chain) or
  // "bitcoin-regtest", "bitcoin-testnet", "bitcoin-signet" for a node of
  // that chain; only "bitcoin" makes batches "anchored".
  std::string network = std::string(kBitcoinNetwork);
};

// The node chain a Bitcoin network name stands for; empty for a name that
// is not one.
std::string_view ChainOfNetwork(std::string_view network);

// Anchoring through OpenTimestamps calendars. For each batch: its root is
// submitted to every calendar (failed submissions are tried again with
// back-off), the pending answers are kept in the store's timestamps, each
// is asked again every interval and the answers merged in; once a Bitcoin
// attestation arrives (and the node, when there is one, shows the block
// with that merkle root) the batch is anchored at the earliest such block.
class OtsAnchorer final : public Anchorer {
 public:
  explicit OtsAnchorer(OtsOptions opt);
  std::string_view Name() const override { return "opentimestamps"; }
  bool Simulated() const override { return false; }
  void Attach(Store& store, Metrics& metrics) override;
  base::Result<std::optional<AnchorRecord>> Anchor(const BatchRow& batch, int64_t nowMs) override;
  int64_t DueInMs(const BatchRow& batch, int64_t nowMs) const override;

  const OtsOptions& options() const { return opt_; }

 private:
  struct Found;
  base::Status Submit(const BatchRow& b, const std::string& url, int64_t now,
                      std::map<std::string, TimestampRow>& rows);
  base::Status Upgrade(const BatchRow& b, TimestampRow& row, int64_t now, std::optional<Found>& found);
  // Checks a Bitcoin attestation with the node: its block, or an error
  // (code "refused" when the node contradicts it).
  base::Result<BlockHeader> Confirm(const std::string& url, int64_t batch, uint64_t height,
                                    std::string_view commitment);
  // When the batch should be looked at again (mu_ held).
  int64_t NextQuestion(int64_t batch, const std::map<std::string, TimestampRow>& rows, int64_t nowMs) const;
  bool Waiting(const std::string& key, int64_t now) const;
  // Whether a kept timestamp still has a question for its calendar: a
  // pending one whose calendar is configured. A calendar taken out of the
  // configuration is asked nothing more; what it gave is kept.
  bool Asks(const std::string& url, const TimestampRow& row) const;
  void Backoff(const std::string& key, int64_t now);
  void Clear(const std::string& key);

  OtsOptions opt_;
  int64_t interval_ms_;
  Store* store_ = nullptr;
  Metrics* metrics_ = nullptr;
  // Retry times after failures, by batch and calendar (this process only:
  // another process after a crash simply starts asking again).
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int64_t, int64_t>> retry_;  // key → (next try, last delay)
  std::map<int64_t, int64_t> due_;  // batch → when to look at it again
};

// The kind of the store's timestamp rows this anchorer keeps.
inline constexpr std::string_view kOtsKind = "opentimestamps";

}  // namespace verimo::sealserver
