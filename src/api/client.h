// The seal-server client.
//
// One small immutable Client per server address; it may be used from several
// threads at once and keeps no state between calls. Every operation goes
// through one request routine with uniform error handling (see errors.h):
//   "local"   the request could not be built (a malformed base address);
//   "offline" no answer: connection, DNS, TLS, time-out, cancellation, or a
//             body that could not be read;
//   "server"  an answer that cannot be decoded, a 4xx/5xx answer without
//             the {"error","message"} body ("HTTP 502"), or a batch answer
//             whose count differs ("result count mismatch");
//   any code the server sent with a status of 400 or more.
// The client never retries; that is its callers' business.
//
//   api::Client c("https://seal.example");
//   auto ctx = api::Context::WithTimeout(std::chrono::seconds(30));
//   auto b = c.Proof(ctx, hash);   // Result<std::optional<wire::Bundle>>
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/device_key.h"
#include "wire/records.h"

namespace verimo::api {

// The caller's limits for one call, on top of the client's own 40 s per
// request: a deadline, and cancellation through an atomic flag or a stop
// token. Checked before the request starts and while it runs (at least
// about once a second while waiting for the server).
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;  // not owned; true cancels
  std::stop_token stop;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::milliseconds d, const std::atomic<bool>* cancel = nullptr,
                             std::stop_token stop = {});

  bool Canceled() const { return (cancel && cancel->load()) || stop.stop_requested(); }
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline; }
};

// The answer of a batch submission, decoded as SubmitBatch does: one
// result per submitted hash, in order, or the error of the whole answer.
// Apart from the request, this is all SubmitBatch does with what it gets.
base::Result<std::vector<wire::BatchResult>> DecodeBatchAnswer(std::string_view body, int status,
                                                               const std::vector<std::string>& hashes);

class Client {
 public:
  // Overall limit of one request, whatever the caller allows.
  static constexpr std::chrono::milliseconds kRequestTimeout{40'000};
  // Answers are read up to this many bytes; the rest is not read.
  static constexpr size_t kMaxAnswer = 64u << 20;
  // Seals per batch submission.
  static constexpr size_t kMaxBatch = 500;
  // Hashes per verification request of VerifyBatch.
  static constexpr size_t kVerifyGroup = 1000;

  // `base` is the server address; trailing "/" are dropped. `version` goes
  // into the User-Agent "Verimo-Linux/<version>" ("Verimo-Windows/..." on Windows). `clock` stamps identity
  // claims (the real clock when null).
  explicit Client(std::string base, std::string version = {}, std::shared_ptr<base::Clock> clock = nullptr);

  const std::string& Base() const { return base_; }
  const std::string& Version() const { return version_; }

  // POST /api/submit/batch with the items, the device's public key and the
  // platform. One result per item, in item order. Fails without a request
  // when there are no items or more than 500 ("batch must contain 1–500
  // items"), and as a whole when the answer's count differs.
  base::Result<std::vector<wire::BatchResult>> SubmitBatch(const Context& ctx,
                                                           const std::vector<wire::SubmitItem>& items,
                                                           const core::JWK& publicKey) const;

  // GET /api/proof/<hash>. No bundle and no error when the server answers
  // "not_found".
  base::Result<std::optional<wire::Bundle>> Proof(const Context& ctx, std::string_view hash) const;

  // POST /api/verify; chunkRoot and vfp are sent only when not empty. Members
  // of the answer that are null or fail to decode are left empty.
  base::Result<wire::VerifyAnswer> Verify(const Context& ctx, std::string_view hash, std::string_view chunkRoot,
                                    std::string_view vfp) const;

  // POST /api/verify/batch in groups of 1000 hashes, merged into one map (a
  // later group overwrites an equal key). The first failing group fails the
  // whole call. No hashes: no request, an empty map.
  base::Result<std::map<std::string, wire::Lite>> VerifyBatch(const Context& ctx,
                                                        const std::vector<std::string>& hashes) const;

  // POST /api/identity with the claim "vrm1-id|name|domain|ts" signed by
  // `key`. A signing error is returned without a request.
  base::Result<wire::Identity> SetIdentity(const Context& ctx, const core::Key& key, std::string_view name,
                                     std::string_view domain) const;

  // POST /api/identity/verify: asks the server to confirm the device's domain.
  base::Result<wire::Identity> VerifyDomain(const Context& ctx, std::string_view deviceId) const;

  // GET /api/stats; any success counts (the online check).
  base::Status Stats(const Context& ctx) const;

  // GET /api/versions/<hash>: the version chain, oldest first.
  base::Result<std::vector<wire::Lite>> Versions(const Context& ctx, std::string_view hash) const;

  // The common request routine: `method` to Base + "/api" + `path`, with a
  // JSON body when `body` is given. Answers below 400 give their body;
  // 400 and above give the server's error (or "server" "HTTP <status>").
  struct Answer {
    int status = 0;
    std::string body;
  };
  base::Result<Answer> Call(const Context& ctx, std::string_view method, std::string_view path,
                            const std::string* body) const;

 private:
  std::string base_;
  std::string version_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace verimo::api
