/*
 * Converts the seal-server records to JSON through a JsonWriter and back from parsed JSON. The
 * decoders that return a Result read members one after another into a local record and test the
 * reader's status once at the end, so a caller gets a complete record or an error. Timestamp
 * entries are the tolerant exception: a bad one is dropped and its batch still decodes. Bundle
 * text enters through ParseBundle, which parses it and hands both the tree and the trimmed text to
 * DecodeBundle, where exact bytes are kept beside the decoded members. Two small builders at the
 * end make the verification link and the identity text to sign.
 */
#include "wire/records.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/strings.h"
#include "wire/json_slice.h"

namespace verimo::wire {

using base::JsonReader;
using base::JsonTypeName;
using base::ParseJson;
namespace {

// An empty optional still writes its key, with null as the value. The branch for a present value
// is chosen at compile time, so a new member type must be a string, an integral type or a record
// with its own WriteJson.
template <class T>
void WriteOpt(base::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(*v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(*v);
  } else {
    v->WriteJson(w);
  }
}

// Reads a nested record member through its own decoder.
template <class T, class F>
void Nested(JsonReader& r, std::string_view key, std::optional<T>& out, F decode) {
  const nlohmann::json* v = r.Get(key);
  if (!v) {
    out.reset();
    return;
  }
  // A failed decode leaves `out` unchanged and hands the error to `r`, so the enclosing decoder
  // fails at its own status check.
  auto got = decode(*v);
  if (!got) return r.Fail(got.error());
  out = std::move(*got);
}

}  // namespace

// ---------------------------------------------------------------------------

void Signer::WriteJson(base::JsonWriter& w) const {
  // verifiedAt is written even when 0, while a declaredAt of 0 leaves no key; reading that back
  // gives 0 again.
  w.BeginObject().Field("name", Name).Field("domain", Domain).Field("verified", Verified)
      .Field("verifiedAt", VerifiedAt).OmitEmpty("declaredAt", DeclaredAt).EndObject();
}

base::Result<Signer> SignerFromJson(const nlohmann::json& j) {
  Signer s;
  JsonReader r(j, "Signer");
  r.Str("name", s.Name);
  r.Str("domain", s.Domain);
  r.Bool("verified", s.Verified);
  r.Int("verifiedAt", s.VerifiedAt);
  r.Int("declaredAt", s.DeclaredAt);
  if (!r.status()) return base::Fail(r.status().error());
  return s;
}

void Batch::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("leafCount", LeafCount)
      .Field("network", Network)
      .Field("txHash", TxHash)
      .Field("txUrl", TxURL)
      .Field("submittedAt", SubmittedAt)
      .Field("anchoredAt", AnchoredAt)
      .Field("blockHeight", BlockHeight)
      .Field("blockHash", BlockHash)
      .Field("contractHash", ContractHash);
  if (!Timestamps.empty()) {
    w.Key("timestamps").BeginArray();
    for (const auto& t : Timestamps) t.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

base::Result<Batch> BatchFromJson(const nlohmann::json& j) {
  Batch b;
  JsonReader r(j, "Batch");
  r.Int("id", b.ID);
  r.Int("leafCount", b.LeafCount);
  r.Str("network", b.Network);
  r.Str("txHash", b.TxHash);
  r.Str("txUrl", b.TxURL);
  r.Int("submittedAt", b.SubmittedAt);
  r.Int("anchoredAt", b.AnchoredAt);
  r.Int("blockHeight", b.BlockHeight);
  r.Str("blockHash", b.BlockHash);
  r.Str("contractHash", b.ContractHash);
  // Lenient on purpose: a value that is not an array counts as no list, and a rejected entry does
  // not touch the status of `r`. Of three entries whose second has an unknown kind, the first and
  // third are kept in order. Writing the batch again therefore loses the second; only a bundle's
  // Raw still has it.
  if (const auto* ts = r.Get("timestamps"); ts && ts->is_array()) {
    for (const auto& e : *ts) {
      if (auto t = TimestampFromJson(e)) b.Timestamps.push_back(std::move(*t));
    }
  }
  if (!r.status()) return base::Fail(r.status().error());
  return b;
}

void Timestamp::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.OmitEmpty("kind", Kind).OmitEmpty("url", URL).OmitEmpty("genTime", GenTime);
  w.OmitEmpty("token", Token).OmitEmpty("status", Status);
  if (Kind == kKindOTS) w.Field("height", Height);
  else w.OmitEmpty("height", Height);
  w.OmitEmpty("ots", Ots);
  if (!Path.empty()) {
    w.Key("path").BeginArray();
    for (const auto& s : Path) s.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

// Compares by hand, field by field, so a new member must be added here too; Batch's defaulted
// comparison relies on this operator. The path sizes are compared first, which keeps the index
// into o.Path in range below.
bool Timestamp::operator==(const Timestamp& o) const {
  if (Kind != o.Kind || URL != o.URL || GenTime != o.GenTime || Token != o.Token ||
      Status != o.Status || Height != o.Height || Ots != o.Ots || Path.size() != o.Path.size())
    return false;
  for (size_t i = 0; i < Path.size(); ++i) {
    if (Path[i].S != o.Path[i].S || Path[i].R != o.Path[i].R) return false;
  }
  return true;
}

std::optional<Timestamp> TimestampFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Timestamp t;
  JsonReader r(j, "Timestamp");
  r.Str("kind", t.Kind);
  // The kind is settled before anything else is read; a missing kind matches neither constant and
  // the entry is skipped.
  if (!r.status() || (t.Kind != Timestamp::kKindRFC3161 && t.Kind != Timestamp::kKindOTS))
    return std::nullopt;
  r.Str("url", t.URL);
  r.Int("genTime", t.GenTime);
  r.Str("token", t.Token);
  r.Str("status", t.Status);
  r.Int("height", t.Height);
  r.Str("ots", t.Ots);
  // A path that cannot be decoded discards the whole entry. Keeping the entry with an empty Path
  // would claim that the batch root itself was stamped.
  if (const auto* p = r.Get("path")) {
    auto steps = core::PathStepsFromJson(*p);
    if (!steps) return std::nullopt;
    t.Path = std::move(*steps);
  }
  if (!r.status()) return std::nullopt;
  return t;
}

// ---------------------------------------------------------------------------

void Bundle::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  WriteJsonFields(w);
  w.Field("kindLabel", KindLabel);
  w.StringList("next", Next);
  w.Field("receivedAt", ReceivedAt);
  w.Field("platform", Platform);
  WriteOpt(w, "signer", Signer);
  w.Key("manifest");
  // Manifest already holds JSON text, so it goes out unquoted. An empty string would leave the key
  // without a value, hence the null.
  if (Manifest.empty()) w.Null();
  else w.Raw(Manifest);
  w.Field("revoked", Revoked);
  w.Field("network", Network);
  WriteOpt(w, "batch", Batch);
  w.Field("verifyUrl", VerifyURL);
  w.Field("duplicate", Duplicate);
  w.EndObject();
}

core::BundleFields FieldsOf(const Bundle& b) { return static_cast<const core::BundleFields&>(b); }

// `raw`, when given, must be the text `j` was parsed from. This is not checked, and a mismatch
// would make Manifest and Raw disagree with the decoded members.
base::Result<Bundle> DecodeBundle(const nlohmann::json& j, std::optional<std::string_view> raw) {
  if (!j.is_object())
    return base::Fail(base::Sprintf("json: cannot unmarshal %s into value of type Bundle",
                                    std::string(JsonTypeName(j)).c_str()));
  Bundle b;
  auto fields = core::BundleFieldsFromJson(j);
  if (!fields) return base::Fail(fields.error());
  // Assigns only the base part of `b`; the members declared in Bundle itself are filled by the
  // reads that follow.
  static_cast<core::BundleFields&>(b) = std::move(*fields);
  JsonReader r(j, "Bundle");
  r.Str("kindLabel", b.KindLabel);
  r.StrList("next", b.Next);
  r.Int("receivedAt", b.ReceivedAt);
  r.Str("platform", b.Platform);
  Nested(r, "signer", b.Signer, SignerFromJson);
  if (r.Get("manifest")) {
    std::optional<std::string_view> m;
    // The slice keeps the sender's spacing and member order, which dump() does not: {"b":1, "a":2}
    // stays as it is here but would be dumped as {"a":2,"b":1}. The dump serves when there is no
    // text or no slice is found.
    if (raw) m = MemberBytes(*raw, "manifest");
    b.Manifest = m ? std::string(*m) : r.Get("manifest")->dump();
  }
  r.Bool("revoked", b.Revoked);
  r.Str("network", b.Network);
  Nested(r, "batch", b.Batch, BatchFromJson);
  r.Str("verifyUrl", b.VerifyURL);
  r.Bool("duplicate", b.Duplicate);
  if (!r.status()) return base::Fail(r.status().error());
  // Copied, so the bundle does not depend on the caller's buffer.
  if (raw) b.Raw = std::string(*raw);
  return b;
}

base::Result<Bundle> BundleFromJson(const nlohmann::json& j) { return DecodeBundle(j, std::nullopt); }

base::Result<Bundle> ParseBundle(std::string_view raw) {
  auto j = ParseJson(raw);
  if (!j) return base::Fail(j.error());
  // The raw bytes are the value itself, without surrounding white space.
  size_t a = raw.find_first_not_of(" \t\r\n");
  size_t z = raw.find_last_not_of(" \t\r\n");
  // For two spaces, "{}" and a newline, a is 2 and z is 3, giving a length of 2. Blank text has no
  // such positions, and substr would throw if called with npos.
  std::string_view value = a == std::string_view::npos ? std::string_view{} : raw.substr(a, z - a + 1);
  return DecodeBundle(*j, value);
}

// ---------------------------------------------------------------------------

void Lite::WriteJson(base::JsonWriter& w) const {
  // Label, mime, size and signer appear as null when absent, so a reader can tell an unknown size
  // from a size of 0.
  w.BeginObject().Field("hash", Hash);
  WriteOpt(w, "label", Label);
  w.Field("capturedAt", CapturedAt).Field("status", Status);
  WriteOpt(w, "mime", Mime);
  WriteOpt(w, "size", Size);
  w.Field("deviceId", DeviceID);
  WriteOpt(w, "signer", Signer);
  w.Field("kindLabel", KindLabel).EndObject();
}

base::Result<Lite> LiteFromJson(const nlohmann::json& j) {
  Lite l;
  JsonReader r(j, "Lite");
  r.Str("hash", l.Hash);
  r.OptStr("label", l.Label);
  r.Int("capturedAt", l.CapturedAt);
  r.Str("status", l.Status);
  r.OptStr("mime", l.Mime);
  r.OptInt("size", l.Size);
  r.Str("deviceId", l.DeviceID);
  Nested(r, "signer", l.Signer, SignerFromJson);
  r.Str("kindLabel", l.KindLabel);
  if (!r.status()) return base::Fail(r.status().error());
  return l;
}

void Identity::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("deviceId", DeviceID)
      .Field("name", Name)
      .Field("domain", Domain)
      .Field("verified", Verified)
      .Field("verifiedAt", VerifiedAt)
      .Field("proofs", Proofs)
      .Field("wellKnown", WellKnown)
      .EndObject();
}

base::Result<Identity> IdentityFromJson(const nlohmann::json& j) {
  Identity id;
  JsonReader r(j, "Identity");
  r.Str("deviceId", id.DeviceID);
  r.Str("name", id.Name);
  r.Str("domain", id.Domain);
  r.Bool("verified", id.Verified);
  r.Int("verifiedAt", id.VerifiedAt);
  r.Int("proofs", id.Proofs);
  r.Str("wellKnown", id.WellKnown);
  if (!r.status()) return base::Fail(r.status().error());
  return id;
}

void Similar::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("hash", Hash)
      .Field("distance", Distance)
      .Field("kindLabel", KindLabel)
      .Field("receivedAt", ReceivedAt)
      .EndObject();
}

// A missing distance reads as 0 and cannot be told from a real distance of 0.
base::Result<Similar> SimilarFromJson(const nlohmann::json& j) {
  Similar s;
  JsonReader r(j, "Similar");
  r.Str("hash", s.Hash);
  r.Int("distance", s.Distance);
  r.Str("kindLabel", s.KindLabel);
  r.Int("receivedAt", s.ReceivedAt);
  if (!r.status()) return base::Fail(r.status().error());
  return s;
}

// ---------------------------------------------------------------------------

void SubmitItem::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("proto", Proto);
  WriteJsonFields(w);
  // Unlike WriteOpt, this leaves out the key when there is no manifest.
  if (Manifest) {
    w.Key("manifest");
    Manifest->WriteJson(w);
  }
  w.Field("signature", Signature).EndObject();
}

base::Result<SubmitItem> SubmitItemFromJson(const nlohmann::json& j) {
  if (!j.is_object() && !j.is_null())
    return base::Fail(base::Sprintf("json: cannot unmarshal %s into value of type SubmitItem",
                                    std::string(JsonTypeName(j)).c_str()));
  SubmitItem it;
  // Null is accepted here, unlike in DecodeBundle, and gives a default item whose Proto is
  // core::kProto.
  if (j.is_null()) return it;
  auto seal = core::SubmitFromJson(j);
  if (!seal) return base::Fail(seal.error());
  static_cast<core::Submit&>(it) = std::move(*seal);
  JsonReader r(j, "SubmitItem");
  r.Str("proto", it.Proto);
  // An absent manifest is fine, but one that fails to decode fails the whole item.
  Nested(r, "manifest", it.Manifest, core::ManifestFromJson);
  r.Str("signature", it.Signature);
  if (!r.status()) return base::Fail(r.status().error());
  return it;
}

// ---------------------------------------------------------------------------

std::string VerifyURL(std::string_view server, std::string_view hash) {
  while (server.ends_with('/')) server.remove_suffix(1);
  // The loop above shortens only the local view, and it drops every trailing slash: "host//" with
  // hash "ab" gives "host/v/ab".
  std::string url(server);
  url.append("/v/").append(hash);
  return url;
}

std::string IdentityMessage(std::string_view name, std::string_view domain, int64_t ts) {
  // These exact bytes are what gets signed, so changing the prefix, the separators or the number
  // format would invalidate existing signatures. Name "Lab", domain "a.test" and ts 1700 give
  // "vrm1-id|Lab|a.test|1700".
  std::string m = "vrm1-id|";
  m.append(name).append("|").append(domain).append("|").append(std::to_string(ts));
  return m;
}

}  // namespace verimo::wire
