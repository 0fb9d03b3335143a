// The records exchanged with the seal server.
//
// Each record has a writer (JSON members in their fixed order, for the
// development seal server and for files that keep them) and a reader with the
// rules of JsonReader: unknown members are ignored, missing or null members
// stay empty, wrong types are errors. A bundle keeps its raw bytes exactly as
// the server sent them; that is what proof files store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "core/bundle_check.h"
#include "core/device_key.h"
#include "core/manifest.h"
#include "core/seal_record.h"

namespace verimo::wire {

// ---------------------------------------------------------------------------
// Parts of a bundle

struct Signer {
  std::string Name;        // name
  std::string Domain;      // domain
  bool Verified = false;   // verified
  int64_t VerifiedAt = 0;  // verifiedAt, Unix ms
  // declaredAt (omitted when 0), Unix ms: when the device declared this
  // name and domain, so that a seal made before it can say so.
  int64_t DeclaredAt = 0;

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Signer&) const = default;
};
base::Result<Signer> SignerFromJson(const nlohmann::json& j);

// One piece of evidence for a batch root from an outside authority, as kept
// in the batch's "timestamps" list. Members are written only when they have
// a value, except "height" of an "opentimestamps" entry (0 while pending).
// Readers skip entries of unknown kinds, entries that are not objects and
// entries whose members have the wrong type, and ignore unknown members.
struct Timestamp {
  std::string Kind;   // kind: kKindRFC3161 or kKindOTS
  std::string URL;    // url: the authority's or calendar's address
  int64_t GenTime = 0;  // genTime, Unix ms (rfc3161)
  std::string Token;  // token: standard base64 of the DER TimeStampToken (rfc3161)
  std::string Status; // status: "pending" or "bitcoin" (opentimestamps)
  int64_t Height = 0;   // height: block height, 0 while pending (opentimestamps)
  std::string Ots;    // ots: standard base64 of the serialized timestamp of the
                      // stamped digest, without file header (opentimestamps)
  // path: from the batch root to the stamped digest when several roots were
  // joined; empty when the batch root itself was stamped.
  std::vector<core::PathStep> Path;

  static constexpr std::string_view kKindRFC3161 = "rfc3161";
  static constexpr std::string_view kKindOTS = "opentimestamps";

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Timestamp& o) const;
};
// Decodes one entry; std::nullopt for an entry a reader skips (see above).
std::optional<Timestamp> TimestampFromJson(const nlohmann::json& j);

struct Batch {
  int64_t ID = 0;           // id
  int64_t LeafCount = 0;    // leafCount
  std::string Network;      // network
  std::string TxHash;       // txHash
  std::string TxURL;        // txUrl
  int64_t SubmittedAt = 0;  // submittedAt, Unix ms
  int64_t AnchoredAt = 0;   // anchoredAt, Unix ms
  int64_t BlockHeight = 0;  // blockHeight
  std::string BlockHash;    // blockHash
  std::string ContractHash; // contractHash
  std::vector<Timestamp> Timestamps;  // timestamps, omitted when empty

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Batch&) const = default;
};
base::Result<Batch> BatchFromJson(const nlohmann::json& j);

// ---------------------------------------------------------------------------
// Bundle: the server's proof for one seal. The checked members come first
// (core::BundleFields), then the rest, all in this order on the wire.

struct Bundle : core::BundleFields {
  std::string KindLabel;              // kindLabel
  std::vector<std::string> Next;      // next: hashes of later versions
  int64_t ReceivedAt = 0;             // receivedAt, Unix ms
  std::string Platform;               // platform
  std::optional<wire::Signer> Signer;  // signer
  std::string Manifest;               // manifest: raw JSON as received; empty when absent
  bool Revoked = false;               // revoked
  std::string Network;                // network
  std::optional<wire::Batch> Batch;    // batch
  std::string VerifyURL;              // verifyUrl
  bool Duplicate = false;             // duplicate

  // The complete JSON of the bundle exactly as received (not a member).
  std::string Raw;

  // Every member in order (Raw is not written; an empty Manifest is null).
  void WriteJson(base::JsonWriter& w) const;
};

// The checked part of a bundle, for core::CheckBundle.
core::BundleFields FieldsOf(const Bundle& b);

// Decodes a bundle object; Raw stays empty.
base::Result<Bundle> BundleFromJson(const nlohmann::json& j);
// Decodes a bundle from its JSON text and keeps that text as Raw. A value
// that is not an object is refused.
base::Result<Bundle> ParseBundle(std::string_view raw);
// A bundle already parsed as `j`, whose text is `raw` (kept as Raw when
// given): what ParseBundle does without parsing again.
base::Result<Bundle> DecodeBundle(const nlohmann::json& j, std::optional<std::string_view> raw);

// ---------------------------------------------------------------------------
// Short records

// Short status of one hash.
struct Lite {
  std::string Hash;                   // hash
  std::optional<std::string> Label;   // label
  int64_t CapturedAt = 0;             // capturedAt
  std::string Status;                 // status
  std::optional<std::string> Mime;    // mime
  std::optional<int64_t> Size;        // size
  std::string DeviceID;               // deviceId
  std::optional<wire::Signer> Signer;  // signer
  std::string KindLabel;              // kindLabel

  void WriteJson(base::JsonWriter& w) const;
};
base::Result<Lite> LiteFromJson(const nlohmann::json& j);

struct Identity {
  std::string DeviceID;    // deviceId
  std::string Name;        // name
  std::string Domain;      // domain
  bool Verified = false;   // verified
  int64_t VerifiedAt = 0;  // verifiedAt
  int64_t Proofs = 0;      // proofs: seals of this device
  std::string WellKnown;   // wellKnown: the line to publish on the domain

  void WriteJson(base::JsonWriter& w) const;
};
base::Result<Identity> IdentityFromJson(const nlohmann::json& j);

// A sealed image that looks alike.
struct Similar {
  std::string Hash;        // hash
  int64_t Distance = 0;    // distance (differing bits of the visual fingerprint)
  std::string KindLabel;   // kindLabel
  int64_t ReceivedAt = 0;  // receivedAt

  void WriteJson(base::JsonWriter& w) const;
};
base::Result<Similar> SimilarFromJson(const nlohmann::json& j);

// ---------------------------------------------------------------------------
// SubmitItem: a signed seal as submitted and as queued. Members: proto, the
// seal's own members inline, manifest (omitted when absent, written as its
// canonical object), signature.

struct SubmitItem : core::Submit {
  std::string Proto{core::kProto};          // proto
  std::optional<core::Manifest> Manifest;   // manifest, packages only
  std::string Signature;                    // signature of Message()

  void WriteJson(base::JsonWriter& w) const;
};
// Errors: wrong member types; a manifest that is not a vrm1 manifest.
base::Result<SubmitItem> SubmitItemFromJson(const nlohmann::json& j);

// ---------------------------------------------------------------------------
// Answers

// One entry of a batch submission's answer, matched to the item at the same
// position. Exactly one of Bundle and Err is set.
struct BatchResult {
  std::string Hash;  // the submitted seal's hash
  std::optional<wire::Bundle> Bundle;
  std::optional<base::Error> Err;
};

// The answer of a verification.
struct VerifyAnswer {
  std::optional<Bundle> Exact;         // the seal with this hash
  std::optional<Bundle> SameChunks;    // a seal with the same chunk root
  std::vector<wire::Similar> Similar;   // sealed images that look alike, nearest first
};

// ---------------------------------------------------------------------------
// Links

// The public verification page of seal `hash` on the server at `server`
// (trailing "/" of the address dropped): "<server>/v/<hash>".
std::string VerifyURL(std::string_view server, std::string_view hash);

// ---------------------------------------------------------------------------
// Signed messages

// The identity claim a device signs to name itself: "vrm1-id|name|domain|ts".
std::string IdentityMessage(std::string_view name, std::string_view domain, int64_t ts);

}  // namespace verimo::wire
