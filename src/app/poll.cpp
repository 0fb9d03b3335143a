// The anchoring poll, and the single-proof operations the page triggers:
// refresh, retry and the reachability check.
#include "app/poll.h"

#include "api/errors.h"
#include "app/app.h"
#include "core/seal_record.h"

namespace verimo::app {
namespace {

constexpr size_t kMaxPolled = 1000;
// Waiting proofs read from the store per window.
constexpr size_t kWindow = 1000;
constexpr size_t kApplyGroup = 100;

constexpr int64_t kLongestInterval = 600'000;

// How often a proof is asked about, by the time since its record changed.
int64_t IntervalMs(int64_t age_ms) {
  if (age_ms < 300'000) return 4'000;
  if (age_ms < 3'600'000) return 20'000;
  if (age_ms < 86'400'000) return 120'000;
  return kLongestInterval;
}

bool IsOffline(const base::Error& e) {
  auto se = api::AsServerError(e);
  return se && se->Code == "offline";
}

}  // namespace

Poll::Poll(App& app) : a_(app) {}

void Poll::Start() {
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void Poll::Stop() { loop_.request_stop(); }

void Poll::Join() {
  if (loop_.joinable()) loop_.join();
}

void Poll::loop(std::stop_token st) {
  std::map<std::string, int64_t> asked;
  while (!st.stop_requested()) {
    if (a_.SleepOrQuit(std::chrono::seconds(2))) return;
    PollOnce(asked);
  }
}

void Poll::PollOnce(std::map<std::string, int64_t>& asked) {
  // While a page shows the connection, a round that asked the server
  // nothing asks it whether it answers at all, so a server that went down
  // shows as such within one round rather than at the next seal.
  bool contacted = false;
  struct Probe {
    Poll& p;
    const bool& contacted;
    ~Probe() {
      if (!contacted && p.a_.UIActive()) p.ProbeServer();
    }
  } probe{*this, contacted};
  const int64_t now = a_.Now();
  std::vector<std::string> taken;
  std::map<std::string, std::string> local;
  // Usually nothing waits for its anchor; the counts tell without a query
  // of the proofs.
  const auto counts = a_.Store().ProofCounts();
  if (!counts.count("sealed") && !counts.count("submitted")) {
    cursor_.reset();
    asked.clear();
    return;
  }
  // An answer older than the longest interval holds nothing back; keeping
  // it would only make the map grow with every proof ever asked about.
  std::erase_if(asked, [&](const auto& e) { return now - e.second >= kLongestInterval; });
  // What waits is read a window at a time, so that a round costs the same
  // whether ten or a hundred thousand proofs wait: the newest window every
  // round (young proofs are asked about most often), and one window further
  // back, continuing where the last round stopped and starting over at the
  // end.
  auto waiting = a_.Store().AwaitingAnchor(kWindow);
  const size_t newest = waiting.size();
  bool more = false;
  if (newest == kWindow) {
    const store::Awaiting& last = waiting.back();
    const bool cursor_behind = cursor_ && (cursor_->Created < last.Created ||
                                           (cursor_->Created == last.Created && cursor_->Hash > last.Hash));
    auto older = a_.Store().AwaitingAnchor(kWindow, cursor_behind ? &*cursor_ : &last);
    more = older.size() == kWindow;
    waiting.insert(waiting.end(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  } else {
    cursor_.reset();
  }
  size_t i = 0;
  for (; i < waiting.size() && taken.size() < kMaxPolled; ++i) {
    const auto& p = waiting[i];
    auto it = asked.find(p.Hash);
    if (it != asked.end() && now - it->second < IntervalMs(now - p.Updated)) continue;
    taken.push_back(p.Hash);
    local[p.Hash] = p.Status;
  }
  // The window further back moves on past what this round looked at (and
  // no further, so a round whose questions the newest filled skips nobody).
  if (i > newest) {
    if (i == waiting.size() && !more) cursor_.reset();
    else cursor_ = waiting[i - 1];
  }
  if (taken.empty()) return;
  auto client = a_.Client();
  contacted = true;
  auto res = client->VerifyBatch(a_.ServerContext(std::chrono::seconds(30)), taken);
  if (!res) {
    if (IsOffline(res.error())) a_.SetOnline(false);
    for (const auto& h : taken) asked[h] = now;
    return;
  }
  a_.SetOnline(true);
  // The answers are applied in groups, each one transaction (and one
  // forced write) instead of one per proof.
  std::vector<std::string> changed;
  std::vector<wire::Bundle> bundles;
  auto apply = [&] {
    if (changed.empty()) return;
    std::vector<const wire::Bundle*> ptrs;
    for (const auto& b : bundles) ptrs.push_back(&b);
    a_.Queue().ApplyBundles(changed, ptrs, false);
    changed.clear();
    bundles.clear();
  };
  for (const auto& h : taken) {
    asked[h] = now;
    auto it = res->find(h);
    if (it == res->end() || it->second.Status == local[h]) continue;
    auto b = client->Proof(a_.ServerContext(std::chrono::seconds(30)), h);
    if (!b || !*b) continue;
    changed.push_back(h);
    bundles.push_back(std::move(**b));
    if (changed.size() == kApplyGroup) apply();
  }
  apply();
}

base::Result<std::optional<wire::Bundle>> Poll::RefreshProof(const api::Context& ctx, std::string_view hash) {
  auto b = a_.Client()->Proof(ctx, hash);
  if (!b) {
    if (IsOffline(b.error())) a_.SetOnline(false);
    return std::unexpected(b.error());
  }
  a_.SetOnline(true);
  if (*b && a_.Store().GetProof(hash)) a_.Queue().ApplyBundle(hash, **b, false);
  return *b;
}

base::Status Poll::Retry(std::string_view hash) {
  auto p = a_.Store().GetProof(hash);
  if (!p) return {};
  if (p->Status == "queued") {
    a_.Store().QueueKick();
    a_.Queue().Wake();
    return {};
  }
  if (p->Status != "failed") return {};
  auto pf = a_.Store().LoadProofFile(hash);
  if (!pf) return std::unexpected(pf.error());
  wire::SubmitItem env;
  env.Hash = std::string(hash);
  env.Kind = p->Kind;
  env.Vfp = p->Vfp;
  env.Size = p->Size;
  env.Mime = p->Mime;
  env.Prev = p->Prev;
  // The local record keeps the whole label; the seal carries what the server
  // accepts, as at the first sealing.
  env.Label = p->Label;
  if (env.Label.size() > core::kMaxLabel) {
    size_t chars = 0, i = 0;
    for (; i < env.Label.size(); ++i)
      if ((static_cast<unsigned char>(env.Label[i]) & 0xC0) != 0x80 && chars++ == core::kMaxLabel) break;
    env.Label.resize(i);
  }
  env.ChunkRoot = pf->File.ChunkRoot;
  env.CapturedAt = a_.Now();
  auto sig = a_.Store().Key().Sign(env.Message());
  if (!sig) return std::unexpected(sig.error());
  env.Signature = *sig;
  if (pf->File.Manifest && a_.Store().Settings().PublishManifest) env.Manifest = pf->File.Manifest;
  const int64_t at = env.CapturedAt;
  // The record and its queue entry together, so neither is left without
  // the other.
  auto saved = a_.Store().Atomically([&] {
    a_.Store().UpdateProof(hash, [&](store::Proof& r) {
      r.Status = "queued";
      r.Error.clear();
      r.ErrorMsg.clear();
      r.CapturedAt = at;
    });
    (void)a_.Store().Enqueue({env});
  });
  if (!saved) return saved;
  a_.Queue().Wake();
  return {};
}

void Poll::ProbeServer() {
  // The cheapest question the server answers: the proof of a fingerprint
  // nobody has. Any answer, "not found" included, means it can be reached.
  static const std::string kNobody(64, '0');
  auto b = a_.Client()->Proof(a_.ServerContext(std::chrono::seconds(3)), kNobody);
  const bool ok = b || !IsOffline(b.error());
  const bool was = a_.Online();
  a_.SetOnline(ok);
  if (ok && !was) a_.Queue().Wake();
}

bool Poll::CheckOnline() {
  auto st = CheckServer(std::chrono::seconds(8));
  return st || !IsOffline(st.error());
}

base::Status Poll::CheckServer(std::chrono::milliseconds timeout) {
  auto st = a_.Client()->Stats(a_.ServerContext(timeout));
  bool ok = st || !IsOffline(st.error());
  a_.SetOnline(ok);
  if (ok) a_.Queue().Wake();
  return st;
}

}  // namespace verimo::app
