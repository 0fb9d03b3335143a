// The queue sender: moves signed seals from the send queue to the seal
// server in batches and applies what comes back.
#include "api/errors.h"
#include "app/app.h"

namespace verimo::app {
namespace {

constexpr int64_t kResignBeforeSend = 71LL * 3600 * 1000;
constexpr int64_t kResignAfterClock = 69LL * 3600 * 1000;

struct Code {
  std::string code, message;
};

// The machine code and the server's message of a failure; "local" when the
// error did not come from the seal-server client.
Code CodeOf(const base::Error& e) {
  if (auto se = api::AsServerError(e)) return {se->Code, se->Message};
  return {"local", e.text()};
}

}  // namespace

void App::queueLoop(std::stop_token st) {
  for (;;) {
    kick_.WaitFor(st, std::chrono::seconds(3));
    if (st.stop_requested() || Quitting()) return;
    while (sendQueueOnce() && !Quitting()) {
    }
  }
}

bool App::sendQueueOnce() {
  auto due = store_->DueQueue(api::Client::kMaxBatch);
  if (due.empty()) return false;
  work();
  const core::Key& key = store_->Key();
  const int64_t now = Now();
  std::vector<api::SubmitItem> items;
  items.reserve(due.size());
  for (auto& q : due) {
    if (now - q.Item.CapturedAt > kResignBeforeSend) {
      q.Item = resign("", std::move(q.Item));
      store_->QueueReplace(q.Item);
    }
    items.push_back(std::move(q.Item));
  }

  auto client = Client();
  auto ctx = api::Context::WithTimeout(std::chrono::seconds(90), &quit_);
  auto res = client->SubmitBatch(ctx, items, key.JWK());
  if (!res) {
    Code c = CodeOf(res.error());
    log_->Printf("queue: batch of %zu failed: %s", items.size(), res.error().text().c_str());
    if (!api::Retryable(res.error())) {
      for (const auto& it : items) failProof(it.Hash, c.code, res.error().text());
      return true;
    }
    if (c.code == "offline") SetOnline(false);
    for (const auto& it : items) {
      store_->QueueRetryLater(it.Hash, c.code);
      store_->UpdateProof(it.Hash, [&](store::Proof& p) { p.Error = c.code; });
    }
    return false;
  }

  SetOnline(true);
  log_->Printf("queue: sent batch of %zu", items.size());
  for (size_t i = 0; i < items.size() && i < res->size(); ++i) {
    const api::SubmitItem& it = items[i];
    const api::BatchResult& r = (*res)[i];
    if (r.Bundle) {
      store_->QueueRemove(it.Hash);
      applyBundle(it.Hash, *r.Bundle, true);
      continue;
    }
    Code c = r.Err ? CodeOf(*r.Err) : Code{"server", "no result"};
    if (c.code == "clock" && now - it.CapturedAt > kResignAfterClock) {
      store_->QueueReplace(resign("", it));
      continue;
    }
    if (c.code == "bad_prev" && !it.Prev.empty()) {
      auto prev = store_->GetProof(it.Prev);
      if (prev && prev->Status == "queued") {
        // The earlier version has not reached the server yet.
        store_->QueueRetryLater(it.Hash, c.code);
        continue;
      }
      log_->Printf("queue: %s prev %s rejected \xE2\x80\x93 sealing without version link", it.Hash.c_str(),
                   it.Prev.c_str());
      store_->QueueReplace(resign("-", it));
      store_->UpdateProof(it.Hash, [](store::Proof& p) { p.Prev.clear(); });
      continue;
    }
    if (c.code == "clock" || (r.Err && api::Retryable(*r.Err))) {
      store_->QueueRetryLater(it.Hash, c.code);
      store_->UpdateProof(it.Hash, [&](store::Proof& p) {
        p.Error = c.code;
        p.ErrorMsg = c.message;
      });
      continue;
    }
    failProof(it.Hash, c.code, c.message);
  }
  return items.size() == api::Client::kMaxBatch;
}

api::SubmitItem App::resign(std::string_view prev, api::SubmitItem item) {
  item.CapturedAt = Now();
  if (prev == "-") item.Prev.clear();
  if (auto sig = store_->Key().Sign(item.Message())) item.Signature = *sig;
  const int64_t at = item.CapturedAt;
  store_->UpdateProof(item.Hash, [&](store::Proof& p) { p.CapturedAt = at; });
  return item;
}

void App::failProof(std::string_view hash, std::string_view code, std::string_view message) {
  store_->QueueRemove(hash);
  auto p = store_->UpdateProof(hash, [&](store::Proof& p) {
    p.Status = "failed";
    p.Error = std::string(code);
    p.ErrorMsg = std::string(message);
  });
  store::Event e;
  e.T = Now();
  e.Kind = "error";
  e.Msg = std::string(code);
  e.Hash = std::string(hash);
  if (p) {
    e.Name = p->Name;
    e.WatchID = p->WatchID;
  }
  store_->AddEvent(std::move(e));
  log_->Printf("proof %.*s failed: %.*s %.*s", static_cast<int>(hash.size()), hash.data(),
               static_cast<int>(code.size()), code.data(), static_cast<int>(message.size()), message.data());
}

void App::applyBundle(std::string_view hash, const api::Bundle& b, bool fromSubmit) {
  const std::string own = store_->Key().DeviceID();
  std::string old_status;
  auto updated = store_->UpdateProof(hash, [&](store::Proof& p) {
    old_status = p.Status;
    p.Status = b.Revoked ? "revoked" : b.Status;
    p.Error.clear();
    p.ErrorMsg.clear();
    p.DeviceID = b.DeviceID;
    p.Foreign = b.DeviceID != own;
    if (fromSubmit && b.Duplicate) p.Duplicate = true;
    p.CapturedAt = b.CapturedAt;
    p.Signer = b.Signer;
    p.Next = b.Next;
    p.Network = b.Network;
    p.VerifyURL = b.VerifyURL;
    if (b.Label) p.Label = *b.Label;
    if (b.Prev) p.Prev = *b.Prev;
    if (b.Batch) {
      p.TxHash = b.Batch->TxHash;
      p.TxURL = b.Batch->TxURL;
      p.BlockHeight = b.Batch->BlockHeight;
      p.AnchoredAt = b.Batch->AnchoredAt;
      if (!b.Batch->Network.empty()) p.Network = b.Batch->Network;
    }
  });
  if (!updated) return;
  const std::string h(hash);
  if (auto pf = store_->LoadProofFile(h)) {
    pf->Proof = b.Raw;
    if (!b.VerifyURL.empty()) pf->VerifyURL = b.VerifyURL;
    (void)store_->WriteProofFile(*pf);
  }
  auto event = [&](const char* kind) {
    store::Event e;
    e.T = Now();
    e.Kind = kind;
    e.Name = updated->Name;
    e.Hash = h;
    e.WatchID = updated->WatchID;
    store_->AddEvent(std::move(e));
  };
  if (old_status == "queued" && updated->Status != "queued") event(updated->Prev.empty() ? "sealed" : "version");
  if ((updated->Status == "anchored" || updated->Status == "test") && updated->Status != old_status) {
    event("anchored");
    log_->Printf("proof %s %s (block %lld)", h.c_str(), updated->Status.c_str(),
                 static_cast<long long>(updated->BlockHeight));
  }
  work();
}

}  // namespace verimo::app
