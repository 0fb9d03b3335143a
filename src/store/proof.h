// The proof index record and the portable proof file.
//
// Every seal made on this device has a `Proof` in the index (the store's
// database; in data folders of earlier versions and in backups the compact
// list proofs/index.json) and a proof file in the proofs folder named by the
// seal hash plus ".verimo" (format "verimo/1", indented), which carries the
// fingerprint, the package manifest if any and the server's bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "core/manifest.h"
#include "wire/records.h"

namespace verimo::store {

struct Proof {
  std::string Hash;  // seal hash, lower-case hex
  std::string Name;
  std::string Path;  // omitted when empty
  int64_t Size = 0;
  std::string Mime;
  int Kind = 0;  // 2 file, 5 package
  int Files = 0;  // omitted when zero
  int64_t CapturedAt = 0;
  std::string Label;              // omitted when empty
  std::string Prev;               // omitted when empty
  std::vector<std::string> Next;  // omitted when empty
  std::string Status;  // queued, sealed, submitted, anchored, test, failed, revoked
  std::string Error;     // omitted when empty
  std::string ErrorMsg;  // omitted when empty
  std::string DeviceID;  // omitted when empty
  bool Duplicate = false;  // omitted when false
  bool Foreign = false;    // omitted when false
  std::optional<wire::Signer> Signer;  // omitted when absent
  std::string Source;  // "manual", "context", "drop", "watch", ...
  std::string WatchID;    // omitted when empty
  std::string TxHash;     // omitted when empty
  std::string TxURL;      // omitted when empty
  int64_t BlockHeight = 0;  // omitted when zero
  int64_t AnchoredAt = 0;   // omitted when zero
  std::string Network;    // omitted when empty
  std::string VerifyURL;  // omitted when empty
  bool Thumb = false;     // omitted when false
  std::string Vfp;        // omitted when empty
  int64_t Created = 0;
  int64_t Updated = 0;

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Proof&) const = default;
};
void ReadProof(const nlohmann::json& j, Proof& p);

inline constexpr std::string_view kProofFormat = "verimo/1";
inline constexpr std::string_view kProofApp = "Verimo";
// Beyond this many chunk hashes (about 195 GiB) a proof file leaves the list out.
inline constexpr size_t kMaxProofChunks = 200000;

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
  std::string Hash;  // seal hash
  int64_t ChunkSize = 0;
  std::string ChunkRoot;  // for a package the manifest hash
  std::vector<std::string> Chunks;  // omitted when empty; empty for packages
  std::optional<core::Manifest> Manifest;  // packages only; omitted when absent

  void WriteJson(base::JsonWriter& w) const;
};

struct ProofFile {
  std::string Format;
  std::string App;
  std::string VerifyURL;
  FileInfo File;
  // The server's bundle as a JSON text exactly as received, or "" / "null"
  // until it has arrived. Read back, it is the same value in compact form.
  std::string Proof;
  // The signed seal as queued, kept only until the bundle arrives, so that a
  // crash that loses the index and queue entries can queue it again from
  // the file alone. Omitted when absent.
  std::optional<wire::SubmitItem> Seal;

  void WriteJson(base::JsonWriter& w) const;
};

// Copies what a bundle from the server says into the proof record: status
// ("revoked" when revoked), device and whether it is foreign to
// `own_device`, the duplicate mark (only set, and only `from_submit`),
// capture time, signer, later versions, network, link, the label and prev
// when the bundle carries them, and the anchoring batch. Errors are cleared.
void ApplyBundleToProof(Proof& p, const wire::Bundle& b, std::string_view own_device, bool from_submit);

// The record of a proof file the index has lost (a crash between writing
// the file and flushing the index): status from the file's bundle when it
// has one; else "queued" when it holds its signed seal (the caller queues
// that seal again); else "failed" with a reason, so the user can retry.
// `fallback_time` stands in for a capture time the file does not tell.
Proof ProofFromFile(const ProofFile& f, std::string_view own_device, int64_t fallback_time);

// Fills the defaults a proof file is written with: format, app, a null
// proof, the chunk size; drops a chunk list longer than kMaxProofChunks.
void FillProofFileDefaults(ProofFile& f);
// The indented file text (with defaults filled and a trailing line feed).
std::string EncodeProofFile(ProofFile f);
// Decodes and checks a proof file's text. Errors: the decoder's, a manifest
// that is not "vrm1-pkg", or "not an .verimo file" when the format does not
// begin with "verimo/" or the file hash is not exactly 64 hex digits.
base::Result<ProofFile> DecodeProofFile(std::string_view text);
// Reads a proof file from disk; a read error is returned as it is.
base::Result<ProofFile> ReadProofFile(const std::string& path);

}  // namespace verimo::store
