/*
 * Decodes a bundle's JSON into plain fields, recomputes what the bundle claims and reports each
 * claim as its own flag. BundleFieldsFromJson fills the fields; CheckBundle derives message and
 * leaf from them once and feeds those to the signature check and the Merkle fold. ComparePartial
 * stands apart: it walks two chunk lists by position and joins neighbouring differences into byte
 * ranges. The WriteJson methods fix the member names and order of the output. Nothing here keeps
 * state of its own between calls.
 */
#include "core/bundle_check.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/strings.h"
#include "core/seal_record.h"

namespace verimo::core {

using base::Fail;
using base::Result;

namespace {

// Absence alone gives null: an optional that holds an empty string is written as "".
void OptString(base::JsonWriter& w, std::string_view k, const std::optional<std::string>& v) {
  if (v) w.Field(k, *v);
  else w.Key(k).Null();
}

}  // namespace

// ---------------------------------------------------------------------------
// Bundle fields

void BundleFields::WriteJsonFields(base::JsonWriter& w) const {
  // The caller opens and closes the object, so it can add members of its own around these.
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

// No read is checked on its own. The reader holds the outcome and is asked once after the last
// member, so a partly filled b is never returned.
Result<BundleFields> BundleFieldsFromJson(const nlohmann::json& j) {
  BundleFields b;
  base::JsonReader r(j, "Bundle");
  r.RequireObject();
  r.Str("hash", b.Hash);
  r.Str("proto", b.Proto);
  r.Int("kind", b.Kind);
  r.OptInt("size", b.Size);
  r.OptStr("mime", b.Mime);
  r.OptStr("chunkRoot", b.ChunkRoot);
  r.OptStr("vfp", b.Vfp);
  r.OptStr("label", b.Label);
  r.OptStr("prev", b.Prev);
  r.Int("capturedAt", b.CapturedAt);
  r.Str("deviceId", b.DeviceID);
  // A key that is there but does not decode fails the whole bundle; without one, PublicKey stays
  // empty and CheckBundle leaves DeviceOK and SignatureOK false.
  if (const nlohmann::json* pk = r.Get("publicKey")) {
    if (auto k = JWKFromJson(*pk)) b.PublicKey = std::move(*k);
    else r.Fail(k.error());
  }
  r.OptStr("signature", b.Signature);
  r.OptStr("message", b.Message);
  r.Str("leaf", b.Leaf);
  if (const nlohmann::json* proof = r.Get("proof")) {
    if (auto steps = PathStepsFromJson(*proof)) b.Proof = std::move(*steps);
    else r.Fail(steps.error());
  }
  r.Str("root", b.Root);
  r.Str("status", b.Status);
  if (!r.status()) return Fail(r.status().error());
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
    // An absent optional and one holding the empty value build the same message and leaf: a
    // missing size counts as 0, a missing label as "".
    s.Vfp = b.Vfp.value_or("");
    s.Size = b.Size.value_or(0);
    s.Mime = b.Mime.value_or("");
    s.ChunkRoot = b.ChunkRoot.value_or("");
    s.Prev = b.Prev.value_or("");
    s.Label = b.Label.value_or("");
    message = s.Message();
    leaf = s.Leaf(b.DeviceID);
  } else {
    // Size, mime, chunkRoot, prev and label are not inputs of these forms, so for such a bundle
    // the flags say nothing about them.
    message = MessageTf1(b.Hash, b.Kind, b.CapturedAt, b.Vfp.value_or(""));
    leaf = LeafTf1(b.Hash, b.DeviceID, b.Kind, b.CapturedAt);
  }

  BundleCheck c;
  c.MessageOK = b.Message && *b.Message == message;
  if (b.PublicKey) {
    auto id = DeviceIDFromJWK(*b.PublicKey);
    // A good signature only shows that the enclosed key signed; this ties that key to the bundle's
    // deviceId. A key that does not decode leaves it false.
    c.DeviceOK = id && *id == b.DeviceID;
    // The rebuilt message is what the device must have signed; the bundle's
    // own message field proves nothing by itself.
    if (b.Signature) c.SignatureOK = VerifySignature(*b.PublicKey, message, *b.Signature);
  }
  if (!b.Leaf.empty()) {
    c.LeafOK = b.Leaf == leaf;
    // The fold starts from the rebuilt leaf, not from b.Leaf, so RootOK can hold while LeafOK does
    // not.
    auto root = FoldPath(leaf, b.Proof);
    c.RootOK = root && !b.Root.empty() && *root == b.Root;
  }
  // The bundle's own word: unlike the other flags, nothing is recomputed for this one.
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

  // Running to the longer list makes a tail that only one side has count as different.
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
    // With chunk size C, a sealed size of 2C+10 and a file of 3C+5, differing chunks 2 and 3 give
    // [2C, 3C) and then [3C, 3C+5), joined to [2C, 3C+5).
    if (open && r.Diffs.back().End == start) {
      r.Diffs.back().End = end;
    } else {
      r.Diffs.push_back({start, end});
      open = true;
    }
  }
  // Measured against the sealed chunks only: a file that keeps all 4 and adds a fifth gets 100,
  // though Identical is false. With no sealed chunks it stays 0.
  if (r.SealedChunks > 0) r.Percent = static_cast<double>(r.SameChunks) / static_cast<double>(r.SealedChunks) * 100;
  r.Longer = sealedSize < r.SizeFile;
  r.Shorter = r.SizeFile < sealedSize;
  // ChunkRootOK plays no part here; whether the sealed list itself fits its root is a separate
  // answer.
  r.Identical = r.Diffs.empty() && sealedSize == r.SizeFile;
  return r;
}

}  // namespace verimo::core
