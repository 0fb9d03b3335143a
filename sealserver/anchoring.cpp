/*
 * Gives a batch of seals its anchor record, either simulated after a fixed delay or taken from a
 * Bitcoin attestation that OpenTimestamps calendars deliver. For the latter, Anchor loads the
 * batch's kept timestamps, submits the root to calendars that have none, upgrades the rest and
 * picks the lowest attested block, confirmed by a node where one is configured. Outcomes that
 * leave a batch unanchored set a time for the next question, which DueInMs reports. The retry and
 * due times live in memory under one mutex, while the timestamps live in the store, so Attach has
 * to come before Anchor.
 */
#include "sealserver/anchoring.h"

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "sealserver/log.h"

namespace verimo::sealserver {
namespace {
constexpr int64_t kFirstBlock = 4'000'000;
constexpr int64_t kFirstRetryMs = 5'000;

namespace ots = core::ots;

// Starts with the batch number, as in "12 " and the URL, so it cannot collide with a CalendarKey
// in the retry map they share.
std::string Key(int64_t batch, std::string_view url) { return std::to_string(batch) + " " + std::string(url); }
// A calendar that cannot be reached is given a rest as a whole, so that a
// hanging one costs one timeout per rest, not one per batch.
std::string CalendarKey(std::string_view url) { return "calendar " + std::string(url); }

std::string RootBytes(const BatchRow& b) {
  std::string raw;
  base::HexDecode(b.Root, raw);
  return raw;
}

// An attestation of the tree with the operations that lead to it from the
// root.
struct Way {
  // Points into the walked tree, as Nodes does, so a Way is valid only while that tree lives
  // unchanged.
  const ots::Attestation* What = nullptr;
  std::vector<ots::Op> Path;
  // Holds one entry more than Path: Path[i] leads from Nodes[i] to Nodes[i + 1].
  std::vector<const ots::Timestamp*> Nodes;  // root first, the attesting node last
};

// Goes depth first with one shared scratch Way. Each push is undone before returning, so siblings
// start from the same prefix, and an attestation takes its own copy of the way so far.
void Walk(const ots::Timestamp& t, Way& at, std::vector<Way>& out) {
  at.Nodes.push_back(&t);
  for (const auto& a : t.Attestations) {
    Way w = at;
    w.What = &a;
    out.push_back(std::move(w));
  }
  for (const auto& [op, child] : t.Ops) {
    at.Path.push_back(op);
    Walk(child, at, out);
    at.Path.pop_back();
  }
  at.Nodes.pop_back();
}

std::vector<Way> Ways(const ots::Timestamp& t) {
  std::vector<Way> out;
  Way start;
  Walk(t, start, out);
  return out;
}

// The Bitcoin transaction on the way to an attestation, where the
// operations show it: a double SHA-256 of more than 64 bytes (inner nodes of
// a block's merkle tree are hashes of exactly 64) gives the transaction's ID.
// Empty when the way shows none.
std::string TxOnWay(const Way& w) {
  std::string txid;
  // The bound keeps Nodes[i + 2] in range: with 5 operations there are 6 nodes, i stops at 3 and
  // the last node read is 5. If several pairs qualify, the one nearest the attestation wins.
  for (size_t i = 0; i + 1 < w.Path.size(); ++i) {
    if (w.Path[i].Code != ots::OpCode::Sha256 || w.Path[i + 1].Code != ots::OpCode::Sha256) continue;
    if (w.Nodes[i]->Msg.size() <= 64) continue;
    const std::string& id = w.Nodes[i + 2]->Msg;
    // Bitcoin shows transaction IDs with the bytes of the hash in reverse order.
    const std::string shown(id.rbegin(), id.rend());
    txid = base::HexEncode(shown.data(), shown.size());
  }
  return txid;
}

// The earliest Bitcoin attestation's way, or null.
const Way* EarliestBitcoin(const std::vector<Way>& all) {
  // The result points into the given vector, which must outlive it. On equal heights the first way
  // found stays.
  const Way* best = nullptr;
  for (const auto& w : all)
    if (w.What->Type == ots::Attestation::Kind::Bitcoin && (!best || w.What->Height < best->What->Height)) best = &w;
  return best;
}

// The serialized form does not carry the message it starts from, so the caller has to pass the
// same root the timestamp was made for.
base::Result<ots::Timestamp> ReadRow(const TimestampRow& row, std::string_view msg) {
  std::string raw;
  if (!base::Base64Decode(row.Ots, raw)) return base::Fail("a kept timestamp is not base64");
  return ots::Parse(raw, msg);
}

base::Result<std::string> RowText(const ots::Timestamp& t) {
  auto raw = ots::Serialize(t);
  if (!raw) return base::Fail(raw.error());
  return base::Base64Encode(*raw);
}

std::string Reason(const base::Error& e) { return e.message; }

// A tree is kept only as one that reads back within the parser's bounds:
// two answers that each hold within them may not together.
base::Status Readable(const ots::Timestamp& t) {
  auto raw = ots::Serialize(t);
  if (!raw) return base::Fail(raw.error());
  if (auto back = ots::Parse(*raw, t.Msg); !back) return base::Fail(back.error());
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Simulated

base::Result<std::optional<AnchorRecord>> SimulatedAnchorer::Anchor(const BatchRow& b, int64_t nowMs) {
  // An empty optional means "not yet", not an error. Submitted at 1000 with a delay of 500, a
  // batch has no record at 1499 and gets one at 1500.
  if (b.SubmittedAt + delay_ms_ > nowMs) return std::optional<AnchorRecord>();
  AnchorRecord r;
  // The record depends only on the batch's ID, network and root, so asking again gives the same
  // one. Batch 7 lands in block 4,000,007; the height is set first because the block hash is made
  // from it.
  r.BlockHeight = kFirstBlock + b.ID;
  r.TxHash = core::SHA256Hex(
      base::Sprintf("simulated-deploy|%s|%lld|", b.Network.c_str(), static_cast<long long>(b.ID)) + b.Root);
  r.BlockHash = core::SHA256Hex(
      base::Sprintf("simulated-block|%s|%lld", b.Network.c_str(), static_cast<long long>(r.BlockHeight)));
  r.ContractHash = core::SHA256Hex("simulated-contract|" + b.Network);
  return std::optional<AnchorRecord>(std::move(r));
}

int64_t SimulatedAnchorer::DueInMs(const BatchRow& b, int64_t nowMs) const {
  return std::max<int64_t>(0, b.SubmittedAt + delay_ms_ - nowMs);
}

// ---------------------------------------------------------------------------
// OpenTimestamps

std::string_view ChainOfNetwork(std::string_view network) {
  // The results are the chain names a Bitcoin node reports about itself, which Confirm compares.
  // An unknown network gives an empty name.
  if (network == kBitcoinNetwork) return "main";
  if (network == "bitcoin-testnet") return "test";
  if (network == "bitcoin-signet") return "signet";
  if (network == "bitcoin-regtest") return "regtest";
  return "";
}

// The earliest Bitcoin attestation of one calendar's timestamp.
struct OtsAnchorer::Found {
  uint64_t Height = 0;
  std::string BlockHash;  // empty without a node
  std::string TxHash;     // empty unless the path shows it
};

// The interval is read from opt_ because opt has been moved from by then. It is at least 1 ms,
// even when the configured one rounds down to zero.
OtsAnchorer::OtsAnchorer(OtsOptions opt)
    : opt_(std::move(opt)), interval_ms_(std::max<int64_t>(1, opt_.interval / base::kMillisecond)) {
  // Brings each URL into the form Calendar uses, since these strings become row keys and are
  // compared with the URLs of kept rows.
  for (auto& url : opt_.calendars) url = Calendar(url).url();
}

// Only pointers are kept, so the store and the metrics must outlive the anchorer's use of them.
void OtsAnchorer::Attach(Store& store, Metrics& metrics) {
  store_ = &store;
  metrics_ = &metrics;
}

// Takes the mutex itself, as Backoff and Clear do, so it is called without holding it. A wait that
// ends exactly now is over.
bool OtsAnchorer::Waiting(const std::string& key, int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = retry_.find(key);
  return it != retry_.end() && it->second.first > now;
}

void OtsAnchorer::Backoff(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  // A new key starts as a pair of zeros, and a delay of zero marks the first failure.
  auto& [next, delay] = retry_[key];
  // From 5 s (or the interval, when shorter), doubling up to the interval.
  const int64_t first = std::min(kFirstRetryMs, interval_ms_);
  // With an interval of 60 s the waits are 5, 10, 20, 40, 60 and then 60 s again; with one of 3 s
  // each wait is 3 s.
  delay = delay == 0 ? first : std::min(delay * 2, std::max(interval_ms_, first));
  next = now + delay;
}

void OtsAnchorer::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  retry_.erase(key);
}

// A calendar's failure is logged and still returns success, so the other calendars get their turn;
// the missing row makes a later Anchor submit again. An error means the timestamp could not be
// serialized or stored.
base::Status OtsAnchorer::Submit(const BatchRow& b, const std::string& url, int64_t now,
                                 std::map<std::string, TimestampRow>& rows) {
  const std::string key = Key(b.ID, url);
  if (Waiting(key, now) || Waiting(CalendarKey(url), now)) return {};
  auto t = Calendar(url).Submit(RootBytes(b));
  if (!t) {
    const bool refused = t.error().Is(kRefused);
    metrics_->Calendar("submission", url, refused ? "refused" : "failed");
    Log("warn", refused ? "calendar answer refused" : "calendar submission failed",
        {{"calendar", url}, {"batch", std::to_string(b.ID)}, {"reason", Reason(t.error())}});
    Backoff(key, now);
    // A refused answer shows that the calendar was reached, so only this batch waits; otherwise
    // the calendar rests for other batches too.
    if (!refused) Backoff(CalendarKey(url), now);
    return {};
  }
  Clear(CalendarKey(url));
  auto text = RowText(*t);
  if (!text) return base::Fail(text.error());
  TimestampRow row;
  row.BatchID = b.ID;
  row.Kind = std::string(kOtsKind);
  row.Url = url;
  row.Status = "pending";
  row.Ots = std::move(*text);
  row.UpdatedAt = now;
  if (auto st = store_->PutTimestamp(row); !st) return st;
  Clear(key);
  metrics_->Calendar("submission", url, "ok");
  // The new row joins the map Anchor upgrades next, but its UpdatedAt of now makes Upgrade hold
  // off for one interval.
  rows[url] = std::move(row);
  return {};
}

// Errors coded kRefused mean the node contradicts the attestation or is on another chain; others
// mean it gave no usable answer. Upgrade treats the two differently. The chain is checked first
// because a height says nothing about a block on a different chain.
base::Result<BlockHeader> OtsAnchorer::Confirm(const std::string& url, int64_t batch, uint64_t height,
                                               std::string_view commitment) {
  const std::string_view want = ChainOfNetwork(opt_.network);
  auto chain = opt_.node->Chain();
  if (!chain) return base::Fail(chain.error());
  if (*chain != want)
    return base::Fail(base::CodedErr(std::string(kRefused), "the Bitcoin node is on chain " + base::QuoteText(*chain) +
                                                                ", not " + base::QuoteText(want)));
  auto c = opt_.node->Check(static_cast<int64_t>(height), commitment);
  if (!c) return base::Fail(c.error());
  if (!c->Matches) {
    return base::Fail(base::CodedErr(
        std::string(kRefused),
        base::Sprintf("block %llu's merkle root %s is not the attested commitment %s (calendar %s, batch %lld)",
                      static_cast<unsigned long long>(height), c->Header.MerkleRoot.c_str(),
                      base::HexEncode(commitment.data(), commitment.size()).c_str(), url.c_str(),
                      static_cast<long long>(batch))));
  }
  return c->Header;
}

// Asks the calendar about a pending row once its waits are over, then looks for a Bitcoin
// attestation in the tree. The row is updated in place, and found is replaced only by a lower
// block. Calendar and node failures return success.
base::Status OtsAnchorer::Upgrade(const BatchRow& b, TimestampRow& row, int64_t now, std::optional<Found>& found) {
  const std::string key = Key(b.ID, row.Url);
  const std::string root = RootBytes(b);
  auto t = ReadRow(row, root);
  if (!t) return base::Fail(base::Wrap("kept timestamp of batch " + std::to_string(b.ID) + ": ", t.error()));
  const bool was_pending = row.Status != "bitcoin";
  if (was_pending) {
    if (row.UpdatedAt + interval_ms_ > now || Waiting(key, now) || Waiting(CalendarKey(row.Url), now)) return {};
    const Calendar cal(row.Url);
    bool failed = false;
    // The pending commitments first: merging changes the tree.
    std::vector<std::string> pending;
    for (const Way& r : Ways(*t))
      if (r.What->Type == ots::Attestation::Kind::Pending) pending.push_back(r.Nodes.back()->Msg);
    for (const auto& commitment : pending) {
      auto up = cal.Upgrade(commitment);
      if (!up) {
        const bool refused = up.error().Is(kRefused);
        metrics_->Calendar("upgrade", row.Url, refused ? "refused" : "failed");
        Log("warn", refused ? "calendar answer refused" : "calendar upgrade failed",
            {{"calendar", row.Url}, {"batch", std::to_string(b.ID)}, {"reason", Reason(up.error())}});
        // A refusal concerns this commitment only, so the next one is still tried. An unreachable
        // calendar ends the loop, which spares a further timeout for each remaining commitment.
        if (!refused) {
          failed = true;
          break;
        }
        continue;
      }
      if (!*up) {
        metrics_->Calendar("upgrade", row.Url, "pending");
        continue;
      }
      // Merges into a copy, so an answer that does not fit or makes the tree unreadable leaves the
      // kept one as it was.
      ots::Timestamp merged = *t;
      auto st = ots::MergeAt(merged, **up);
      if (st) st = Readable(merged);
      if (!st) {
        metrics_->Calendar("upgrade", row.Url, "refused");
        Log("warn", "calendar answer refused",
            {{"calendar", row.Url}, {"batch", std::to_string(b.ID)}, {"reason", Reason(st.error())}});
        continue;
      }
      *t = std::move(merged);
      metrics_->Calendar("upgrade", row.Url, "ok");
    }
    if (failed) {
      Backoff(key, now);
      Backoff(CalendarKey(row.Url), now);
    } else {
      Clear(key);
      Clear(CalendarKey(row.Url));
    }
  }

  // Collected after the merges, because best and its nodes point into the final tree.
  const auto all = Ways(*t);
  const Way* best = EarliestBitcoin(all);
  row.UpdatedAt = now;
  if (best) {
    Found f;
    f.Height = best->What->Height;
    f.TxHash = TxOnWay(*best);
    if (opt_.node) {
      auto h = Confirm(row.Url, b.ID, f.Height, best->Nodes.back()->Msg);
      if (!h) {
        const bool refused = h.error().Is(kRefused);
        metrics_->BitcoinCheck(refused ? "refused" : "failed");
        Log(refused ? "error" : "warn", refused ? "bitcoin attestation refused" : "bitcoin node unreachable",
            {{"calendar", row.Url}, {"batch", std::to_string(b.ID)}, {"node", opt_.node->url()},
             {"reason", Reason(h.error())}});
        Backoff(key, now);
        if (!refused) return {};  // asked again soon: nothing speaks against it yet
        // The answer that carried it is not kept; the calendar is asked again
        // after the interval.
        if (was_pending) return store_->PutTimestamp(row);
        return {};
      }
      metrics_->BitcoinCheck("confirmed");
      f.BlockHash = h->Hash;
    } else if (was_pending) {
      metrics_->BitcoinCheck("unconfirmed");
    }
    if (!found || f.Height < found->Height) found = f;
    // A row already marked bitcoin has nothing new to store; it was read only to supply its block
    // to found.
    if (!was_pending) return {};
    row.Status = "bitcoin";
    row.Height = static_cast<int64_t>(f.Height);
    Log("info", "bitcoin attestation", {{"calendar", row.Url}, {"batch", std::to_string(b.ID)},
                                        {"height", std::to_string(f.Height)},
                                        {"confirmed", opt_.node ? "true" : "false"}});
  }
  // Also reached without a Bitcoin attestation: the row stays pending, and saving it keeps
  // whatever was merged and the time of this question.
  auto text = RowText(*t);
  if (!text) return base::Fail(text.error());
  row.Ots = std::move(*text);
  return store_->PutTimestamp(row);
}

base::Result<std::optional<AnchorRecord>> OtsAnchorer::Anchor(const BatchRow& b, int64_t nowMs) {
  if (!store_) return base::Fail("the anchorer has no database");
  // Batches wait hours for a block: between their questions they cost no
  // database read.
  {
    // The lock ends with this block, since Submit and Upgrade lock the same mutex through their
    // helpers and wait on the network.
    std::lock_guard lock(mu_);
    if (auto it = due_.find(b.ID); it != due_.end() && it->second > nowMs) return std::optional<AnchorRecord>();
  }
  auto kept = store_->Timestamps(b.ID);
  if (!kept) return base::Fail(kept.error());
  std::map<std::string, TimestampRow> rows;
  for (auto& r : *kept)
    if (r.Kind == kOtsKind) rows[r.Url] = std::move(r);
  for (const auto& url : opt_.calendars)
    if (!rows.count(url))
      if (auto st = Submit(b, url, nowMs, rows); !st) return base::Fail(st.error());
  std::optional<Found> found;
  for (auto& [url, row] : rows)
    if (Asks(url, row))
      if (auto st = Upgrade(b, row, nowMs, found); !st) return base::Fail(st.error());
  std::lock_guard lock(mu_);
  if (!found) {
    // NextQuestion reads the retry times without locking, so the mutex is taken before this call.
    due_[b.ID] = NextQuestion(b.ID, rows, nowMs);
    return std::optional<AnchorRecord>();
  }
  due_.erase(b.ID);
  // Only the batch's own waits are dropped; those of whole calendars stay, as other batches share
  // them.
  for (const auto& url : opt_.calendars) retry_.erase(Key(b.ID, url));
  AnchorRecord rec;
  rec.BlockHeight = static_cast<int64_t>(found->Height);
  rec.BlockHash = found->BlockHash;
  rec.TxHash = found->TxHash;
  return std::optional<AnchorRecord>(std::move(rec));
}

// A pending row whose calendar is no longer configured is left alone, while one with a Bitcoin
// attestation still counts.
bool OtsAnchorer::Asks(const std::string& url, const TimestampRow& row) const {
  if (row.Status == "bitcoin") return true;  // only the node is asked
  return std::find(opt_.calendars.begin(), opt_.calendars.end(), url) != opt_.calendars.end();
}

// Gives the earliest time at which something can be asked; the caller holds the mutex. With now at
// 100,000 and an interval of 60,000, a missing row to retry at 105,000 and a row updated now, due
// at 160,000, give 105,000.
int64_t OtsAnchorer::NextQuestion(int64_t batch, const std::map<std::string, TimestampRow>& rows,
                                  int64_t nowMs) const {
  auto retry_at = [&](const std::string& url) {
    int64_t at = nowMs;
    for (const auto& key : {Key(batch, url), CalendarKey(url)})
      if (auto it = retry_.find(key); it != retry_.end()) at = std::max(at, it->second.first);
    return at;
  };
  int64_t next = -1;
  auto take = [&](int64_t at) { next = next < 0 ? at : std::min(next, at); };
  for (const auto& url : opt_.calendars)
    if (!rows.count(url)) take(retry_at(url));
  for (const auto& [url, r] : rows)
    if (Asks(url, r)) take(r.Status == "bitcoin" ? retry_at(url) : std::max(r.UpdatedAt + interval_ms_, retry_at(url)));
  // Nothing left to ask, as with no calendars and no rows, means looking again after one interval.
  return next < 0 ? nowMs + interval_ms_ : next;
}

// Zero means due at once, which also holds for a batch without an entry: one not asked about yet
// or already anchored.
int64_t OtsAnchorer::DueInMs(const BatchRow& b, int64_t nowMs) const {
  std::lock_guard lock(mu_);
  auto it = due_.find(b.ID);
  return it == due_.end() ? 0 : std::max<int64_t>(0, it->second - nowMs);
}

}  // namespace verimo::sealserver
