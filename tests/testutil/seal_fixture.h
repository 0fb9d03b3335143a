// Signed seals for seal-server tests.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "core/device_key.h"
#include "core/fingerprint.h"
#include "core/manifest.h"
#include "core/seal_record.h"
#include "wire/records.h"

namespace verimo::sealserver::testing {

inline int64_t NowMs() { return base::RealClock()->NowMs(); }

// A file seal over `content`, captured now, signed by `key`.
inline wire::SubmitItem FileSeal(const core::Key& key, const std::string& content, const std::string& label = "",
                                const std::string& prev = "", const std::string& vfp = "") {
  wire::SubmitItem it;
  it.Hash = core::SHA256Hex(content);
  it.Kind = core::kKindFile;
  it.CapturedAt = NowMs();
  it.Vfp = vfp;
  it.Size = static_cast<int64_t>(content.size());
  it.Mime = "text/plain";
  it.ChunkRoot = it.Hash;  // one chunk: the chunk root is the file's hash
  it.Prev = prev;
  it.Label = label;
  it.Signature = key.Sign(it.Message()).value();
  return it;
}

// A package seal with its manifest published.
inline wire::SubmitItem PackageSeal(const core::Key& key, const std::string& name) {
  core::Manifest m = core::BuildManifest({{name + "/a.txt", core::SHA256Hex("a"), 1},
                                          {name + "/b.txt", core::SHA256Hex("bb"), 2}});
  wire::SubmitItem it;
  it.Hash = m.Hash();
  it.Kind = core::kKindPackage;
  it.CapturedAt = NowMs();
  it.Size = m.TotalSize();
  it.Mime = std::string(core::kPackageMime);
  it.ChunkRoot = it.Hash;
  it.Manifest = m;
  it.Signature = key.Sign(it.Message()).value();
  return it;
}

// Re-signs after a change to the seal's fields.
inline wire::SubmitItem Resign(const core::Key& key, wire::SubmitItem it) {
  it.Signature = key.Sign(it.Message()).value();
  return it;
}

}  // namespace verimo::sealserver::testing
