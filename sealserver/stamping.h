// RFC 3161 time-stamps of closed batches. Every batch root is sent to every
// configured time-stamp authority; a reply is kept only when its token is
// granted for that root and that request, signed by a certificate that
// chains to a trusted root at the token's time with the critical
// timeStamping key usage, and dated within five minutes of this server's
// clock. Anything else is refused, logged with the authority's address and
// the reason, counted, and asked again later.
//
// Stamping runs off the seals' path: one worker per authority, woken when a
// batch closes. What is stamped is found in the database (batches without
// that authority's token), and a token is kept in the same transaction for
// every batch it covers, so a process that dies between asking and keeping
// leaves nothing behind and the stamp is simply asked again, by it after a
// restart or by another process on the same database. One process at a
// time stamps for an authority.
//
// With a least interval between two stamps of one authority, batches closed
// meanwhile wait, and their roots are joined in one Merkle tree whose root
// is stamped; each batch keeps the token with the path from its own root to
// the stamped one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/rfc3161.h"
#include "sealserver/metrics.h"
#include "sealserver/store.h"

namespace verimo::sealserver {

// POSTs `body` as application/timestamp-query to `url`; the answer's body
// when the status is 200 (at most core::rfc3161::kMaxReplySize + 1 bytes
// are read, so an oversized reply is seen as such). Gives up early once
// `stop` is set.
using StampPost = std::function<base::Result<std::string>(const std::string& url, const std::string& body)>;
base::Result<std::string> PostTimestampQuery(const std::string& url, const std::string& body,
                                             const std::atomic<bool>* stop = nullptr);

// An authority's address as shown and kept: without user name and password.
std::string ShownURL(std::string_view url);

struct StampingOptions {
  std::vector<std::string> urls;            // the authorities, in the order given
  core::rfc3161::TrustStore trust;          // roots their tokens must chain to
  base::Duration interval = 0;              // least time between two stamps of one authority
  base::Duration retryMin = base::kSecond;  // first wait after a failure, doubled up to retryMax
  base::Duration retryMax = 300 * base::kSecond;
  StampPost post;                           // PostTimestampQuery when null (tests replace it)
};

class Stamper {
 public:
  Stamper(Store& store, StampingOptions opt, Metrics& metrics, std::shared_ptr<base::Clock> clock);
  ~Stamper();

  bool enabled() const { return !authorities_.empty(); }
  // Starts one worker per authority; they stop with the Stamper.
  void Start();
  // A batch has closed: the workers look for work now.
  void Wake();
  // One round for every authority whose turn it is, in this thread (the
  // workers run the same); gives how many batches got a token.
  base::Result<int> StampDue();
  // Per authority (as shown), the age in seconds of the oldest batch
  // without its token; 0 when none waits.
  std::map<std::string, double> Lag();

 private:
  struct Authority {
    std::string url, shown;
    std::atomic<int64_t> cursor{0};   // every batch up to this ID has this authority's token
    std::atomic<int64_t> lastAsk{0};  // Unix ms of the last request
    std::atomic<int64_t> retryAt{0};  // not before this after failures
    int failures = 0;
    std::mutex mu;           // one round at a time in this process
  };
  base::Result<int> Round(Authority& a);
  // Asks `a` for a token over the joined root of `batches` and keeps it.
  base::Result<int> Stamp(Authority& a, const std::vector<BatchRow>& batches);
  void Failed(Authority& a, std::string_view what, std::string_view reason);
  void Work(std::stop_token st, Authority& a);

  Store& store_;
  StampingOptions opt_;
  Metrics& metrics_;
  std::shared_ptr<base::Clock> clock_;
  std::vector<std::unique_ptr<Authority>> authorities_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  uint64_t wakes_ = 0;
  std::atomic<bool> stopping_{false};  // requests under way give up
  std::vector<std::jthread> workers_;
};

}  // namespace verimo::sealserver
