// The queue sender: moves signed seals from the send queue to the seal
// server in batches and applies what comes back.
#include "app/queue_sender.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "api/errors.h"
#include "app/app.h"
#include "base/strings.h"

namespace verimo::app {
namespace {

constexpr int64_t kResignBeforeSend = 71LL * 3600 * 1000;
constexpr int64_t kResignAfterClock = 69LL * 3600 * 1000;
// Proof files of one answer from which a second thread writes along.
constexpr size_t kSecondBundleWriter = 64;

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

QueueSender::QueueSender(App& app) : a_(app) {}

void QueueSender::Start() {
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void QueueSender::Stop() {
  loop_.request_stop();
  kick_.Notify();
  {
    std::lock_guard lk(sent_mu_);
  }
  sent_cv_.notify_all();
}

void QueueSender::Join() {
  if (loop_.joinable()) loop_.join();
}

uint64_t QueueSender::Sent() const {
  std::lock_guard lk(sent_mu_);
  return sent_seq_;
}

bool QueueSender::WaitSent(uint64_t seen, std::chrono::milliseconds step) {
  std::unique_lock lk(sent_mu_);
  sent_cv_.wait_for(lk, step, [&] { return a_.Quitting() || sent_seq_ != seen; });
  return a_.Quitting();
}

void QueueSender::notifySent() {
  {
    std::lock_guard lk(sent_mu_);
    ++sent_seq_;
  }
  sent_cv_.notify_all();
}

void QueueSender::loop(std::stop_token st) {
  // Joined when the loop ends, so nothing is half applied when the store
  // closes.
  std::jthread applying;
  for (;;) {
    kick_.WaitFor(st, std::chrono::seconds(3));
    if (st.stop_requested() || a_.Quitting()) return;
    while (SendOnce(&applying) && !a_.Quitting()) {
    }
  }
}

bool QueueSender::SendOnce(std::jthread* applying) {
  // Every queue entry was committed durably, with its proof record, before
  // it could be read here.
  auto due = a_.Store().DueQueue(api::Client::kMaxBatch);
  if (due.empty()) return false;
  a_.NoteWork();
  const core::Key& key = a_.Store().Key();
  const int64_t now = a_.Now();
  std::vector<wire::SubmitItem> items;
  items.reserve(due.size());
  for (auto& q : due) {
    if (now - q.Item.CapturedAt > kResignBeforeSend) {
      q.Item = resign("", std::move(q.Item));
      a_.Store().QueueReplace(q.Item);
    }
    items.push_back(std::move(q.Item));
  }

  auto client = a_.Client();
  auto ctx = a_.ServerContext(std::chrono::seconds(90));
  auto res = client->SubmitBatch(ctx, items, key.JWK());
  if (!res) {
    Code c = CodeOf(res.error());
    a_.Log().Printf("queue: batch of %zu failed: %s", items.size(), res.error().text().c_str());
    if (!api::Retryable(res.error())) {
      for (const auto& it : items) failProof(it.Hash, c.code, res.error().text());
      return true;
    }
    if (c.code == "offline") a_.SetOnline(false);
    backing_off_ = true;
    for (const auto& it : items) {
      a_.Store().QueueRetryLater(it.Hash, c.code);
      a_.Store().UpdateProof(it.Hash, [&](store::Proof& p) { p.Error = c.code; });
    }
    return false;
  }

  a_.SetOnline(true);
  a_.Log().Printf("queue: sent batch of %zu", items.size());
  // The server answers again: the seals that wait out their back-off behind
  // this one go in the next round instead of at their own later times. Made
  // due before this batch's per-seal answers are handled, so that a seal
  // the server asks to wait for still waits.
  if (backing_off_) {
    backing_off_ = false;
    a_.Store().QueueKick();
    kick_.Notify();
  }
  // Accepted seals are applied together: one store step for the batch,
  // not one lock and one index change per seal.
  auto answers = std::make_shared<std::vector<wire::BatchResult>>(std::move(*res));
  std::vector<std::string> sent;
  std::vector<const wire::Bundle*> bundles;
  for (size_t i = 0; i < items.size() && i < answers->size(); ++i) {
    if (!(*answers)[i].Bundle) continue;
    sent.push_back(items[i].Hash);
    bundles.push_back(&*(*answers)[i].Bundle);
  }
  if (!sent.empty()) {
    // An answer the poll will not ask about again (a seal the server had
    // already anchored) must reach its proof file before the record says
    // so: applied in the order the poll uses.
    const bool settled = std::any_of(bundles.begin(), bundles.end(), [](const wire::Bundle* b) {
      return b->Revoked || (b->Status != "sealed" && b->Status != "submitted");
    });
    if (settled) {
      // After the last batch's files: a seal queued twice must not have its
      // file overwritten by the older answer once its record is final.
      if (applying && applying->joinable()) applying->join();
      gate_.EnterSent();
      writeBundleFiles(sent, bundles);
      auto updated = storeBundles(sent, bundles, true, /*dequeue=*/true);
      gate_.LeaveSent();
      announceApplied(updated);
    } else {
      // A record that says "sealed" is asked about until it is anchored, so a
      // proof file that missed this answer gets the final one from the poll.
      gate_.EnterSent();
      auto updated = storeBundles(sent, bundles, true, /*dequeue=*/true);
      auto files = [this, answers, sent = std::move(sent), bundles = std::move(bundles),
                    updated = std::move(updated)] {
        writeBundleFiles(sent, bundles);
        gate_.LeaveSent();
        announceApplied(updated);
      };
      // The server checks the next batch while this one's proof files are
      // written; the files of one batch at a time keep the memory bounded.
      if (applying) {
        if (applying->joinable()) applying->join();
        *applying = std::jthread(std::move(files));
      } else {
        files();
      }
    }
  }
  const auto& results = *answers;
  for (size_t i = 0; i < items.size() && i < results.size(); ++i) {
    const wire::SubmitItem& it = items[i];
    const wire::BatchResult& r = results[i];
    if (r.Bundle) continue;
    Code c = r.Err ? CodeOf(*r.Err) : Code{"server", "no result"};
    if (c.code == "clock" && now - it.CapturedAt > kResignAfterClock) {
      a_.Store().QueueReplace(resign("", it));
      continue;
    }
    if (c.code == "bad_prev" && !it.Prev.empty()) {
      auto prev = a_.Store().GetProof(it.Prev);
      if (prev && prev->Status == "queued") {
        // The earlier version has not reached the server yet.
        a_.Store().QueueRetryLater(it.Hash, c.code);
        continue;
      }
      a_.Log().Printf("queue: %s prev %s rejected \xE2\x80\x93 sealing without version link", it.Hash.c_str(),
                   it.Prev.c_str());
      a_.Store().QueueReplace(resign("-", it));
      a_.Store().UpdateProof(it.Hash, [](store::Proof& p) { p.Prev.clear(); });
      continue;
    }
    if (c.code == "clock" || (r.Err && api::Retryable(*r.Err))) {
      a_.Store().QueueRetryLater(it.Hash, c.code);
      a_.Store().UpdateProof(it.Hash, [&](store::Proof& p) {
        p.Error = c.code;
        p.ErrorMsg = c.message;
      });
      continue;
    }
    failProof(it.Hash, c.code, c.message);
  }
  return items.size() == api::Client::kMaxBatch;
}

wire::SubmitItem QueueSender::resign(std::string_view prev, wire::SubmitItem item) {
  item.CapturedAt = a_.Now();
  if (prev == "-") item.Prev.clear();
  if (auto sig = a_.Store().Key().Sign(item.Message())) item.Signature = *sig;
  const int64_t at = item.CapturedAt;
  a_.Store().UpdateProof(item.Hash, [&](store::Proof& p) { p.CapturedAt = at; });
  return item;
}

void QueueSender::failProof(std::string_view hash, std::string_view code, std::string_view message) {
  (void)a_.Store().Atomically([&] {
    a_.Store().QueueRemove(hash);
    auto p = a_.Store().UpdateProof(hash, [&](store::Proof& p) {
      p.Status = "failed";
      p.Error = std::string(code);
      p.ErrorMsg = std::string(message);
    });
    store::Event e;
    e.T = a_.Now();
    e.Kind = "error";
    e.Msg = std::string(code);
    e.Hash = std::string(hash);
    if (p) {
      e.Name = p->Name;
      e.WatchID = p->WatchID;
    }
    a_.Store().AddEvent(std::move(e));
  });
  notifySent();
  a_.Log().Printf("proof %.*s failed: %.*s %.*s", static_cast<int>(hash.size()), hash.data(),
               static_cast<int>(code.size()), code.data(), static_cast<int>(message.size()), message.data());
}

void QueueSender::ApplyBundle(std::string_view hash, const wire::Bundle& b, bool fromSubmit) {
  ApplyBundles({std::string(hash)}, {&b}, fromSubmit);
}

void QueueSender::ApplyBundles(const std::vector<std::string>& hashes, const std::vector<const wire::Bundle*>& bundles,
                       bool fromSubmit) {
  gate_.EnterOther();
  // The proof files first: a record that already says "anchored" is not
  // asked about again, so a kill between the two steps must leave the record
  // behind its file, never ahead of it.
  writeBundleFiles(hashes, bundles);
  auto updated = storeBundles(hashes, bundles, fromSubmit, /*dequeue=*/false);
  gate_.LeaveOther();
  announceApplied(updated);
}

std::vector<std::optional<store::Proof>> QueueSender::storeBundles(const std::vector<std::string>& hashes,
                                                           const std::vector<const wire::Bundle*>& bundles,
                                                           bool fromSubmit, bool dequeue) {
  const std::string own = a_.Store().Key().DeviceID();
  std::vector<std::optional<store::Proof>> updated;
  std::vector<std::string> logged;
  // Durable: the server has seen these seals, so what the store says of
  // them must not fall back behind it on a power cut.
  (void)a_.Store().Atomically(
      [&] {
        if (dequeue) a_.Store().QueueRemoveMany(hashes);
        std::vector<std::string> old_status(hashes.size());
        updated = a_.Store().UpdateProofs(hashes, [&](size_t i, store::Proof& p) {
          old_status[i] = p.Status;
          store::ApplyBundleToProof(p, *bundles[i], own, fromSubmit);
        });
        std::vector<store::Event> events;
        for (size_t i = 0; i < hashes.size(); ++i) {
          if (!updated[i]) continue;
          const store::Proof& p = *updated[i];
          auto event = [&](const char* kind) {
            store::Event e;
            e.T = a_.Now();
            e.Kind = kind;
            e.Name = p.Name;
            e.Hash = hashes[i];
            e.WatchID = p.WatchID;
            events.push_back(std::move(e));
          };
          if (old_status[i] == "queued" && p.Status != "queued") event(p.Prev.empty() ? "sealed" : "version");
          if ((p.Status == "anchored" || p.Status == "test") && p.Status != old_status[i]) {
            // A seal on the test network is final but anchored nowhere.
            event(p.Status == "test" ? "test" : "anchored");
            logged.push_back(base::Sprintf("proof %s %s (block %lld)", hashes[i].c_str(), p.Status.c_str(),
                                           static_cast<long long>(p.BlockHeight)));
          }
        }
        a_.Store().AddEvents(std::move(events));
      },
      /*durable=*/true);
  for (const auto& line : logged) a_.Log().Printf("%s", line.c_str());
  return updated;
}

void QueueSender::writeBundleFiles(const std::vector<std::string>& hashes,
                                   const std::vector<const wire::Bundle*>& bundles) {
  // Each proof file gets its bundle (and loses the signed seal it kept for
  // recovery). Two writers for a batch: much of a replacement's cost (the
  // new file's data going to the disk before the rename, the old file freed)
  // is not under the proofs folder's lock, so a second writer nearly halves
  // the time of a batch's files; more spin on that lock for little gain.
  std::atomic<size_t> next{0};
  auto write = [&] {
    for (size_t i; (i = next.fetch_add(1)) < hashes.size();) {
      auto pf = a_.Store().LoadProofFile(hashes[i]);
      if (!pf) continue;  // a missing or unreadable proof file is skipped
      pf->Proof = bundles[i]->Raw;
      if (!bundles[i]->VerifyURL.empty()) pf->VerifyURL = bundles[i]->VerifyURL;
      pf->Seal.reset();
      (void)a_.Store().WriteProofFile(*pf);
    }
  };
  {
    std::optional<std::jthread> second;
    if (hashes.size() >= kSecondBundleWriter) second.emplace(write);
    write();
  }
}

void QueueSender::ApplyGate::EnterSent() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !other_ && others_waiting_ == 0; });
  ++sent_;
}

void QueueSender::ApplyGate::LeaveSent() {
  {
    std::lock_guard lk(mu_);
    --sent_;
  }
  cv_.notify_all();
}

void QueueSender::ApplyGate::EnterOther() {
  std::unique_lock lk(mu_);
  // Waiting here holds back the sender's next batch, so that a stream of
  // batches cannot keep a poll's answer out.
  ++others_waiting_;
  cv_.wait(lk, [&] { return !other_ && sent_ == 0; });
  --others_waiting_;
  other_ = true;
}

void QueueSender::ApplyGate::LeaveOther() {
  {
    std::lock_guard lk(mu_);
    other_ = false;
  }
  cv_.notify_all();
}

void QueueSender::announceApplied(const std::vector<std::optional<store::Proof>>& updated) {
  if (std::any_of(updated.begin(), updated.end(), [](const auto& p) { return p.has_value(); })) {
    a_.NoteWork();
    notifySent();
  }
}

}  // namespace verimo::app
