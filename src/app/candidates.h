// The sealed originals an edited copy may come from.
//
// A file that matches no seal exactly is looked up chunk by chunk in the
// store's chunk index; the sealed files of this device that share most of
// its chunks at the same positions are offered, each with how many chunks
// are unchanged and where the differences lie, so that a person can run the
// full comparison with the right proof file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "core/fingerprint.h"
#include "store/store.h"

namespace verimo::app {

// One sealed file offered as the original. Written as {"hash","name",
// "capturedAt","thumb" (omitted when false),"status","sameChunks",
// "sealedChunks","chunkSize","diffStart","diffEnd","proofFile"}: the differences lie
// between diffStart and diffEnd (bytes of the file; both 0 when only the
// length differs).
struct Candidate {
  std::string Hash;
  std::string Name;
  int64_t CapturedAt = 0;
  bool Thumb = false;
  std::string Status;
  int SameChunks = 0;
  int SealedChunks = 0;
  int64_t ChunkSize = core::kChunkSize;
  int64_t DiffStart = 0;
  int64_t DiffEnd = 0;
  std::string ProofFile;  // proofFile: the path of its proof file

  void WriteJson(base::JsonWriter& w) const;
};

// At most this many candidates are offered.
inline constexpr size_t kMaxCandidates = 3;

// The sealed files of the store that share chunks with `fp` at the same
// positions, the most shared first; `fp` itself (an exact seal) and failed
// seals are left out. Each is compared with its proof file's chunk list, so
// a chance match of the index's short keys never shows.
std::vector<Candidate> FindCandidates(const store::Store& st, const core::Fingerprint& fp,
                                      size_t limit = kMaxCandidates);

}  // namespace verimo::app
