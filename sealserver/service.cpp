/*
 * Takes signed seals in, groups them into Merkle batches, has the batches anchored and answers
 * questions about seals, devices and transactions as JSON or HTML. A submitted seal passes checks,
 * a parallel signature pass and one store transaction; SealBatch later gives its leaf a path and
 * its batch a root, and AnchorDue records the anchoring. Answers are built from the stored rows by
 * BundleOf and LiteOf, so the same seal yields a richer answer as its batch moves on. The lasting
 * state is in the store, which the anchorer and the stamper work on too; the allow-list of devices
 * is held in memory behind its own mutex. SetIdentity and VerifyDomain write the device rows that
 * SignerOf reads, under a second mutex.
 */
#include "sealserver/service.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <ctime>
#include <expected>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/processors.h"
#include "base/strings.h"
#include "core/device_key.h"
#include "core/fingerprint.h"
#include "core/seal_record.h"
#include "sealserver/merkle_paths.h"
#include "sealserver/public_key.h"
#include "sealserver/well_known.h"
#include "wire/records.h"

namespace verimo::sealserver {
namespace {

constexpr int64_t kHourMs = 3600 * 1000;
// The error texts below spell out 72 hours, 10 minutes, 500 items, 1000 hashes and 100 characters,
// so a change to one of these limits needs the same change in its message.
constexpr int64_t kMaxPastMs = 72 * kHourMs;        // oldest capture time accepted
constexpr int64_t kMaxFutureMs = 10 * 60 * 1000;    // clock skew accepted ahead of ours
constexpr int64_t kClaimSkewMs = 10 * 60 * 1000;    // identity claims: either direction
constexpr size_t kMaxItems = 500;
constexpr size_t kMaxVerifyHashes = 1000;
// Applied after sorting by distance, so the nearest matches are the ones kept.
constexpr size_t kMaxSimilar = 50;
// Counts older and newer versions together. The walk back goes first, so a seal with 999 or more
// older versions shows no later ones.
constexpr size_t kMaxChain = 1000;
constexpr size_t kMaxName = 100;
// Measured in bytes, while kMaxName is measured in code points.
constexpr size_t kMaxPlatform = 64;

// SubmitBatch parses this body again and takes the code from the "error" member for its metrics,
// so that member must keep its name and stay a string.
Reply ErrorReply(int status, std::string_view code, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().Field("error", code).Field("message", message).EndObject();
  return {status, w.Line()};
}

// Answers can be large (a batch of bundles): the writer's text is moved out.
Reply JsonReply(base::JsonWriter& w) { return {200, std::move(w).TakeLine()}; }

Reply Internal(const base::Error& e) { return ErrorReply(500, "server", e.message); }

// What arrives on the wire is taken only as the system writes it.
bool IsHex64(std::string_view s) { return core::IsHashText(s, core::HexCase::kLower); }
// The form of a device ID: VerifyDomain tests it before it asks the store.
bool IsHex32(std::string_view s) { return core::IsHexText(s, 32, core::HexCase::kLower); }

// Characters (code points) of valid UTF-8 text.
size_t Chars(std::string_view s) {
  // Counts the bytes that start a character, since UTF-8 continuation bytes have the form
  // 10xxxxxx. "é" is C3 A9: C3 & C0 gives C0 and counts, A9 & C0 gives 80 and does not, so the
  // result is 1.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Number of differing bits between two hex texts: "0f" and "0d" differ by 02, so the distance is
// 1. Text that does not decode, or lengths that differ, give 1 << 30, far above the 256 bits that
// two 64-character fingerprints can differ by, so such a pair sorts as unlike instead of failing
// the request.
int Hamming(std::string_view a, std::string_view b) {
  std::string x, y;
  if (!base::HexDecode(a, x) || !base::HexDecode(b, y) || x.size() != y.size()) return 1 << 30;
  int d = 0;
  // The inner cast matters where char is signed: 80 xor 00 would otherwise widen to FFFFFF80 and
  // count 25 bits instead of 1.
  for (size_t i = 0; i < x.size(); ++i) d += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(x[i] ^ y[i])));
  return d;
}

// Makes text fit for element content and for quoted attribute values. Working byte by byte does no
// harm to UTF-8, as the five characters replaced are ASCII and do not occur inside a longer
// sequence.
std::string Html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Zero or less stands for "not set" and gives empty text, which Row leaves out of the page.
// Milliseconds are cut off: 90500 gives "1970-01-01 00:01:30 UTC".
std::string UTC(int64_t ms) {
  if (ms <= 0) return "";
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  // Writes into the local struct; gmtime would return a buffer shared by the threads that serve
  // pages.
  gmtime_r(&t, &tm);
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Why one seal was refused. It takes that seal's place in the results while the other seals of the
// request go on.
struct ItemError {
  std::string code, message;
};

// The start every JSON request shares: the body must parse as an object.
std::expected<nlohmann::json, Reply> RequestObject(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return std::unexpected(ErrorReply(400, "bad_json", j.error().message));
  if (!j->is_object()) return std::unexpected(ErrorReply(400, "bad_json", "the request must be a JSON object"));
  return std::move(*j);
}

// The public key a signed request carries, and the device it names.
struct RequestKey {
  core::JWK jwk;
  std::string device;
};
// The device ID is computed from the key itself, so a request cannot name a device other than the
// one its key belongs to. Submit and SetIdentity both rely on this for the allow-list and for the
// rows they write.
std::expected<RequestKey, Reply> ReadRequestKey(const base::JsonReader& r) {
  const nlohmann::json* pk = r.Get("publicKey");
  if (!pk) return std::unexpected(ErrorReply(400, "no_key", "public key missing"));
  auto jwk = core::JWKFromJson(*pk);
  if (!jwk || jwk->Kty != "EC" || jwk->Crv != "P-256" || !ValidPublicKey(*jwk))
    return std::unexpected(ErrorReply(400, "bad_key", "the public key is not a P-256 key"));
  auto device = core::DeviceIDFromJWK(*jwk);
  if (!device) return std::unexpected(ErrorReply(400, "bad_key", device.error().message));
  return RequestKey{std::move(*jwk), std::move(*device)};
}

}  // namespace

// A kind without a name here still gets a label that can be shown: 7 gives "Kind 7".
std::string KindLabel(int kind) {
  if (kind == core::kKindFile) return "File";
  if (kind == core::kKindPackage) return "Package";
  return base::Sprintf("Kind %d", kind);
}

// Takes ownership of the store and fills in what the options leave out. The order counts: the
// clock must be set before the stamper receives it, and the well-known location before the choice
// of fetch function, which depends on it. Trailing slashes are cut from publicURL because paths
// such as "/tx/" are appended to it.
Service::Service(std::unique_ptr<Store> store, Options opt) : store_(std::move(store)), opt_(std::move(opt)) {
  if (!opt_.clock) opt_.clock = base::RealClock();
  if (!opt_.anchorer) opt_.anchorer = std::make_shared<SimulatedAnchorer>(opt_.anchorDelay);
  opt_.anchorer->Attach(*store_, metrics_);
  if (opt_.wellKnownURL.empty()) opt_.wellKnownURL = std::string(kWellKnownURL);
  // A signer names its own domain; the server must not be made to reach
  // this machine or its network through it. A replaced location points to
  // loopback on purpose (tests).
  if (!opt_.fetch) opt_.fetch = opt_.wellKnownURL == kWellKnownURL ? FetchPublicText : FetchText;
  while (!opt_.publicURL.empty() && opt_.publicURL.back() == '/') opt_.publicURL.pop_back();
  stamper_ = std::make_unique<Stamper>(*store_, opt_.stamping, metrics_, opt_.clock);
}

std::string Service::VerifyURL(std::string_view hash) const { return wire::VerifyURL(opt_.publicURL, hash); }

// The status follows from the batch alone, so all seals of one batch share it. It moves from
// "sealed" (no batch) to "submitted" (batch not anchored) and ends as "anchored" or "test".
std::string Service::Status(const SealRow&, const std::optional<BatchRow>& b) const {
  if (!b) return "sealed";
  if (b->AnchoredAt == 0) return "submitted";
  // Only a Bitcoin attestation makes a batch "anchored"; any other anchoring
  // (the simulation, a Bitcoin test chain) is final but proves nothing
  // outside the server. A simulated batch is "test" whatever its network
  // is called.
  return b->Network == kBitcoinNetwork && !opt_.anchorer->Simulated() ? "anchored" : "test";
}

namespace {

// The bundle members that come straight from the stored seal.
wire::Bundle SealFields(const SealRow& s) {
  wire::Bundle b;
  b.Hash = s.Hash;
  b.Proto = s.Proto;
  b.Kind = s.Kind;
  b.Size = s.Size;
  b.Mime = s.Mime;
  b.ChunkRoot = s.ChunkRoot;
  b.Vfp = s.Vfp;
  b.Label = s.Label;
  b.Prev = s.Prev;
  b.CapturedAt = s.CapturedAt;
  b.DeviceID = s.DeviceID;
  // The key is stored as JSON text. If it cannot be read, the bundle's key is left untouched and
  // the rest of the seal is still answered; a broken Merkle path, in contrast, fails the whole
  // answer in BundleOf.
  if (auto j = base::ParseJson(s.PublicKey); j) {
    if (auto k = core::JWKFromJson(*j); k) b.PublicKey = *k;
  }
  b.Signature = s.Signature;
  b.Message = s.Message;
  b.Leaf = s.Leaf;
  return b;
}

// A Merkle path as the store keeps it (JSON text; empty: no steps).
base::Result<std::vector<core::PathStep>> StoredPath(const std::string& text) {
  if (text.empty()) return std::vector<core::PathStep>{};
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  return core::PathStepsFromJson(*j);
}

}  // namespace

// Returns nothing when the device has no row or no name, and also when the look-up fails: an
// answer then goes out without its signer instead of becoming an error.
std::optional<wire::Signer> Service::SignerOf(const std::string& deviceId) {
  auto d = store_->Device(deviceId);
  if (!d || !*d || (*d)->Name.empty()) return std::nullopt;
  return wire::Signer{(*d)->Name, (*d)->Domain, (*d)->Verified, (*d)->VerifiedAt, (*d)->ClaimTs};
}

// Joins a stored seal with its batch, later versions, signer and the time-stamps of the batch,
// each from its own look-up. The first look-up that fails ends the call, except for the signer.
// The duplicate flag is passed in because only Submit knows whether the seal had been sent before.
base::Result<wire::Bundle> Service::BundleOf(const SealRow& s, bool duplicate) {
  wire::Bundle b = SealFields(s);
  auto proof = StoredPath(s.Path);
  if (!proof) return base::Fail(proof.error());
  b.Proof = std::move(*proof);
  std::optional<BatchRow> batch;
  // BatchID 0 means the seal is still open. Its root is then empty, its status "sealed", and the
  // bundle has no batch part.
  if (s.BatchID != 0) {
    auto got = store_->Batch(s.BatchID);
    if (!got) return base::Fail(got.error());
    batch = *got;
  }
  b.Root = batch ? batch->Root : "";
  b.Status = Status(s, batch);
  b.KindLabel = KindLabel(s.Kind);
  auto next = store_->Next(s.Hash);
  if (!next) return base::Fail(next.error());
  b.Next = std::move(*next);
  b.ReceivedAt = s.ReceivedAt;
  b.Platform = s.Platform;
  b.Signer = SignerOf(s.DeviceID);
  b.Manifest = s.Manifest;
  b.Revoked = s.Revoked;
  // A batch keeps the network it was made with. The configured one is used only for open seals, so
  // a change of configuration does not relabel older batches.
  b.Network = batch ? batch->Network : opt_.network;
  if (batch) {
    wire::Batch ab;
    ab.ID = batch->ID;
    ab.LeafCount = batch->LeafCount;
    ab.Network = batch->Network;
    ab.TxHash = batch->TxHash;
    // The transaction page describes a simulated transaction only.
    ab.TxURL = batch->TxHash.empty() || !opt_.anchorer->Simulated() ? "" : opt_.publicURL + "/tx/" + batch->TxHash;
    ab.SubmittedAt = batch->SubmittedAt;
    ab.AnchoredAt = batch->AnchoredAt;
    ab.BlockHeight = batch->BlockHeight;
    ab.BlockHash = batch->BlockHash;
    ab.ContractHash = batch->ContractHash;
    // Part of the bundle, not an extra: if the time-stamps cannot be read, the caller gets an
    // error and not a batch that seems to have none.
    auto stamps = BatchTimestamps(batch->ID);
    if (!stamps) return base::Fail(stamps.error());
    ab.Timestamps = std::move(*stamps);
    b.Batch = ab;
  }
  b.VerifyURL = VerifyURL(s.Hash);
  b.Duplicate = duplicate;
  return b;
}

// Keeps the order of the store's rows. One path that cannot be read fails the whole list.
base::Result<std::vector<wire::Timestamp>> Service::BatchTimestamps(int64_t batchId) {
  auto rows = store_->Timestamps(batchId);
  if (!rows) return base::Fail(rows.error());
  std::vector<wire::Timestamp> out;
  for (const TimestampRow& r : *rows) {
    // A row is written once there is evidence; one without any shows nothing.
    if (r.Token.empty() && r.Ots.empty()) continue;
    wire::Timestamp t;
    t.Kind = r.Kind;
    t.URL = r.Url;
    t.GenTime = r.GenTime;
    t.Token = r.Token;
    t.Status = r.Status;
    t.Height = r.Height;
    t.Ots = r.Ots;
    auto path = StoredPath(r.Path);
    if (!path) return base::Fail(path.error());
    t.Path = std::move(*path);
    out.push_back(std::move(t));
  }
  return out;
}

// The short form for answers that list many seals (VerifyBatch, Versions). It leaves out the
// Merkle path, the later versions and the time-stamps, so a seal costs one look-up for the device
// and at most one for the batch.
base::Result<wire::Lite> Service::LiteOf(const SealRow& s) {
  std::optional<BatchRow> batch;
  if (s.BatchID != 0) {
    auto got = store_->Batch(s.BatchID);
    if (!got) return base::Fail(got.error());
    batch = *got;
  }
  wire::Lite l;
  l.Hash = s.Hash;
  l.Label = s.Label;
  l.CapturedAt = s.CapturedAt;
  l.Status = Status(s, batch);
  l.Mime = s.Mime;
  l.Size = s.Size;
  l.DeviceID = s.DeviceID;
  l.Signer = SignerOf(s.DeviceID);
  l.KindLabel = KindLabel(s.Kind);
  return l;
}

// The last member is the exact line a domain must publish. VerifyDomain builds the same text to
// search for, so the two must be changed together.
base::Result<wire::Identity> Service::IdentityOf(const DeviceRow& d) {
  auto n = store_->SealsOf(d.DeviceID);
  if (!n) return base::Fail(n.error());
  return wire::Identity{d.DeviceID, d.Name, d.Domain, d.Verified, d.VerifiedAt, *n, "verimo-device=" + d.DeviceID};
}

// No value lifts the restriction, while an empty set refuses every device. The new set is built
// before the lock is taken and then swapped in whole; a reader that still holds the old set keeps
// it alive through its shared pointer.
void Service::SetAllowedDevices(std::optional<std::set<std::string>> ids) {
  std::shared_ptr<const std::set<std::string>> next;
  if (ids) next = std::make_shared<const std::set<std::string>>(std::move(*ids));
  std::lock_guard lock(allowed_mu_);
  allowed_ = std::move(next);
}

// Only the pointer is copied under the lock; the search runs outside it, on a set that is const
// and so cannot change meanwhile. A null pointer means there is no list.
bool Service::DeviceAllowed(const std::string& deviceId) {
  std::shared_ptr<const std::set<std::string>> allowed;
  {
    std::lock_guard lock(allowed_mu_);
    allowed = allowed_;
  }
  return !allowed || allowed->count(deviceId) > 0;
}

namespace {
Reply DeviceNotAllowed() {
  return ErrorReply(403, "device_not_allowed", "this server accepts seals only from its own devices");
}
}  // namespace

// Turns the store's "allowed" into "limited". A rate of zero or less switches the limit off
// without asking the store. Submit calls this once per request, whatever the number of seals in
// it.
base::Result<bool> Service::RateLimited(const std::string& deviceId) {
  if (opt_.rate <= 0) return false;
  auto allowed = store_->TakeRate(deviceId, opt_.clock->NowMs(), opt_.rate);
  if (!allowed) return base::Fail(allowed.error());
  return !*allowed;
}

// ---------------------------------------------------------------------------
// Submission

Reply Service::SubmitBatch(std::string_view body, std::string_view address) {
  // Submit overwrites this once it has found the list; a request refused before that, for bad JSON
  // or by the address limit, counts as one seal.
  size_t items = 1;
  // Addresses and devices go through the same TakeRate call, and the "address " prefix keeps the
  // two sorts of key apart.
  Reply r;
  // Each address is counted apart from its devices: a fresh key for every
  // request gets past the per-device limit, not this one.
  auto limited = opt_.ratePerAddress > 0 && !address.empty()
                     ? store_->TakeRate("address " + std::string(address), opt_.clock->NowMs(), opt_.ratePerAddress)
                     : base::Result<bool>(true);
  if (!limited) r = Internal(limited.error());
  else if (!*limited) r = ErrorReply(429, "rate_limit", "too many submissions from this address; try again in a minute");
  else r = Submit(body, items);
  // A refused request refuses each of its seals (one when they could not
  // be counted).
  if (r.status >= 400) {
    // The third argument turns exceptions off: text that does not parse gives a discarded value,
    // for which is_object() is false. Seals refused one by one inside a 200 reply do not come
    // through here; Submit counts those itself.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string())
      metrics_.SealRefused(j["error"].get<std::string>(), static_cast<int64_t>(items));
  }
  return r;
}

// Either refuses the request as a whole with a 4xx or 5xx reply, or answers 200 with one result
// per item, in item order, each a bundle or an error. The caller uses count to record how many
// seals a refusal covers.
Reply Service::Submit(std::string_view body, size_t& count) {
  auto j = RequestObject(body);
  if (!j) return std::move(j.error());
  base::JsonReader r(*j, "submitRequest");
  std::string platform;
  r.Str("platform", platform);
  const nlohmann::json* items = r.Get("items");
  if (!r.status()) return ErrorReply(400, "bad_json", r.status().error().message);
  if (!items || !items->is_array()) return ErrorReply(400, "bad_json", "items must be a list of seals");
  if (items->empty()) return ErrorReply(400, "bad_json", "no items");
  // Set before the size check, so a request with 501 items is recorded as 501 refusals.
  count = items->size();
  if (items->size() > kMaxItems) return ErrorReply(400, "too_many", "at most 500 items per batch");
  if (platform.size() > kMaxPlatform) return ErrorReply(400, "bad_json", "platform too long");
  if (platform.find('\0') != std::string::npos) return ErrorReply(400, "bad_json", "platform contains a NUL character");
  auto key = ReadRequestKey(r);
  if (!key) return std::move(key.error());
  const core::JWK& jwk = key->jwk;
  const std::string& device = key->device;
  // Asked before the rate limit, so a device that is not on the list gets its 403 without a call
  // to the rate counter.
  if (!DeviceAllowed(device)) return DeviceNotAllowed();
  auto limited = RateLimited(device);
  if (!limited) return Internal(limited.error());
  if (*limited) return ErrorReply(429, "rate_limit", "too many submissions; try again in a minute");
  // The key is the same for all seals of the request, so it is written as JSON once and the text
  // is stored with each new row.
  base::JsonWriter keyw;
  jwk.WriteJson(keyw);

  // Three steps: checks that need no database, then the signatures on every
  // core, then one transaction that looks up, checks links and inserts in
  // item order (so an item may name an earlier one of the same batch as its
  // previous version, and a seal sent twice is recognised as a duplicate).
  const int64_t now = opt_.clock->NowMs();
  // What the first pass finds out about one item. The errors are kept in groups because the
  // transaction picks the one to report in a fixed order: early, then already stored or sent
  // twice, then field, prev, late, signature and manifest. A seal sent again after 72 hours is
  // therefore answered as a duplicate, not with "clock".
  struct Pending {
    std::optional<wire::SubmitItem> item;
    std::optional<ItemError> early;  // decoding, protocol, hash: before the duplicate check
    std::optional<ItemError> field;  // kind, size, mime, chunk root, vfp, label
    std::optional<ItemError> late;   // clock, then manifest (after prev and signature)
    bool manifest_bad = false;
    std::string message;
    int signature = -1;  // -1 not checked yet, 0 bad, 1 good
  };
  // Sized once and not resized afterwards. The string views collected below (hashes, look, prevs
  // and the sets made from them) point into the items held here, and the signature threads write
  // to its elements.
  std::vector<Pending> pend(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    const nlohmann::json& ij = (*items)[i];
    Pending& p = pend[i];
    auto decoded = wire::SubmitItemFromJson(ij);
    // The second test catches values that decode although they are not objects, which is why it
    // has a message of its own.
    if (!decoded || !ij.is_object()) {
      p.early = ItemError{"bad_json", decoded ? "a seal must be a JSON object" : decoded.error().message};
      continue;
    }
    p.item = std::move(*decoded);
    const wire::SubmitItem& it = *p.item;
    if (it.Proto != core::kProto) {
      p.early = ItemError{"bad_json", "unsupported proto " + base::QuoteText(it.Proto)};
      continue;
    }
    // The hash has to be well formed before the duplicate look-up uses it. The checks after this
    // one only matter for a seal that turns out to be new.
    if (!IsHex64(it.Hash)) {
      p.early = ItemError{"bad_hash", "hash must be 64 lower-case hex characters"};
      continue;
    }
    // The chain records the first fault only: a negative size together with a bad MIME type is
    // reported as "bad_size". The order is therefore part of what clients see.
    if (it.Kind != core::kKindFile && it.Kind != core::kKindPackage) p.field = {"bad_kind", "kind must be 2 or 5"};
    else if (it.Size < 0) p.field = {"bad_size", "size must not be negative"};
    else if (it.Mime.empty() || core::NormMime(it.Mime) != it.Mime) p.field = {"bad_mime", "mime must be a normalised MIME type"};
    else if (!IsHex64(it.ChunkRoot)) p.field = {"bad_chunk", "chunkRoot must be 64 lower-case hex characters"};
    else if (!it.Vfp.empty() && !IsHex64(it.Vfp)) p.field = {"bad_vfp", "vfp must be empty or 64 lower-case hex characters"};
    else if (Chars(it.Label) > core::kMaxLabel) p.field = {"bad_label", "label longer than 120 characters"};
    // No database stores NUL in text alike (PostgreSQL none at all).
    else if (it.Label.find('\0') != std::string::npos) p.field = {"bad_label", "label contains a NUL character"};
    // Both bounds are inclusive. With now = 300000000, capture times from 40800000 to 300600000
    // pass.
    if (it.CapturedAt < now - kMaxPastMs) p.late = {"clock", "captured more than 72 hours ago"};
    else if (it.CapturedAt > now + kMaxFutureMs) p.late = {"clock", "captured more than 10 minutes in the future"};
    // Worked out here to keep the hashing out of the transaction, but reported last. A seal
    // without a manifest passes.
    p.manifest_bad = it.Manifest && it.Manifest->Hash() != it.Hash;
    p.message = it.Message();
  }

  // Signatures of the seals that may be new. A look-up first spares the
  // checks of seals the server has already (a batch sent again).
  std::vector<size_t> candidates, to_check;
  std::vector<std::string_view> hashes;
  for (size_t i = 0; i < pend.size(); ++i) {
    // These items cannot become rows, as both kinds of error outrank the signature, so checking
    // their signatures would be wasted work.
    if (pend[i].early || pend[i].field) continue;
    candidates.push_back(i);
    hashes.push_back(pend[i].item->Hash);
  }
  auto known = store_->Known(hashes);
  if (!known) return Internal(known.error());
  // Here known[k], hashes[k] and candidates[k] belong together, and candidates[k] is the index in
  // pend. If item 1 of four has a field error, candidates is {0, 2, 3}; if the store then knows
  // item 2, to_check becomes {0, 3}.
  for (size_t k = 0; k < candidates.size(); ++k)
    if (!(*known)[k]) to_check.push_back(candidates[k]);
  const core::SignatureVerifier verifier(jwk);
  {
    // Hands out positions in to_check. fetch_add gives each position to one thread only, so each
    // signature result has a single writer and needs no lock.
    std::atomic<size_t> next{0};
    auto work = [&] {
      // Each worker ends by drawing one position past the end, so the counter finishes above the
      // size of the list; it is not read after that.
      for (size_t k; (k = next.fetch_add(1)) < to_check.size();) {
        Pending& p = pend[to_check[k]];
        p.signature = verifier.Verify(p.message, p.item->Signature) ? 1 : 0;
      }
    };
    const size_t cores = base::Processors();
    // About one worker per eight signatures, up to the number of processors: 7 signatures stay on
    // this thread, while 500 allow 63 workers and 16 processors cut that to 16.
    const size_t workers = std::min(cores, to_check.size() / 8 + 1);
    // Leaving this block joins the threads, so all results are in place before the transaction
    // reads them. The pool must stay declared after next and work: it is destroyed first, while
    // the threads may still be using both.
    std::vector<std::jthread> pool;
    for (size_t k = 1; k < workers; ++k) pool.emplace_back(work);
    // The calling thread takes part too, which is why the pool starts counting at 1. With an empty
    // list this returns at once.
    work();
  }

  const std::optional<wire::Signer> signer = SignerOf(device);
  // Then one transaction: which seals are stored already, the checks that
  // need that, and the new seals inserted in item order (so an item may
  // name an earlier one of the same batch as its previous version, and a
  // seal sent twice is recognised as a duplicate).
  enum class Outcome { kError, kStored, kNew, kAgain };
  // How one item ended. The row is an index and not a pointer because rows still grows while
  // outcomes are recorded; a seal sent twice shares the row of its first copy.
  struct Out {
    Outcome kind = Outcome::kError;
    ItemError error;
    size_t row = 0;  // kNew, kAgain: index in rows
  };
  std::vector<Out> outs;
  std::vector<SealRow> rows;
  // One flag per entry of rows, from AddSeals. False means the seal was not added, and the answer
  // below then treats it as a duplicate.
  std::vector<bool> added;
  auto st = store_->Transaction([&]() -> base::Status {
    outs.assign(pend.size(), Out{});
    rows.clear();
    // Hashes and previous versions are asked for together. Items with a field error are included,
    // because a seal that is already stored is answered as a duplicate before its fields are
    // judged.
    std::vector<std::string_view> look;
    for (const Pending& p : pend) {
      if (p.early) continue;
      look.push_back(p.item->Hash);
      if (!p.item->Prev.empty()) look.push_back(p.item->Prev);
    }
    auto known = store_->Known(look);
    if (!known) return base::Fail(known.error());
    std::unordered_set<std::string_view> stored;
    for (size_t i = 0; i < look.size(); ++i)
      if ((*known)[i]) stored.insert(look[i]);
    // A new version continues the chain of the device that sealed the one
    // before; the seals new in this request are this device's.
    std::vector<std::string_view> prevs;
    for (const Pending& p : pend)
      if (!p.early && !p.item->Prev.empty() && stored.count(p.item->Prev)) prevs.push_back(p.item->Prev);
    // The owners come back in the order of prevs, so position i in both lists is the same seal.
    auto owners = store_->DevicesOf(prevs);
    if (!owners) return base::Fail(owners.error());
    std::unordered_set<std::string_view> foreign;
    for (size_t i = 0; i < prevs.size(); ++i)
      if ((*owners)[i] != device) foreign.insert(prevs[i]);
    std::unordered_map<std::string_view, size_t> fresh;  // hash → row, for seals new in this request
    for (size_t i = 0; i < pend.size(); ++i) {
      Pending& p = pend[i];
      Out& o = outs[i];
      if (p.early) {
        o.error = *p.early;
        continue;
      }
      const wire::SubmitItem& it = *p.item;
      // Comes before all remaining checks: a stored seal is answered from the store, whatever the
      // prev, clock or signature of the copy just sent.
      if (stored.count(it.Hash)) {
        o.kind = Outcome::kStored;
        continue;
      }
      // Only accepted items are in fresh. If the first copy of a seal was refused, the second is
      // therefore judged on its own.
      if (auto f = fresh.find(it.Hash); f != fresh.end()) {
        o.kind = Outcome::kAgain;
        o.row = f->second;
        continue;
      }
      std::optional<ItemError> bad = p.field;
      // A previous version counts as known if it is stored or was accepted earlier in this
      // request. With A followed by B naming A, both pass; in the reverse order B is refused as
      // "unknown previous version", and so is B when A itself was refused.
      if (!bad && !it.Prev.empty()) {
        if (!IsHex64(it.Prev)) bad = {"bad_prev", "prev must be 64 lower-case hex characters"};
        else if (it.Prev == it.Hash) bad = {"bad_prev", "prev must differ from the hash"};
        else if (!stored.count(it.Prev) && !fresh.count(it.Prev)) bad = {"bad_prev", "unknown previous version"};
        else if (foreign.count(it.Prev)) bad = {"bad_prev", "the previous version was sealed by another device"};
      }
      if (!bad) bad = p.late;
      if (!bad) {
        // Checked here when another request held the seal during the
        // parallel step and it has gone since (it cannot; kept for safety).
        if (p.signature < 0) p.signature = verifier.Verify(p.message, it.Signature) ? 1 : 0;
        if (p.signature == 0) bad = {"bad_signature", "the signature does not match the seal message"};
      }
      if (!bad && p.manifest_bad) bad = {"bad_manifest", "the manifest's canonical hash differs from the seal hash"};
      if (bad) {
        o.error = *bad;
        continue;
      }
      SealRow row;
      row.Hash = it.Hash;
      row.Proto = it.Proto;
      row.Kind = it.Kind;
      row.Size = it.Size;
      row.Mime = it.Mime;
      row.ChunkRoot = it.ChunkRoot;
      row.Vfp = it.Vfp;
      row.Label = it.Label;
      row.Prev = it.Prev;
      row.CapturedAt = it.CapturedAt;
      row.DeviceID = device;
      row.PublicKey = keyw.str();
      row.Signature = it.Signature;
      row.Message = std::move(p.message);
      // The leaf takes in the device ID, so it uses the ID derived from the request's key.
      row.Leaf = it.Leaf(device);
      row.Platform = platform;
      row.Manifest = it.Manifest ? it.Manifest->Canonical() : "";
      row.ReceivedAt = now;
      o.kind = Outcome::kNew;
      o.row = rows.size();
      // Must come before the push_back: the size at this point is the index the row is about to
      // get, 0 for the first new seal.
      fresh.emplace(it.Hash, rows.size());
      rows.push_back(std::move(row));
    }
    // Rows go in by item order, which puts an earlier version ahead of the later one that names
    // it.
    auto ok = store_->AddSeals(rows);
    if (!ok) return base::Fail(ok.error());
    added = std::move(*ok);
    return {};
  });
  if (!st) return Internal(st.error());

  // The answer, once the seals are committed: only then is a seal answered
  // as accepted.
  base::JsonWriter w;
  w.BeginObject().Key("results").BeginArray();
  int64_t accepted = 0, duplicates = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    const Out& o = outs[i];
    // A seal another process stored between the look-up and the insert is
    // a duplicate like any other.
    const bool lost = (o.kind == Outcome::kNew || o.kind == Outcome::kAgain) && !added[o.row];
    if (o.kind == Outcome::kStored || lost) {
      // Read back from the store instead of using the copy just sent, since the stored seal may
      // come from another device or carry another label.
      auto existing = store_->Seal(pend[i].item->Hash);
      if (!existing) return Internal(existing.error());
      if (!*existing) return Internal(base::Err("a stored seal has gone"));
      auto b = BundleOf(**existing, true);
      if (!b) return Internal(b.error());
      b->WriteJson(w);
      ++duplicates;
    } else if (o.kind == Outcome::kNew || o.kind == Outcome::kAgain) {
      wire::Bundle b = NewBundle(rows[o.row], signer);
      b.Duplicate = o.kind == Outcome::kAgain;
      b.WriteJson(w);
      // Both operands are variables, so the increment reaches the one chosen. For a request with
      // A, A again and a faulty seal, accepted and duplicates each end at 1 and one refusal is
      // recorded.
      ++(b.Duplicate ? duplicates : accepted);
    } else {
      w.BeginObject().Field("error", o.error.code).Field("message", o.error.message).EndObject();
      // Counted here because the reply as a whole is a 200, and SubmitBatch looks only at replies
      // from 400 up.
      metrics_.SealRefused(o.error.code);
    }
  }
  metrics_.SealAccepted(accepted);
  metrics_.SealDuplicate(duplicates);
  w.EndArray().EndObject();
  return JsonReply(w);
}

wire::Bundle Service::NewBundle(const SealRow& s, const std::optional<wire::Signer>& signer) const {
  // What BundleOf gives for a seal that has just arrived: no batch yet, no
  // later versions (a later version needs this one to exist first), the
  // signer looked up once for the whole request.
  wire::Bundle b = SealFields(s);
  // Without a batch this gives "sealed".
  b.Status = Status(s, std::nullopt);
  b.KindLabel = KindLabel(s.Kind);
  b.ReceivedAt = s.ReceivedAt;
  b.Platform = s.Platform;
  b.Signer = signer;
  b.Manifest = s.Manifest;
  b.Revoked = s.Revoked;
  b.Network = opt_.network;
  b.VerifyURL = VerifyURL(s.Hash);
  return b;
}

// ---------------------------------------------------------------------------
// Batching and anchoring

base::Result<int64_t> Service::SealBatch() {
  // Submissions go on while a batch is made: a seal that arrives after the
  // look-up stays open for the next batch, as the batch names its seals by
  // row. Batching and anchoring wait for each other, in all processes on
  // the database; a process that finds the lock taken leaves the work to
  // its holder.
  int64_t id = 0;
  auto locked = store_->WithBatchLock([&]() -> base::Status {
    auto open = store_->OpenSeals();
    if (!open) return base::Fail(open.error());
    // With nothing open no batch is made. The id stays 0, which tells the caller so and keeps the
    // stamper from being woken.
    if (open->empty()) return {};
    std::vector<std::string> leaves;
    leaves.reserve(open->size());
    // The order of the leaves must be that of the open seals: the root and the paths are computed
    // from this one list, and path i is stored with seal i.
    for (const auto& s : *open) leaves.push_back(s.Leaf);
    auto root = core::MerkleRoot(leaves);
    if (!root) return base::Fail(root.error());
    auto paths = MerklePaths(leaves);
    if (!paths) return base::Fail(paths.error());
    std::vector<std::pair<int64_t, std::string>> rows;
    rows.reserve(open->size());
    for (size_t i = 0; i < open->size(); ++i) {
      // The path is kept as a JSON array in text form, which StoredPath reads back when a bundle
      // is built.
      base::JsonWriter w;
      w.BeginArray();
      for (const auto& step : (*paths)[i]) step.WriteJson(w);
      w.EndArray();
      rows.emplace_back((*open)[i].Seq, w.str());
    }
    BatchRow b;
    b.Root = *root;
    b.LeafCount = static_cast<int64_t>(leaves.size());
    b.Network = opt_.network;
    b.SubmittedAt = opt_.clock->NowMs();
    // The batch and the paths of its seals are handed over in one call, so the store gets all it
    // needs to link them.
    auto added = store_->AddBatch(b, rows);
    if (!added) return base::Fail(added.error());
    id = *added;
    metrics_.BatchClosed();
    return {};
  });
  if (!locked) return base::Fail(locked.error());
  // Done after the batch lock call has returned, when the batch is already in the store.
  if (id > 0) stamper_->Wake();
  return id;
}

// Gives every batch without an anchor to the anchorer and returns how many were recorded as
// anchored by this call. It takes the same lock as SealBatch. An error from the anchorer or the
// store ends the round, and the batches not reached wait for a later call.
base::Result<int> Service::AnchorDue() {
  int n = 0;
  auto locked = store_->WithBatchLock([&]() -> base::Status {
    auto pending = store_->UnanchoredBatches();
    if (!pending) return base::Fail(pending.error());
    const int64_t now = opt_.clock->NowMs();
    // A copy on purpose: the anchoring details are filled into it before it goes back to the
    // store.
    for (BatchRow b : *pending) {
      auto rec = opt_.anchorer->Anchor(b, now);
      if (!rec) return base::Fail(rec.error());
      // No record means this batch is not anchored yet. It stays pending and is asked about again
      // in the next round.
      if (!*rec) continue;
      // The time on this server's clock when the anchoring was noted, not a time taken from the
      // block.
      b.AnchoredAt = now;
      b.BlockHeight = (*rec)->BlockHeight;
      b.TxHash = (*rec)->TxHash;
      b.BlockHash = (*rec)->BlockHash;
      b.ContractHash = (*rec)->ContractHash;
      auto done = store_->Anchor(b);
      if (!done) return base::Fail(done.error());
      // The batch counts only when the store reports that it was recorded.
      if (*done) {
        ++n;
        metrics_.BatchAnchored();
      }
    }
    return {};
  });
  if (!locked) return base::Fail(locked.error());
  return n;
}

// The shortest wait among the pending batches, or -1 when there is nothing to wait for: no pending
// batch, a failed look-up, or an anchorer that gives a negative time for all of them. Waits of
// 5000, -1 and 1200 give 1200.
int64_t Service::NextAnchorInMs() {
  auto pending = store_->UnanchoredBatches();
  if (!pending || pending->empty()) return -1;
  const int64_t now = opt_.clock->NowMs();
  int64_t best = -1;
  for (const auto& b : *pending) {
    int64_t left = opt_.anchorer->DueInMs(b, now);
    if (left >= 0 && (best < 0 || left < best)) best = left;
  }
  return best;
}

// Answers 503 when the database does not respond, so a probe can go by the status code alone.
Reply Service::Health() {
  if (auto st = store_->Ping(); !st) return ErrorReply(503, "server", st.error().message);
  base::JsonWriter w;
  w.BeginObject().Field("status", "ok").Field("database", "up").EndObject();
  return JsonReply(w);
}

// Answers 200 even when the database is down; the metrics then carry that fact, with a lag of 0
// and no stamping lags, as neither can be read.
Reply Service::MetricsText() {
  const bool up = static_cast<bool>(store_->Ping());
  double lag = 0;
  if (up) {
    if (auto pending = store_->UnanchoredBatches(); pending && !pending->empty()) {
      // The minimum is searched for, so the result does not depend on the order in which the store
      // lists batches.
      int64_t oldest = pending->front().SubmittedAt;
      for (const auto& b : *pending) oldest = std::min(oldest, b.SubmittedAt);
      // In seconds: 90500 ms gives 90.5. A batch dated ahead of this clock gives 0 and not a
      // negative lag.
      lag = std::max<int64_t>(0, opt_.clock->NowMs() - oldest) / 1000.0;
    }
  }
  std::map<std::string, double> stamp_lag;
  if (up) stamp_lag = stamper_->Lag();
  std::string text = metrics_.Render(lag, up, stamp_lag);
  // Calendars anchor only with a Bitcoin attestation: a batch not anchored
  // has none.
  if (!opt_.anchorer->Simulated()) text += metrics_.RenderOts(lag);
  return {200, std::move(text), "text/plain; version=0.0.4; charset=utf-8"};
}

// ---------------------------------------------------------------------------
// Queries

Reply Service::Proof(std::string_view hash) {
  // The hash is not tested for its form; text that is no hash matches no seal and gets the same
  // 404.
  auto s = store_->Seal(std::string(hash));
  if (!s) return Internal(s.error());
  if (!*s) return ErrorReply(404, "not_found", "no seal with this hash");
  auto b = BundleOf(**s, false);
  if (!b) return Internal(b.error());
  base::JsonWriter w;
  b->WriteJson(w);
  return JsonReply(w);
}

// Gives three answers side by side: the seal with this hash, a seal with the same chunk root, and
// seals with a similar visual fingerprint. Finding nothing is a normal result, answered with 200,
// two nulls and an empty list.
Reply Service::Verify(std::string_view body) {
  auto j = RequestObject(body);
  if (!j) return std::move(j.error());
  base::JsonReader r(*j, "verifyRequest");
  std::string hash, chunkRoot, vfp;
  r.Str("hash", hash);
  r.Str("chunkRoot", chunkRoot);
  r.Str("vfp", vfp);
  if (!r.status()) return ErrorReply(400, "bad_json", r.status().error().message);
  if (!IsHex64(hash)) return ErrorReply(400, "bad_hash", "hash must be 64 lower-case hex characters");
  if (!vfp.empty() && !IsHex64(vfp)) return ErrorReply(400, "bad_vfp", "vfp must be 64 lower-case hex characters");

  // Writing starts before the look-ups. If one fails, the unfinished text is dropped with the
  // writer and Internal builds a separate reply.
  base::JsonWriter w;
  w.BeginObject().Key("exact");
  auto exact = store_->Seal(hash);
  if (!exact) return Internal(exact.error());
  if (*exact) {
    auto b = BundleOf(**exact, false);
    if (!b) return Internal(b.error());
    b->WriteJson(w);
  } else {
    w.Null();
  }
  w.Key("sameChunks");
  std::optional<SealRow> same;
  if (!chunkRoot.empty()) {
    auto got = store_->SameChunks(chunkRoot, hash);
    if (!got) return Internal(got.error());
    same = *got;
  }
  if (same) {
    auto b = BundleOf(*same, false);
    if (!b) return Internal(b.error());
    b->WriteJson(w);
  } else {
    w.Null();
  }
  std::vector<wire::Similar> similar;
  if (!vfp.empty()) {
    // Compares with every fingerprint the store returns, so the cost grows with the number of
    // stored ones.
    auto rows = store_->Vfps();
    if (!rows) return Internal(rows.error());
    for (const auto& row : *rows) {
      // The seal asked about is already reported under "exact" and would otherwise head this list
      // with distance 0.
      if (row.Hash == hash) continue;
      int d = Hamming(vfp, row.Vfp);
      if (d <= opt_.similar) similar.push_back({row.Hash, d, KindLabel(row.Kind), row.ReceivedAt});
    }
    // Stable, so equal distances keep the store's order. The cut comes after the sort and drops
    // the most distant matches.
    std::stable_sort(similar.begin(), similar.end(),
                     [](const wire::Similar& a, const wire::Similar& b) { return a.Distance < b.Distance; });
    if (similar.size() > kMaxSimilar) similar.resize(kMaxSimilar);
  }
  w.Key("similar").BeginArray();
  for (const auto& s : similar) s.WriteJson(w);
  w.EndArray().EndObject();
  return JsonReply(w);
}

// Answers with an object keyed by hash. Unknown hashes are simply absent, so a caller finds them
// by comparing with what it sent.
Reply Service::VerifyBatch(std::string_view body) {
  auto j = RequestObject(body);
  if (!j) return std::move(j.error());
  base::JsonReader r(*j, "verifyBatchRequest");
  std::vector<std::string> hashes;
  r.StrList("hashes", hashes);
  if (!r.status()) return ErrorReply(400, "bad_json", r.status().error().message);
  if (hashes.size() > kMaxVerifyHashes) return ErrorReply(400, "too_many", "at most 1000 hashes per request");
  // An object key may appear only once, so repeated hashes are merged. The limit above has already
  // counted them one by one.
  std::set<std::string> unique(hashes.begin(), hashes.end());
  base::JsonWriter w;
  w.BeginObject().Key("results").BeginObject();
  for (const auto& h : unique) {
    auto s = store_->Seal(h);
    if (!s) return Internal(s.error());
    if (!*s) continue;
    auto l = LiteOf(**s);
    if (!l) return Internal(l.error());
    w.Key(h);
    l->WriteJson(w);
  }
  w.EndObject().EndObject();
  return JsonReply(w);
}

// Returns the chain from oldest to newest. For A, B, C asked at B, the first loop collects B, A,
// the reversal makes that A, B, and the second loop adds C.
Reply Service::Versions(std::string_view hash) {
  auto start = store_->Seal(std::string(hash));
  if (!start) return Internal(start.error());
  if (!*start) return ErrorReply(404, "not_found", "no seal with this hash");
  std::vector<SealRow> back;
  std::set<std::string> seen;
  // Older versions through prev, then newer ones through the first later
  // version; links are checked on arrival, but the walk stays bounded.
  std::optional<SealRow> cur = *start;
  // The insert fails for a hash met before, which ends the walk if the links ever form a circle. A
  // previous version missing from the store leaves cur empty and ends it too.
  while (cur && seen.insert(cur->Hash).second && back.size() < kMaxChain) {
    back.push_back(*cur);
    if (cur->Prev.empty()) break;
    auto p = store_->Seal(cur->Prev);
    if (!p) return Internal(p.error());
    cur = *p;
  }
  std::reverse(back.begin(), back.end());
  // Goes on from the seal asked about, not from the oldest one. If A has the later versions B1 and
  // B2 and the request names B2, the chain stays on B2 and does not switch to B1.
  std::string at = (*start)->Hash;
  while (back.size() < kMaxChain) {
    auto next = store_->Next(at);
    if (!next) return Internal(next.error());
    // Checks against the hashes of the walk back as well, so no seal is listed twice.
    if (next->empty() || seen.count(next->front())) break;
    auto s = store_->Seal(next->front());
    if (!s) return Internal(s.error());
    if (!*s) break;
    seen.insert((*s)->Hash);
    back.push_back(**s);
    at = (*s)->Hash;
  }
  base::JsonWriter w;
  w.BeginObject().Key("chain").BeginArray();
  for (const auto& s : back) {
    auto l = LiteOf(s);
    if (!l) return Internal(l.error());
    l->WriteJson(w);
  }
  w.EndArray().EndObject();
  return JsonReply(w);
}

// The "bitcoinConfirmed" member appears only when the anchorer is an OtsAnchorer; clients have to
// allow for its absence.
Reply Service::Stats() {
  auto c = store_->Count();
  if (!c) return Internal(c.error());
  base::JsonWriter w;
  w.BeginObject().Field("anchored", c->Anchored).Field("batches", c->Batches);
  // Without a node the calendars' Bitcoin attestations are taken as they
  // come: unconfirmed.
  if (auto* ots = dynamic_cast<const OtsAnchorer*>(opt_.anchorer.get()))
    w.Field("bitcoinConfirmed", ots->options().node != nullptr);
  w.Field("devices", c->Devices)
      .Field("network", opt_.network)
      .Field("open", c->Open)
      .Field("seals", c->Seals)
      .Field("simulated", opt_.anchorer->Simulated())
      .EndObject();
  return JsonReply(w);
}

// ---------------------------------------------------------------------------
// Identities

Reply Service::SetIdentity(std::string_view body) {
  // A device claims a name and a domain with a statement signed by its own key. The claim must be
  // signed correctly, close to the server's time and newer than the last one known; only then is
  // the row replaced. The domain counts as unconfirmed until VerifyDomain has found the device's
  // line there.
  auto j = RequestObject(body);
  if (!j) return std::move(j.error());
  base::JsonReader r(*j, "identityRequest");
  std::string name, domain, signature, platform;
  int64_t ts = 0;
  r.Str("name", name);
  r.Str("domain", domain);
  r.Int("ts", ts);
  r.Str("signature", signature);
  r.Str("platform", platform);
  if (!r.status()) return ErrorReply(400, "bad_json", r.status().error().message);
  auto key = ReadRequestKey(r);
  if (!key) return std::move(key.error());
  const core::JWK& jwk = key->jwk;
  const std::string& device = key->device;
  if (!DeviceAllowed(device)) return DeviceNotAllowed();
  if (Chars(name) > kMaxName) return ErrorReply(400, "bad_identity", "name longer than 100 characters");
  if (name.find('\0') != std::string::npos) return ErrorReply(400, "bad_identity", "name contains a NUL character");
  if (!domain.empty() && !ValidDomain(domain)) return ErrorReply(400, "bad_identity", "domain is not a host name");
  // The signature covers the domain as it was sent, so the lower-case form must not be used here.
  // A claim for "Host.Example" is checked in that spelling and stored as "host.example".
  if (!core::VerifySignature(jwk, wire::IdentityMessage(name, domain, ts), signature))
    return ErrorReply(400, "bad_identity", "the signature does not match the identity claim");
  const int64_t now = opt_.clock->NowMs();
  if (ts < now - kClaimSkewMs || ts > now + kClaimSkewMs)
    return ErrorReply(400, "clock", "the claim's time differs from the server's by more than 10 minutes");

  // Held from reading the row to writing it. Otherwise two claims could both be compared with the
  // same old ClaimTs, and the older one might be written last.
  std::lock_guard lock(write_mu_);
  auto cur = store_->Device(device);
  if (!cur) return Internal(cur.error());
  DeviceRow d;
  if (*cur) {
    d = **cur;
    // A signed claim can be sent again by anyone who saw it; only newer
    // claims change the identity.
    if (ts <= d.ClaimTs) return ErrorReply(400, "bad_identity", "an identity claim at least as new is already known");
  }
  base::JsonWriter keyw;
  jwk.WriteJson(keyw);
  std::string lower = base::AsciiLower(domain);
  // A confirmation belongs to one domain and is lost when the domain changes. A claim that changes
  // only the name, or only the case of the domain, keeps it.
  if (d.Domain != lower) {
    d.Verified = false;
    d.VerifiedAt = 0;
  }
  d.DeviceID = device;
  d.PublicKey = keyw.str();
  d.Name = name;
  d.Domain = lower;
  d.ClaimTs = ts;
  if (auto st = store_->PutDevice(d); !st) return Internal(st.error());
  auto id = IdentityOf(d);
  if (!id) return Internal(id.error());
  base::JsonWriter w;
  id->WriteJson(w);
  return JsonReply(w);
}

// Works in two phases: it reads the row and fetches the domain's text without the lock, then takes
// the lock, reads the row again and marks it as verified. Other identity changes thus do not wait
// for a slow remote host.
Reply Service::VerifyDomain(std::string_view body) {
  auto j = RequestObject(body);
  if (!j) return std::move(j.error());
  base::JsonReader r(*j, "identityVerifyRequest");
  std::string id;
  r.Str("deviceId", id);
  if (!r.status()) return ErrorReply(400, "bad_json", r.status().error().message);
  // Text that cannot be a device ID gets the same answer as an unknown device, without a look-up.
  if (!IsHex32(id)) return ErrorReply(404, "not_found", "unknown device");
  auto cur = store_->Device(id);
  if (!cur) return Internal(cur.error());
  if (!*cur) return ErrorReply(404, "not_found", "unknown device");
  DeviceRow d = **cur;
  if (d.Domain.empty()) return ErrorReply(400, "domain_check", "no domain is set for this device");
  const std::string url = WellKnownURL(opt_.wellKnownURL, d.Domain);
  const std::string line = "verimo-device=" + d.DeviceID;
  auto text = opt_.fetch(url);
  if (!text) return ErrorReply(400, "domain_check", "cannot read " + url + ": " + text.error().message);
  if (!HasLine(*text, line)) return ErrorReply(400, "domain_check", "the line " + line + " is not in " + url);

  std::lock_guard lock(write_mu_);
  auto again = store_->Device(id);
  if (!again) return Internal(again.error());
  // The line was found on the domain read in the first phase. If the row has gone or names another
  // domain by now, that proves nothing about it.
  if (!*again || (*again)->Domain != d.Domain)
    return ErrorReply(409, "domain_check", "the identity changed while its domain was checked");
  // Continues with the row just read, not the earlier copy, so a new name claimed during the fetch
  // is not overwritten with the old one.
  d = **again;
  d.Verified = true;
  d.VerifiedAt = opt_.clock->NowMs();
  if (auto st = store_->PutDevice(d); !st) return Internal(st.error());
  auto ident = IdentityOf(d);
  if (!ident) return Internal(ident.error());
  base::JsonWriter w;
  ident->WriteJson(w);
  return JsonReply(w);
}

// ---------------------------------------------------------------------------
// Pages

namespace {

// This is a Sprintf format whose one argument is the title. A percent sign in the styles must be
// doubled, as in "100%%", and the title is inserted as it stands, so callers escape it first.
constexpr const char* kPageHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>%s</title>
<style>
body{font:15px/1.45 system-ui,sans-serif;margin:2rem auto;max-width:60rem;padding:0 1rem;color:#1d2330}
h1{font-size:1.4rem}h2{font-size:1.1rem;margin-top:2rem}
.note{background:#fff6d6;border:1px solid #e8d48a;padding:.6rem .8rem;border-radius:6px}
table{border-collapse:collapse;width:100%%}th,td{text-align:left;vertical-align:top;padding:.3rem .5rem;border-bottom:1px solid #e3e6ec}
th{width:12rem;font-weight:600;color:#4a5263}td{word-break:break-all;font-family:ui-monospace,monospace;font-size:13px}
.ok{color:#16794c}.no{color:#b42318}.status{font-weight:700}
</style></head><body>
)";

constexpr const char* kSimulatedNote =
    "<p class=\"note\">Development seal server. Anchoring is simulated: no transaction is sent to any blockchain "
    "and nothing leaves this machine.</p>\n";

// Skips empty values, so callers can pass members that may be missing without testing them. Name
// and value are escaped here; passing text that is already escaped would escape it twice.
void Row(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += "<tr><th>" + Html(name) + "</th><td>" + Html(value) + "</td></tr>\n";
}

}  // namespace

// The HTML counterpart of Proof, built from the same bundle. Failures are answered as pages too,
// not as JSON.
Reply Service::Page(std::string_view hash) {
  auto s = store_->Seal(std::string(hash));
  if (!s) return {500, "<!doctype html><p>internal error</p>\n", "text/html; charset=utf-8"};
  // The hash comes from the request and may be any text, so it is cut to the length of a real hash
  // and escaped before it is shown.
  std::string out = base::Sprintf(kPageHead, ("Seal " + Html(hash.substr(0, 64))).c_str());
  if (opt_.anchorer->Simulated()) out += kSimulatedNote;
  if (!*s) {
    out += "<h1>Unknown seal</h1><p>This server has no seal with the hash " + Html(hash.substr(0, 64)) +
           ".</p></body></html>\n";
    return {404, out, "text/html; charset=utf-8"};
  }
  auto b = BundleOf(**s, false);
  if (!b) return {500, "<!doctype html><p>internal error</p>\n", "text/html; charset=utf-8"};
  // The results in the second table are computed from the fields of the bundle on each request;
  // none of them is read from a stored flag.
  const core::BundleCheck check = core::CheckBundle(wire::FieldsOf(*b));
  out += "<h1>Seal record</h1>\n<table>\n";
  out += "<tr><th>Status</th><td class=\"status\">" + Html(b->Status) + "</td></tr>\n";
  Row(out, "Hash", b->Hash);
  Row(out, "Kind", b->KindLabel);
  Row(out, "Label", b->Label.value_or(""));
  // Tests whether a size is present, not whether it is zero: an empty file shows "0 bytes".
  Row(out, "Size", b->Size ? std::to_string(*b->Size) + " bytes" : "");
  Row(out, "Type", b->Mime.value_or(""));
  Row(out, "Chunk root", b->ChunkRoot.value_or(""));
  Row(out, "Visual fingerprint", b->Vfp.value_or(""));
  Row(out, "Previous version", b->Prev.value_or(""));
  std::string next;
  for (const auto& n : b->Next) next += (next.empty() ? "" : ", ") + n;
  Row(out, "Later versions", next);
  Row(out, "Captured", UTC(b->CapturedAt));
  Row(out, "Received", UTC(b->ReceivedAt));
  Row(out, "Device", b->DeviceID);
  if (b->Signer) {
    std::string signer = b->Signer->Name;
    if (!b->Signer->Domain.empty()) signer += " – " + b->Signer->Domain;
    signer += b->Signer->Verified ? " (domain confirmed)" : " (domain not confirmed)";
    Row(out, "Signer", signer);
  }
  Row(out, "Platform", b->Platform);
  Row(out, "Leaf", b->Leaf);
  Row(out, "Merkle root", b->Root);
  Row(out, "Network", b->Network);
  if (b->Batch) {
    Row(out, "Batch", base::Sprintf("%lld (%lld seals)", static_cast<long long>(b->Batch->ID),
                                    static_cast<long long>(b->Batch->LeafCount)));
    Row(out, "Submitted", UTC(b->Batch->SubmittedAt));
    // For a batch not anchored yet the label does not matter: UTC(0) is empty, so Row writes
    // nothing.
    std::string anchored = opt_.anchorer->Simulated() ? "Anchored (simulated)" : "Anchored";
    if (b->Batch->AnchoredAt && b->Batch->BlockHash.empty() && !opt_.anchorer->Simulated())
      anchored = "Anchored (block not confirmed with a Bitcoin node)";
    Row(out, anchored, UTC(b->Batch->AnchoredAt));
    // Here zero itself means there is no block yet, and the row is left out.
    Row(out, "Block height", b->Batch->BlockHeight ? std::to_string(b->Batch->BlockHeight) : "");
    Row(out, "Transaction", b->Batch->TxHash);
    Row(out, "Block hash", b->Batch->BlockHash);
    Row(out, "Contract", b->Batch->ContractHash);
    // The tokens themselves are in the bundle (/api/proof), for anyone to
    // check against the authority's root.
    for (const auto& t : b->Batch->Timestamps)
      if (t.Kind == wire::Timestamp::kKindRFC3161) Row(out, "Time-stamp", UTC(t.GenTime) + " by " + t.URL);
  }
  out += "</table>\n<h2>Independent checks</h2>\n<table>\n";
  // Writes its cell directly because Row would escape the markup. Both strings begin with the
  // class name and also close the attribute, so they must keep that shape.
  auto check_row = [&](std::string_view name, bool ok) {
    out += "<tr><th>" + Html(name) + "</th><td class=\"" + (ok ? "ok\">✓ passed" : "no\">✗ not passed") +
           "</td></tr>\n";
  };
  check_row("Seal message", check.MessageOK);
  check_row("Signature", check.SignatureOK);
  check_row("Device ID", check.DeviceOK);
  check_row("Leaf", check.LeafOK);
  check_row("Merkle path to root", check.RootOK);
  check_row("Anchored", check.Anchored);
  out += "</table>\n</body></html>\n";
  return {200, out, "text/html; charset=utf-8"};
}

Reply Service::TxPage(std::string_view txHash) {
  auto b = store_->BatchByTx(std::string(txHash));
  if (!b) return {500, "<!doctype html><p>internal error</p>\n", "text/html; charset=utf-8"};
  std::string out = base::Sprintf(kPageHead, "Simulated transaction");
  out += kSimulatedNote;
  // Only simulated transactions have a page. With any other anchorer even a transaction that is
  // found gets the 404, which matches BundleOf giving no TxURL in that case.
  if (!*b || !opt_.anchorer->Simulated()) {
    out += "<h1>Unknown transaction</h1></body></html>\n";
    return {404, out, "text/html; charset=utf-8"};
  }
  out += "<h1>Simulated transaction</h1>\n<table>\n";
  Row(out, "Transaction", (*b)->TxHash);
  Row(out, "Network", (*b)->Network);
  Row(out, "Block height", std::to_string((*b)->BlockHeight));
  Row(out, "Block hash", (*b)->BlockHash);
  Row(out, "Contract", (*b)->ContractHash);
  Row(out, "Merkle root", (*b)->Root);
  Row(out, "Seals", std::to_string((*b)->LeafCount));
  Row(out, "Anchored", UTC((*b)->AnchoredAt));
  out += "</table>\n</body></html>\n";
  return {200, out, "text/html; charset=utf-8"};
}

}  // namespace verimo::sealserver
