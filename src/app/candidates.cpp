/*
 * Finds earlier seals that share chunks with a given file and writes each match as JSON. The store
 * proposes records, each record's proof file supplies the chunk list, and a comparison of the two
 * files decides whether the match stays.
 */
#include "app/candidates.h"

#include <algorithm>

#include "base/strings.h"
#include "core/bundle_check.h"
#include "core/seal_record.h"

namespace verimo::app {

void Candidate::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("hash", Hash).Field("name", Name).Field("capturedAt", CapturedAt);
  // Written only when true; readers take a missing member as false.
  if (Thumb) w.Field("thumb", true);
  w.Field("status", Status)
      .Field("sameChunks", static_cast<int64_t>(SameChunks))
      .Field("sealedChunks", static_cast<int64_t>(SealedChunks))
      .Field("chunkSize", ChunkSize)
      .Field("diffStart", DiffStart)
      .Field("diffEnd", DiffEnd)
      .Field("proofFile", ProofFile)
      .EndObject();
}

std::vector<Candidate> FindCandidates(const store::Store& st, const core::Fingerprint& fp, size_t limit) {
  std::vector<Candidate> out;
  if (fp.Chunks.empty() || limit == 0) return out;
  // Stored hashes are compared exactly, so an upper-case fingerprint would otherwise list the file
  // as its own candidate.
  const std::string own = base::AsciiLower(fp.Hash);
  // A few more than wanted: the file itself and failed seals drop out.
  for (auto& m : st.SharingChunks(fp.Chunks, limit + 2)) {
    const store::Proof& p = m.Record;
    if (p.Hash == own || p.Status == "failed" || p.Kind == core::kKindPackage) continue;
    auto pf = st.LoadProofFile(p.Hash);
    if (!pf) continue;
    // A file of one chunk may be written without its list.
    std::vector<std::string> chunks = pf->File.Chunks;
    // The file's own hash then stands in as the hash of its single chunk.
    if (chunks.empty() && pf->File.Size <= core::kChunkSize) chunks.push_back(p.Hash);
    auto root = core::MerkleRoot(chunks);
    if (!root) continue;
    core::PartialResult cmp = core::ComparePartial(fp, pf->File.Size, chunks, *root);
    if (cmp.Identical || cmp.SameChunks == 0) continue;
    Candidate c;
    c.Hash = p.Hash;
    c.ProofFile = st.ProofPath(p.Hash);
    c.Name = p.Name.empty() ? pf->File.Name : p.Name;
    c.CapturedAt = p.CapturedAt;
    c.Thumb = p.Thumb;
    c.Status = p.Status;
    c.SameChunks = cmp.SameChunks;
    c.SealedChunks = cmp.SealedChunks;
    if (pf->File.ChunkSize > 0) c.ChunkSize = pf->File.ChunkSize;
    if (!cmp.Diffs.empty()) {
      // One span covers all differences: ranges 4–8 and 20–24 give 4 and 24, equal bytes between
      // included.
      c.DiffStart = cmp.Diffs.front().Start;
      c.DiffEnd = cmp.Diffs.back().End;
    }
    out.push_back(std::move(c));
  }
  // Sorting precedes the cut so the best matches survive: counts 3, 9, 5 with limit 2 leave 9, 5.
  // Ties keep the store's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.SameChunks > b.SameChunks; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace verimo::app
