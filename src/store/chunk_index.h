// The chunk index: which sealed file holds which chunk, and where.
//
// A table of chunk key -> (proof row, chunk position) for every sealed file
// of more than one chunk, so that an edited copy finds the sealed original
// it shares chunks with by one indexed query per chunk. A file of one chunk
// needs no entry: its seal hash is its only chunk's hash, which the proofs
// table already indexes. The key is the first 64 bits of the chunk's
// SHA-256: a quarter of the hash's size, and a chance collision only ever
// proposes a candidate that the full chunk lists then rule out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace verimo::store {

// The table and its index (IF NOT EXISTS, so it runs on every schema step).
extern const char* const kChunkSchema;

// The key of a chunk hash given in hex (either case); 0 for text that is not
// at least 16 hex digits.
int64_t ChunkKey(std::string_view hex);

// Adds the chunks of the proof in row `proof` (nothing for one chunk).
base::Status IndexChunks(Db& db, int64_t proof, const std::vector<std::string>& chunks);

// For each proof row sharing a chunk with `chunks` at the same position: how
// many it shares. A chunk found in more than `per_chunk` sealed places (a
// run of zeros, a common header) says little and is skipped.
std::map<int64_t, int> SharedChunks(Db& db, const std::vector<std::string>& chunks, size_t per_chunk = 64);

}  // namespace verimo::store
