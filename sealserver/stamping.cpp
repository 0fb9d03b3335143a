/*
 * Gets RFC 3161 time-stamp tokens for closed batches from one or more authorities and stores them,
 * so that each batch root can be shown to have existed at a given time. Each authority has its own
 * worker thread, which loops over Round; StampDue runs the same rounds in the caller's thread.
 * Round decides whether a request is due and picks the batches, Stamp asks, checks the reply and
 * stores the rows, and Failed sets the back-off that later rounds obey. Cursor, last request time
 * and retry time are kept per authority, so one that is down does not delay another's worker.
 */
#include "sealserver/stamping.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "sealserver/log.h"
#include "sealserver/merkle_paths.h"

namespace verimo::sealserver {
namespace {

// Part of the key under which stamps are looked up and locked, so a changed value would make
// batches already stamped count as unstamped.
constexpr std::string_view kKind = "rfc3161";
// A token dated further from this server's clock is refused: an authority
// whose clock is off says nothing useful about when a batch existed.
constexpr int64_t kMaxClockDifferenceMs = 5 * 60 * 1000;
// Roots joined into one stamp at most; more wait for the next one.
constexpr int kMaxJoined = 1000;
// Stamps asked in one round of an authority without an interval, so that a
// long backlog does not keep a worker from noticing it should stop.
constexpr int kMaxPerRound = 100;
constexpr int64_t kPollMs = 1000;  // for batches other processes close

// Keeps at most one byte more than the limit, and that extra byte is how PostTimestampQuery tells
// an oversized reply from one of exactly the allowed size. Returning less than was offered makes
// libcurl end the transfer with CURLE_WRITE_ERROR.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t room = core::rfc3161::kMaxReplySize + 1 - std::min(body->size(), core::rfc3161::kMaxReplySize + 1);
  body->append(data, std::min(room, size * n));
  // Stops reading once the reply is known to be too large.
  return body->size() > core::rfc3161::kMaxReplySize ? 0 : size * n;
}

// Aborts a transfer once the stamper stops.
int OnProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// The error code's reason without its prefix ("tsa: imprint" → "imprint").
std::string Reason(const base::Error& e) {
  std::string code = e.code.empty() ? "invalid" : e.code;
  if (base::HasPrefix(code, "tsa: ")) code = code.substr(5);
  return code;
}

}  // namespace

// Blocks for up to 30 seconds, or until the flag behind stop turns true; a null stop means only
// the timeouts end it. Redirects are not followed, so a 302 comes back as the error "HTTP 302".
base::Result<std::string> PostTimestampQuery(const std::string& url, const std::string& body,
                                             const std::atomic<bool>* stop) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail("cannot create a request");
  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/timestamp-query"), curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Timeouts must not rely on signals, since several workers run transfers at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "verimo-sealserver");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps only the pointer, so body has to outlive the transfer. The size is given
  // explicitly because DER is binary and may contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (stop) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  }
  CURLcode rc = curl_easy_perform(c);
  // Cut off for its size: the caller refuses it as too large.
  if (rc == CURLE_WRITE_ERROR && reply.size() > core::rfc3161::kMaxReplySize) return reply;
  if (rc != CURLE_OK) return base::Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Fail(base::Sprintf("HTTP %ld", status));
  return reply;
}

// Drops the user name and password, so that the result can go into logs, metrics and stored rows.
// Only an "@" before the path, query or fragment counts: after the scheme, "u:p@host/a@b" becomes
// "host/a@b".
std::string ShownURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host = scheme + 3;
  size_t end = url.find_first_of("/?#", host);
  size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

Stamper::Stamper(Store& store, StampingOptions opt, Metrics& metrics, std::shared_ptr<base::Clock> clock)
    : store_(store), opt_(std::move(opt)), metrics_(metrics), clock_(std::move(clock)) {
  if (!opt_.post)
    opt_.post = [this](const std::string& url, const std::string& body) {
      return PostTimestampQuery(url, body, &stopping_);
    };
  for (const auto& url : opt_.urls) {
    auto a = std::make_unique<Authority>();
    a->url = url;
    a->shown = ShownURL(url);
    authorities_.push_back(std::move(a));
  }
}

Stamper::~Stamper() {
  // Set before the join, so that a default transfer under way aborts instead of holding up
  // shutdown until its timeout. Clearing the workers joins them while the authorities they point
  // to still exist.
  stopping_ = true;
  for (auto& w : workers_) w.request_stop();
  wake_cv_.notify_all();
  workers_.clear();
}

void Stamper::Start() {
  for (auto& a : authorities_)
    workers_.emplace_back([this, p = a.get()](std::stop_token st) { Work(st, *p); });
}

void Stamper::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    ++wakes_;
  }
  wake_cv_.notify_all();
}

void Stamper::Work(std::stop_token st, Authority& a) {
  uint64_t seen = 0;
  while (!st.stop_requested()) {
    {
      std::lock_guard lock(wake_mu_);
      // Read before the round, so a Wake that arrives while Round is busy makes the wait below
      // return at once instead of being lost.
      seen = wakes_;
    }
    if (auto n = Round(a); !n)
      Log("error", "time-stamping failed", {{"url", a.shown}, {"error", n.error().message}});
    else if (*n > 0)
      Log("info", "batches time-stamped", {{"url", a.shown}, {"count", std::to_string(*n)}});
    const int64_t now = clock_->NowMs();
    int64_t wait = kPollMs;
    if (a.retryAt > now) wait = std::min(wait, a.retryAt - now);
    if (opt_.interval > 0 && a.lastAsk > 0)
      wait = std::min(wait, std::max<int64_t>(0, a.lastAsk + opt_.interval / base::kMillisecond - now));
    std::unique_lock lock(wake_mu_);
    wake_cv_.wait_for(lock, st, std::chrono::milliseconds(std::max<int64_t>(wait, 10)),
                      [&] { return wakes_ != seen; });
  }
}

// An authority that fails or refuses adds 0 and the loop goes on; only an error such as one from
// the store ends it early. Stamps stored before that error stay stored.
base::Result<int> Stamper::StampDue() {
  int n = 0;
  for (auto& a : authorities_) {
    auto got = Round(*a);
    if (!got) return got;
    n += *got;
  }
  return n;
}

base::Result<int> Stamper::Round(Authority& a) {
  std::lock_guard own(a.mu);
  const int64_t now = clock_->NowMs();
  if (now < a.retryAt) return 0;
  if (opt_.interval > 0 && a.lastAsk > 0 && now < a.lastAsk + opt_.interval / base::kMillisecond) return 0;
  int n = 0;
  // The batches are read under the lock, so that another holder of the same name cannot pick the
  // same ones and ask for them twice.
  auto locked = store_.WithNamedLock(std::string(kKind) + " " + a.shown, [&]() -> base::Status {
    for (int round = 0; round < kMaxPerRound; ++round) {
      auto batches = store_.Unstamped(kKind, a.shown, a.cursor, opt_.interval > 0 ? kMaxJoined : 1);
      if (!batches) return base::Fail(batches.error());
      if (batches->empty()) break;
      // Stays one below the first batch found (40 for batch 41), so that this batch is found again
      // if its stamp fails.
      a.cursor = batches->front().ID - 1;
      auto kept = Stamp(a, *batches);
      if (!kept) return base::Fail(kept.error());
      n += *kept;
      // After a failure the back-off has to apply, and it is only checked at the top of Round.
      // With an interval, one joined request is all that is allowed until it has passed.
      if (*kept == 0 || opt_.interval > 0) break;
    }
    return {};
  });
  if (!locked) return base::Fail(locked.error());
  return n;
}

// Needs at least one batch. A single root is stamped as it is, with an empty path; several are
// joined under a Merkle root, and each batch keeps the path from its own root to the stamped one.
// Returns 0 when the authority fails or refuses, and an error for a bad root or a failing store,
// which sets no back-off.
base::Result<int> Stamper::Stamp(Authority& a, const std::vector<BatchRow>& batches) {
  std::vector<std::string> roots;
  for (const auto& b : batches) roots.push_back(b.Root);
  std::vector<std::string> paths(batches.size());
  std::string stamped = roots[0];
  if (batches.size() > 1) {
    auto root = core::MerkleRoot(roots);
    auto steps = MerklePaths(roots);
    if (!root) return base::Fail(root.error());
    if (!steps) return base::Fail(steps.error());
    stamped = *root;
    for (size_t i = 0; i < batches.size(); ++i) {
      base::JsonWriter w;
      w.BeginArray();
      for (const auto& s : (*steps)[i]) s.WriteJson(w);
      w.EndArray();
      paths[i] = w.str();
    }
  }
  std::string raw;
  core::Digest digest{};
  if (!base::HexDecode(stamped, raw) || raw.size() != digest.size())
    return base::Fail("batch root " + stamped + " is not a SHA-256 digest");
  std::copy(raw.begin(), raw.end(), digest.begin());

  const core::rfc3161::Request req = core::rfc3161::MakeRequest(digest);
  // Set before sending, so the interval also counts from requests that fail.
  a.lastAsk = clock_->NowMs();
  metrics_.StampRequested(a.shown);
  auto reply = opt_.post(a.url, req.Der);
  if (!reply) {
    metrics_.StampFailed(a.shown);
    Failed(a, "time-stamp failed", reply.error().message);
    return 0;
  }
  auto refuse = [&](const std::string& reason, const std::string& detail) {
    metrics_.StampRefused(a.shown, reason);
    Failed(a, "time-stamp refused", detail.empty() ? reason : detail);
    return 0;
  };
  auto token = core::rfc3161::TokenFromReply(*reply, digest, req.Nonce);
  if (!token) return refuse(Reason(token.error()), token.error().message);
  auto info = core::rfc3161::VerifyToken(*token, digest, opt_.trust);
  if (!info) return refuse(Reason(info.error()), info.error().message);
  // Read again because the request may have taken many seconds. A token exactly 300000 ms away, in
  // either direction, still passes.
  const int64_t now = clock_->NowMs();
  if (std::llabs(info->GenTimeMs - now) > kMaxClockDifferenceMs)
    return refuse("gentime", base::Sprintf("genTime is %lld s away from this server's clock",
                                           static_cast<long long>((info->GenTimeMs - now) / 1000)));

  const std::string b64 = base::Base64Encode(*token);
  // All rows carry the same token and differ by batch and path. They are stored together or not at
  // all, so a failed write leaves the whole group to be stamped again.
  auto st = store_.Transaction([&]() -> base::Status {
    for (size_t i = 0; i < batches.size(); ++i) {
      TimestampRow t;
      t.BatchID = batches[i].ID;
      t.Kind = kKind;
      t.Url = a.shown;
      t.GenTime = info->GenTimeMs;
      t.Token = b64;
      t.Path = paths[i];
      t.UpdatedAt = now;
      if (auto put = store_.PutTimestamp(t); !put) return put;
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  metrics_.StampGranted(a.shown);
  a.failures = 0;
  a.retryAt = 0;
  return static_cast<int>(batches.size());
}

// Doubles the wait with each failure in a row: with a minimum of 10 s and a maximum of 60 s it
// gives 10, 20, 40, then 60. The loop stops at the maximum, so a long outage cannot overflow the
// value.
void Stamper::Failed(Authority& a, std::string_view what, std::string_view reason) {
  ++a.failures;
  const int64_t min = std::max<int64_t>(0, opt_.retryMin / base::kMillisecond);
  const int64_t max = std::max(min, opt_.retryMax / base::kMillisecond);
  int64_t wait = min;
  for (int i = 1; i < a.failures && wait < max; ++i) wait *= 2;
  wait = std::min(wait, max);
  a.retryAt = clock_->NowMs() + wait;
  Log("warn", what, {{"url", a.shown}, {"reason", std::string(reason)}, {"retry_ms", std::to_string(wait)}});
}

// Gives, per authority, the age in seconds of the first batch still waiting for its stamp. A value
// of 0 means that nothing waits or that the store could not be read.
std::map<std::string, double> Stamper::Lag() {
  std::map<std::string, double> out;
  const int64_t now = clock_->NowMs();
  for (auto& a : authorities_) {
    auto oldest = store_.Unstamped(kKind, a->shown, a->cursor, 1);
    double lag = 0;
    if (oldest && !oldest->empty()) lag = std::max<int64_t>(0, now - oldest->front().SubmittedAt) / 1000.0;
    out[a->shown] = lag;
  }
  return out;
}

}  // namespace verimo::sealserver
