// Independent checks of a proof bundle and chunk-by-chunk comparison.
//
// A bundle from the seal server is not taken on trust: the seal message, the
// leaf, the device ID and the Merkle fold up to the batch root are rebuilt
// from the bundle's own fields and compared with what it claims. Partial
// comparison tells which byte ranges of a file differ from a sealed file.
// Both are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "core/device_key.h"
#include "core/fingerprint.h"

namespace verimo::core {

// The checked part of a bundle, in the bundle's member order. Optional
// members may be absent or null on the wire.
struct BundleFields {
  std::string Hash;                      // hash
  std::string Proto;                     // proto: "vrm1", or another value for the tf1 forms
  int Kind = 0;                          // kind
  std::optional<int64_t> Size;           // size
  std::optional<std::string> Mime;       // mime
  std::optional<std::string> ChunkRoot;  // chunkRoot
  std::optional<std::string> Vfp;        // vfp
  std::optional<std::string> Label;      // label
  std::optional<std::string> Prev;       // prev
  int64_t CapturedAt = 0;                // capturedAt
  std::string DeviceID;                  // deviceId
  std::optional<JWK> PublicKey;          // publicKey
  std::optional<std::string> Signature;  // signature
  std::optional<std::string> Message;    // message
  std::string Leaf;                      // leaf
  std::vector<PathStep> Proof;           // proof
  std::string Root;                      // root
  std::string Status;                    // status

  // The members alone, in order; absent optionals are written as null and
  // an empty proof as [].
  void WriteJsonFields(base::JsonWriter& w) const;
};
// Decodes the checked members from a bundle object; other members are
// ignored, missing ones stay empty. A member of the wrong type is an error.
base::Result<BundleFields> BundleFieldsFromJson(const nlohmann::json& j);

struct BundleCheck {
  bool MessageOK = false;    // messageOk
  bool SignatureOK = false;  // signatureOk
  bool DeviceOK = false;     // deviceOk
  bool LeafOK = false;       // leafOk
  bool RootOK = false;       // rootOk
  bool Anchored = false;     // anchored

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const BundleCheck&) const = default;
};

// Rebuilds message and leaf from the bundle's fields (the vrm1 forms when
// proto is "vrm1", the tf1 forms otherwise) and checks the six claims. Every
// comparison is exact and case-sensitive; a check whose inputs are missing
// stays false.
BundleCheck CheckBundle(const BundleFields& b);

// A half-open byte range [Start, End).
struct Range {
  int64_t Start = 0;
  int64_t End = 0;

  void WriteJson(base::JsonWriter& w) const;  // {"start","end"}
  bool operator==(const Range&) const = default;
};

struct PartialResult {
  bool Identical = false;    // no chunk differs and the sizes are equal
  double Percent = 0;        // share of the sealed chunks unchanged, 0-100
  int SameChunks = 0;        // chunks equal at the same position
  int SealedChunks = 0;      // chunks of the sealed file
  std::vector<Range> Diffs;  // differing ranges, ascending; [] when none
  bool Longer = false;       // the file is larger than the sealed one
  bool Shorter = false;      // the file is smaller than the sealed one
  int64_t SizeSealed = 0;
  int64_t SizeFile = 0;
  bool ChunkRootOK = false;  // the sealed chunk list has the sealed root

  void WriteJson(base::JsonWriter& w) const;
};

// Compares `fp` with a sealed file chunk by chunk at equal positions
// (hex compared ignoring case).
PartialResult ComparePartial(const Fingerprint& fp, int64_t sealedSize,
                             const std::vector<std::string>& sealedChunks,
                             std::string_view sealedRoot);

}  // namespace verimo::core
