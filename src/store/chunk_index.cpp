/*
 * Finds sealed files that share chunks with a given file, using a table keyed by the first 16 hex
 * digits of each chunk hash. IndexChunks fills the table when a file is sealed in several chunks.
 * SharedChunks queries it, together with the proofs table for single-chunk files, and counts
 * matches per proof row. Both go through ChunkKey, so stored and looked-up keys agree.
 */
#include "store/chunk_index.h"

#include <unordered_map>

#include "base/strings.h"

namespace verimo::store {

// The primary key starts with chunk, so a lookup by chunk is a range scan of the table itself and
// needs no second index.
const char* const kChunkSchema = R"sql(
CREATE TABLE IF NOT EXISTS chunks(
  chunk INTEGER NOT NULL,
  proof INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  PRIMARY KEY(chunk, proof, pos)) WITHOUT ROWID;
)sql";

namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result 0 doubles as "no key", which SharedChunks skips.
int64_t ChunkKey(std::string_view hex) {
  if (hex.size() < 16) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < 16; ++i) {
    int n = Nibble(hex[i]);
    if (n < 0) return 0;
    v = (v << 4) | static_cast<uint64_t>(n);
  }
  // SQLite integers are signed, so a hash starting with sixteen f digits is stored as -1; the bits
  // are unchanged and equality still works.
  return static_cast<int64_t>(v);
}

// Indexing the same proof twice adds nothing, because existing rows are ignored. No transaction is
// opened here: rows inserted before a failing one stay unless the caller rolls back.
base::Status IndexChunks(Db& db, int64_t proof, const std::vector<std::string>& chunks) {
  if (chunks.size() < 2) return {};
  auto ins = db.Prepare("INSERT OR IGNORE INTO chunks(chunk, proof, pos) VALUES(?1, ?2, ?3)");
  for (size_t i = 0; i < chunks.size(); ++i) {
    ins->Reset();
    ins->Bind(1, ChunkKey(chunks[i])).Bind(2, proof).Bind(3, static_cast<int64_t>(i));
    if (auto st = ins->Run(); !st) return st;
  }
  return {};
}

std::map<int64_t, int> SharedChunks(Db& db, const std::vector<std::string>& chunks, size_t per_chunk) {
  std::map<int64_t, int> shared;
  // One statement per chunk: the chunks of sealed files of several chunks,
  // and the sealed files of one chunk (whose seal hash is that chunk's).
  auto q = db.Prepare(
      "SELECT proof, pos FROM (SELECT proof, pos FROM chunks WHERE chunk = ?1 LIMIT ?3) "
      "UNION ALL SELECT id, 0 FROM proofs WHERE hash = ?2 AND kind = 2");
  // A chunk repeated in the file is looked up once.
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>> seen;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const int64_t key = ChunkKey(chunks[i]);
    if (key == 0) continue;
    auto it = seen.find(key);
    if (it == seen.end()) {
      std::vector<std::pair<int64_t, int64_t>> places;
      q->Reset();
      // One row more than the limit is asked for, so that a full result can be told from an
      // overflowing one: with 64, a 65th row empties the list below. The empty list is still
      // remembered, which saves a second query.
      q->Bind(1, key).Bind(2, base::AsciiLower(chunks[i])).Bind(3, static_cast<int64_t>(per_chunk + 1));
      while (q->Step() == SQLITE_ROW) places.emplace_back(q->Int(0), q->Int(1));
      if (places.size() > per_chunk) places.clear();
      it = seen.emplace(key, std::move(places)).first;
    }
    // Only equal positions count: chunks A, B, A against a sealed A, C, A give 2, while a
    // single-chunk seal can match at position 0 alone.
    for (const auto& [proof, pos] : it->second)
      if (pos == static_cast<int64_t>(i)) ++shared[proof];
  }
  return shared;
}

}  // namespace verimo::store
