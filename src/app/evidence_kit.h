// An evidence kit: the files a person without this program needs to check
// a seal with standard tools (sha256sum, python3, openssl ts, ots):
//
//   <name>.ots      a complete OpenTimestamps proof from the file's SHA-256
//                   through the leaf text and the Merkle path to the batch
//                   root and on to the calendars' attestations
//   <name>.tsr      each RFC 3161 token (DER); further ones <name>-2.tsr, …
//   tsa-chain.pem   the certificates the tokens carry
//   leaf.txt        the exact leaf text (no line end)
//   path.txt        the Merkle path, one step a line, for the fold in CHECK.txt
//   manifest.txt    a package's canonical file list (its SHA-256 is the seal)
//   CHECK.txt       the commands, with this seal's values, in five languages
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/manifest.h"
#include "wire/records.h"

namespace verimo::app {

struct KitFile {
  std::string Name;  // a plain file name, no folders
  std::string Data;
};

// The kit of the seal `b`; `name` is the sealed file's name (only its last
// component is used, made safe for any file system), `manifest` a
// package's file list. Errors: a bundle whose leaf or root this computer
// does not arrive at ("leaf", "root"), or a package without its list.
base::Result<std::vector<KitFile>> BuildEvidenceKit(const wire::Bundle& b, std::string_view name,
                                                    const std::optional<core::Manifest>& manifest);

// The kit as one ZIP archive.
base::Result<std::string> EvidenceKitZip(const std::vector<KitFile>& files);

// Writes the kit into `dir` (created 0700 when missing).
base::Status WriteEvidenceKit(const std::string& dir, const std::vector<KitFile>& files);

}  // namespace verimo::app
