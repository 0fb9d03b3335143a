// The seal record and its fixed text forms.
//
// A seal (`Submit`) names a fingerprint and a few descriptive fields. The
// device signs its message text; the seal server hashes its leaf text into a
// Merkle batch. Both texts are fixed byte for byte because the server, the
// bundle checks and every client must produce the same bytes. The helpers
// that fill the descriptive fields (MIME type, category) and the JSON string
// quoting of package manifests live here too. None of these operations fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace verimo::core {

// Seal kinds.
inline constexpr int kKindFile = 2;
inline constexpr int kKindPackage = 5;

// Protocol tag of this program's seals.
inline constexpr std::string_view kProto = "vrm1";
// MIME type of every package seal.
inline constexpr std::string_view kPackageMime = "application/vnd.verimo.package+json";
// What unknown or malformed types fall back to.
inline constexpr std::string_view kOctetStream = "application/octet-stream";
// Longest label a seal carries, in characters.
inline constexpr size_t kMaxLabel = 120;

struct Submit {
  std::string Hash;        // file: whole-file SHA-256; package: manifest hash
  int Kind = 0;            // kKindFile or kKindPackage
  int64_t CapturedAt = 0;  // Unix ms
  std::string Vfp;         // visual fingerprint of an image, or empty
  int64_t Size = 0;        // bytes; for a package the sum of its members
  std::string Mime;        // normalised MIME type
  std::string ChunkRoot;   // file: chunk root; package: manifest hash
  std::string Prev;        // superseded version's hash, or empty
  std::string Label;       // free user label, or empty

  // "vrm1|hash|kind|capturedAt|vfp|size|mime|chunkRoot|prev|sha256(label)"
  // with the last field empty when there is no label. Fields are inserted
  // verbatim. These are the exact bytes the device signs.
  std::string Message() const;
  // SHA256Hex("vrm1|hash|deviceID|kind|capturedAt|size|chunkRoot|prev").
  std::string Leaf(std::string_view deviceID) const;

  // The members alone (for records that embed a seal): hash, kind,
  // capturedAt, vfp*, size, mime*, chunkRoot, prev*, label* (* left out when
  // empty).
  void WriteJsonFields(base::JsonWriter& w) const;
  // The members as one object.
  void WriteJson(base::JsonWriter& w) const;
};

// Decodes the members of a seal from an object (other members are ignored;
// missing or null members stay empty or zero). A member of the wrong type is
// an error.
base::Result<Submit> SubmitFromJson(const nlohmann::json& j);

// The alternative forms that bundles of another protocol are checked against.
// "tf1|hash|kind|capturedAt|vfp"
std::string MessageTf1(std::string_view hash, int kind, int64_t capturedAt, std::string_view vfp);
// SHA256Hex("tf1|hash|deviceID|kind|capturedAt")
std::string LeafTf1(std::string_view hash, std::string_view deviceID, int kind, int64_t capturedAt);

// Parameters dropped, trimmed, lower-cased; anything that is not 1 to 100
// bytes of [a-z0-9.+/-] becomes "application/octet-stream".
std::string NormMime(std::string_view mime);

// The extension of a file name or path: from the last "." to the end, dot
// included, when no "/" or "\" follows it; empty when there is none. Case is
// kept.
std::string_view Extension(std::string_view name);

// MIME type from the extension of a name or path (case-insensitive);
// "application/octet-stream" when unknown or missing.
std::string MimeOf(std::string_view name);

// Display category: "package", "image", "video", "audio", "pdf", "code",
// "archive", "document", "spreadsheet", "presentation" or "other".
std::string Category(std::string_view mime, std::string_view name);

// The rules Category applies, as data the page is given so that both show
// the same category: the MIME rules first, in order (one ending in "/"
// matches as a prefix), then the extension, lower case with its dot.
struct CategoryRule {
  std::string_view match;
  std::string_view category;
};
std::span<const CategoryRule> CategoryMimeRules();
std::span<const CategoryRule> CategoryExtensions();

// `s` as a JSON string literal with its quotes, built byte by byte: only
// '"', '\\' and bytes below 32 are escaped; every other byte, valid UTF-8 or
// not, is copied. This exact form keeps manifest texts reproducible.
std::string JSString(std::string_view s);
// Appends JSString(s) to `out`.
void AppendJSString(std::string& out, std::string_view s);

}  // namespace verimo::core
