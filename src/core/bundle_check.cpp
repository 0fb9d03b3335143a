#include "core/bundle_check.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "core/json_fields.h"
#include "core/seal_record.h"

namespace verimo::core {

using base::Fail;
using base::Result;

namespace {

void OptString(base::JsonWriter& w, std::string_view k, const std::optional<std::string>& v) {
  if (v) w.Field(k, *v);
  else w.Key(k).Null();
}

}  // namespace

// ---------------------------------------------------------------------------
// Bundle fields

void BundleFields::WriteJsonFields(base::JsonWriter& w) const {
  w.Field("hash", Hash).Field("proto", Proto).Field("kind", Kind);
  if (Size) w.Field("size", *Size);
  else w.Key("size").Null();
  OptString(w, "mime", Mime);
  OptString(w, "chunkRoot", ChunkRoot);
  OptString(w, "vfp", Vfp);
  OptString(w, "label", Label);
  OptString(w, "prev", Prev);
  w.Field("capturedAt", CapturedAt).Field("deviceId", DeviceID);
  w.Key("publicKey");
  if (PublicKey) PublicKey->WriteJson(w);
  else w.Null();
  OptString(w, "signature", Signature);
  OptString(w, "message", Message);
  w.Field("leaf", Leaf);
  w.Key("proof").BeginArray();
  for (const PathStep& st : Proof) st.WriteJson(w);
  w.EndArray();
  w.Field("root", Root).Field("status", Status);
}

Result<BundleFields> BundleFieldsFromJson(const nlohmann::json& j) {
  namespace jf = jsonfields;
  BundleFields b;
  base::Status st = jf::NeedObject(j, "Bundle");
  if (st) st = jf::GetString(j, "hash", "Bundle.hash", b.Hash);
  if (st) st = jf::GetString(j, "proto", "Bundle.proto", b.Proto);
  if (st) st = jf::GetInt(j, "kind", "Bundle.kind", b.Kind);
  if (st) st = jf::GetOptInt64(j, "size", "Bundle.size", b.Size);
  if (st) st = jf::GetOptString(j, "mime", "Bundle.mime", b.Mime);
  if (st) st = jf::GetOptString(j, "chunkRoot", "Bundle.chunkRoot", b.ChunkRoot);
  if (st) st = jf::GetOptString(j, "vfp", "Bundle.vfp", b.Vfp);
  if (st) st = jf::GetOptString(j, "label", "Bundle.label", b.Label);
  if (st) st = jf::GetOptString(j, "prev", "Bundle.prev", b.Prev);
  if (st) st = jf::GetInt64(j, "capturedAt", "Bundle.capturedAt", b.CapturedAt);
  if (st) st = jf::GetString(j, "deviceId", "Bundle.deviceId", b.DeviceID);
  if (!st) return Fail(st.error());
  if (const nlohmann::json* pk = jf::Member(j, "publicKey")) {
    auto k = JWKFromJson(*pk);
    if (!k) return Fail(k.error());
    b.PublicKey = std::move(*k);
  }
  st = jf::GetOptString(j, "signature", "Bundle.signature", b.Signature);
  if (st) st = jf::GetOptString(j, "message", "Bundle.message", b.Message);
  if (st) st = jf::GetString(j, "leaf", "Bundle.leaf", b.Leaf);
  if (!st) return Fail(st.error());
  if (const nlohmann::json* proof = jf::Member(j, "proof")) {
    auto steps = PathStepsFromJson(*proof);
    if (!steps) return Fail(steps.error());
    b.Proof = std::move(*steps);
  }
  st = jf::GetString(j, "root", "Bundle.root", b.Root);
  if (st) st = jf::GetString(j, "status", "Bundle.status", b.Status);
  if (!st) return Fail(st.error());
  return b;
}

// ---------------------------------------------------------------------------
// CheckBundle

void BundleCheck::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("messageOk", MessageOK)
      .Field("signatureOk", SignatureOK)
      .Field("deviceOk", DeviceOK)
      .Field("leafOk", LeafOK)
      .Field("rootOk", RootOK)
      .Field("anchored", Anchored)
      .EndObject();
}

BundleCheck CheckBundle(const BundleFields& b) {
  std::string message, leaf;
  if (b.Proto == kProto) {
    Submit s;
    s.Hash = b.Hash;
    s.Kind = b.Kind;
    s.CapturedAt = b.CapturedAt;
    s.Vfp = b.Vfp.value_or("");
    s.Size = b.Size.value_or(0);
    s.Mime = b.Mime.value_or("");
    s.ChunkRoot = b.ChunkRoot.value_or("");
    s.Prev = b.Prev.value_or("");
    s.Label = b.Label.value_or("");
    message = s.Message();
    leaf = s.Leaf(b.DeviceID);
  } else {
    message = MessageTf1(b.Hash, b.Kind, b.CapturedAt, b.Vfp.value_or(""));
    leaf = LeafTf1(b.Hash, b.DeviceID, b.Kind, b.CapturedAt);
  }

  BundleCheck c;
  c.MessageOK = b.Message && *b.Message == message;
  if (b.PublicKey) {
    auto id = DeviceIDFromJWK(*b.PublicKey);
    c.DeviceOK = id && *id == b.DeviceID;
    // The rebuilt message is what the device must have signed; the bundle's
    // own message field proves nothing by itself.
    if (b.Signature) c.SignatureOK = VerifySignature(*b.PublicKey, message, *b.Signature);
  }
  if (!b.Leaf.empty()) {
    c.LeafOK = b.Leaf == leaf;
    auto root = FoldPath(leaf, b.Proof);
    c.RootOK = root && !b.Root.empty() && *root == b.Root;
  }
  c.Anchored = b.Status == "anchored";
  return c;
}

// ---------------------------------------------------------------------------
// ComparePartial

void Range::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("start", Start).Field("end", End).EndObject();
}

void PartialResult::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("identical", Identical)
      .Field("percent", Percent)
      .Field("sameChunks", SameChunks)
      .Field("sealedChunks", SealedChunks);
  w.Key("diffs").BeginArray();
  for (const Range& r : Diffs) r.WriteJson(w);
  w.EndArray();
  w.Field("longer", Longer)
      .Field("shorter", Shorter)
      .Field("sizeSealed", SizeSealed)
      .Field("sizeFile", SizeFile)
      .Field("chunkRootOk", ChunkRootOK)
      .EndObject();
}

PartialResult ComparePartial(const Fingerprint& fp, int64_t sealedSize, const std::vector<std::string>& sealedChunks,
                             std::string_view sealedRoot) {
  PartialResult r;
  r.SealedChunks = static_cast<int>(sealedChunks.size());
  r.SizeSealed = sealedSize;
  r.SizeFile = fp.Size;
  auto root = MerkleRoot(sealedChunks);
  r.ChunkRootOK = root && base::EqualFoldAscii(*root, sealedRoot);

  const size_t count = std::max(fp.Chunks.size(), sealedChunks.size());
  const int64_t larger = std::max(sealedSize, fp.Size);
  bool open = false;
  for (size_t i = 0; i < count; ++i) {
    bool same = i < fp.Chunks.size() && i < sealedChunks.size() && base::EqualFoldAscii(fp.Chunks[i], sealedChunks[i]);
    if (same) {
      ++r.SameChunks;
      open = false;
      continue;
    }
    const int64_t start = static_cast<int64_t>(i) * kChunkSize;
    // A chunk list longer than its size allows (a damaged record) must not
    // produce a range that ends before it starts.
    const int64_t end = std::max(start, std::min(start + kChunkSize, larger));
    if (open && r.Diffs.back().End == start) {
      r.Diffs.back().End = end;
    } else {
      r.Diffs.push_back({start, end});
      open = true;
    }
  }
  if (r.SealedChunks > 0) r.Percent = static_cast<double>(r.SameChunks) / static_cast<double>(r.SealedChunks) * 100;
  r.Longer = sealedSize < r.SizeFile;
  r.Shorter = r.SizeFile < sealedSize;
  r.Identical = r.Diffs.empty() && sealedSize == r.SizeFile;
  return r;
}

}  // namespace verimo::core
