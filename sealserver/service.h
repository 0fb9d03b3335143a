// The seal server's behaviour, apart from HTTP: it checks and stores
// submitted seals with the program's own rules, closes the waiting seals
// into Merkle batches, has them anchored, and answers queries about seals,
// versions, look-alike images and signer identities. Several processes may
// run it on one database: everything shared lives there.
//
// Every answer is a Reply (status, body, content type); errors are the JSON
// object {"error": code, "message": text} with a fitting status. Anchoring is
// the Anchorer's (simulated by default: a batch gets a block height,
// transaction and block hashes made up from its root after the anchor delay,
// and nothing leaves the machine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "sealserver/anchoring.h"
#include "sealserver/metrics.h"
#include "sealserver/stamping.h"
#include "sealserver/store.h"
#include "wire/records.h"

namespace verimo::sealserver {

struct Options {
  std::string network = "casper-test";  // "casper-test" ends in status "test", others in "anchored"
  int similar = 40;                      // largest Hamming distance of look-alike images, of 256 bits
  int rate = 0;                          // submissions per device and minute; 0: no limit
  int ratePerAddress = 0;                // submissions per client address and minute; 0: no limit
  base::Duration anchorDelay = 10 * base::kSecond;  // of the simulated anchoring
  std::shared_ptr<Anchorer> anchorer;                // simulated with anchorDelay when null
  std::string publicURL;                 // base of verification and transaction links
  std::string wellKnownURL;              // template with "{domain}"; empty: the https default
  std::shared_ptr<base::Clock> clock;    // the real clock when null
  // Reads a domain's well-known file; FetchText when null.
  std::function<base::Result<std::string>(const std::string& url)> fetch;
  StampingOptions stamping;              // RFC 3161 authorities; none: no stamping
};

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

class Service {
 public:
  Service(std::unique_ptr<Store> store, Options opt);

  // `address`: the client's address, for the per-address limit.
  Reply SubmitBatch(std::string_view body, std::string_view address = {});
  Reply Proof(std::string_view hash);
  Reply Verify(std::string_view body);
  Reply VerifyBatch(std::string_view body);
  Reply SetIdentity(std::string_view body);
  // The devices that may seal and claim identities here; none: every device.
  // May be replaced while requests are served.
  void SetAllowedDevices(std::optional<std::set<std::string>> ids);
  Reply VerifyDomain(std::string_view body);
  Reply Stats();
  Reply Versions(std::string_view hash);
  // The public verification page of a seal (HTML).
  Reply Page(std::string_view hash);
  // The page of a simulated transaction (HTML).
  Reply TxPage(std::string_view txHash);

  // Closes every waiting seal into one batch in arrival order. Returns the
  // batch's ID, or 0 when no seal was waiting.
  base::Result<int64_t> SealBatch();
  // Anchors (simulated) every batch whose anchor delay has passed; returns
  // how many.
  base::Result<int> AnchorDue();
  // Starts the time-stamping workers (once; nothing without authorities).
  void StartStamping() { stamper_->Start(); }
  // One time-stamping round in this thread; how many batches got a token.
  base::Result<int> StampDue() { return stamper_->StampDue(); }
  // Copies the database's log into its file without holding up requests.
  void Checkpoint() { store_->Checkpoint(); }
  // Milliseconds until the next batch is due to be anchored, or -1.
  int64_t NextAnchorInMs();
  // Whether the database answers: 200, else 503 (GET /healthz).
  Reply Health();
  // The counters in Prometheus' text format (GET /metrics).
  Reply MetricsText();
  Metrics& metrics() { return metrics_; }

  // The bundle of a stored seal, as the API answers it.
  base::Result<wire::Bundle> BundleOf(const SealRow& s, bool duplicate);
  // The bundle of a seal just accepted, without asking the database.
  wire::Bundle NewBundle(const SealRow& s, const std::optional<wire::Signer>& signer) const;

  const Options& options() const { return opt_; }

 private:
  Reply Submit(std::string_view body, size_t& count);
  std::string Status(const SealRow& s, const std::optional<BatchRow>& b) const;
  std::optional<wire::Signer> SignerOf(const std::string& deviceId);
  base::Result<wire::Lite> LiteOf(const SealRow& s);
  // The evidence kept for a batch, as its bundle carries it.
  base::Result<std::vector<wire::Timestamp>> BatchTimestamps(int64_t batchId);
  base::Result<wire::Identity> IdentityOf(const DeviceRow& d);
  base::Result<bool> RateLimited(const std::string& deviceId);
  bool DeviceAllowed(const std::string& deviceId);
  std::string VerifyURL(std::string_view hash) const;

  std::unique_ptr<Store> store_;
  Options opt_;
  // Serialises this process's changes to identities.
  std::mutex write_mu_;
  std::mutex allowed_mu_;
  std::shared_ptr<const std::set<std::string>> allowed_;  // null: every device
  Metrics metrics_;
  std::unique_ptr<Stamper> stamper_;  // after store_ and metrics_, which it uses
};

// Display name of a seal kind.
std::string KindLabel(int kind);

}  // namespace verimo::sealserver
