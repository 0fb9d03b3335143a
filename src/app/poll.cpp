// The anchoring poll, and the single-proof operations the page triggers:
// refresh, retry and the reachability check.
#include "api/errors.h"
#include "app/app.h"
#include "core/seal_record.h"

namespace verimo::app {
namespace {

constexpr size_t kMaxPolled = 1000;
constexpr size_t kApplyGroup = 100;

// How often a proof is asked about, by the time since its record changed.
int64_t IntervalMs(int64_t age_ms) {
  if (age_ms < 300'000) return 4'000;
  if (age_ms < 3'600'000) return 20'000;
  if (age_ms < 86'400'000) return 120'000;
  return 600'000;
}

bool IsOffline(const base::Error& e) {
  auto se = api::AsServerError(e);
  return se && se->Code == "offline";
}

}  // namespace

void App::pollLoop(std::stop_token st) {
  std::map<std::string, int64_t> asked;
  while (!st.stop_requested()) {
    if (SleepOrQuit(std::chrono::seconds(2))) return;
    pollOnce(asked);
  }
}

void App::pollOnce(std::map<std::string, int64_t>& asked) {
  const int64_t now = Now();
  std::vector<std::string> taken;
  std::map<std::string, std::string> local;
  // Usually nothing waits for its anchor; the counts tell without a query
  // of the proofs.
  const auto counts = store_->ProofCounts();
  if (!counts.count("sealed") && !counts.count("submitted")) return;
  for (const auto& p : store_->AwaitingAnchor()) {
    auto it = asked.find(p.Hash);
    if (it != asked.end() && now - it->second < IntervalMs(now - p.Updated)) continue;
    taken.push_back(p.Hash);
    local[p.Hash] = p.Status;
    if (taken.size() >= kMaxPolled) break;
  }
  if (taken.empty()) return;
  auto client = Client();
  auto res = client->VerifyBatch(api::Context::WithTimeout(std::chrono::seconds(30), &quit_), taken);
  if (!res) {
    if (IsOffline(res.error())) SetOnline(false);
    for (const auto& h : taken) asked[h] = now;
    return;
  }
  SetOnline(true);
  // The answers are applied in groups, each one transaction (and one
  // forced write) instead of one per proof.
  std::vector<std::string> changed;
  std::vector<wire::Bundle> bundles;
  auto apply = [&] {
    if (changed.empty()) return;
    std::vector<const wire::Bundle*> ptrs;
    for (const auto& b : bundles) ptrs.push_back(&b);
    applyBundles(changed, ptrs, false);
    changed.clear();
    bundles.clear();
  };
  for (const auto& h : taken) {
    asked[h] = now;
    auto it = res->find(h);
    if (it == res->end() || it->second.Status == local[h]) continue;
    auto b = client->Proof(api::Context::WithTimeout(std::chrono::seconds(30), &quit_), h);
    if (!b || !*b) continue;
    changed.push_back(h);
    bundles.push_back(std::move(**b));
    if (changed.size() == kApplyGroup) apply();
  }
  apply();
}

base::Result<std::optional<wire::Bundle>> App::RefreshProof(const api::Context& ctx, std::string_view hash) {
  auto b = Client()->Proof(ctx, hash);
  if (!b) {
    if (IsOffline(b.error())) SetOnline(false);
    return std::unexpected(b.error());
  }
  SetOnline(true);
  if (*b && store_->GetProof(hash)) applyBundle(hash, **b, false);
  return *b;
}

base::Status App::Retry(std::string_view hash) {
  auto p = store_->GetProof(hash);
  if (!p) return {};
  if (p->Status == "queued") {
    store_->QueueKick();
    Kick();
    return {};
  }
  if (p->Status != "failed") return {};
  auto pf = store_->LoadProofFile(hash);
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
  env.CapturedAt = Now();
  auto sig = store_->Key().Sign(env.Message());
  if (!sig) return std::unexpected(sig.error());
  env.Signature = *sig;
  if (pf->File.Manifest && store_->Settings().PublishManifest) env.Manifest = pf->File.Manifest;
  const int64_t at = env.CapturedAt;
  // The record and its queue entry together, so neither is left without
  // the other.
  auto saved = store_->Atomically([&] {
    store_->UpdateProof(hash, [&](store::Proof& r) {
      r.Status = "queued";
      r.Error.clear();
      r.ErrorMsg.clear();
      r.CapturedAt = at;
    });
    (void)store_->Enqueue({env});
  });
  if (!saved) return saved;
  Kick();
  return {};
}

bool App::CheckOnline() {
  auto st = CheckServer(std::chrono::seconds(8));
  return st || !IsOffline(st.error());
}

base::Status App::CheckServer(std::chrono::milliseconds timeout) {
  auto st = Client()->Stats(api::Context::WithTimeout(timeout, &quit_));
  bool ok = st || !IsOffline(st.error());
  SetOnline(ok);
  if (ok) Kick();
  return st;
}

}  // namespace verimo::app
