// File fingerprints and Merkle trees.
//
// A fingerprint is the SHA-256 of a whole file, the SHA-256 of each 1 MiB
// chunk, and the Merkle root over the chunk digests (the chunk root). The
// chunk list lets a later comparison say which parts of a changed file still
// match; the chunk root binds that list into the signed seal. The same tree
// construction folds a server-supplied Merkle path up to a batch root.
//
// Everything here is pure computation; only the file being hashed is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace verimo::core {

// Chunk size of fingerprints, stored as "chunkSize" in proof files and used
// as the step of byte ranges in partial comparison.
inline constexpr int64_t kChunkSize = 1048576;

// A raw SHA-256 digest.
using Digest = std::array<unsigned char, 32>;

// ---------------------------------------------------------------------------
// Fingerprint

struct Fingerprint {
  std::string Hash;                 // whole-file SHA-256, lower-case hex
  int64_t Size = 0;                 // bytes hashed
  std::vector<std::string> Chunks;  // per-chunk SHA-256, never empty for a Sum result
  std::string ChunkRoot;            // Merkle root over Chunks

  // {"hash","size","chunks" (left out when empty),"chunkRoot"}
  void WriteJson(base::JsonWriter& w) const;
};

// ---------------------------------------------------------------------------
// Streaming hasher

// Running state of one fingerprint. Chunk boundaries depend only on byte
// offsets, never on how the input was split into writes. Memory grows by 32
// bytes per finished chunk. Owned by one caller; not thread-safe.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Feeds bytes; always takes all of them and never fails. Returns `n`.
  size_t Write(const void* data, size_t n);
  size_t Write(std::string_view data) { return Write(data.data(), data.size()); }
  // Bytes written so far.
  int64_t Size() const;
  // The fingerprint of everything written so far. The running state is left
  // as it was, so more writes may follow (callers normally call it once).
  Fingerprint Sum() const;

 private:
  friend class HashPipeline;
  struct State;
  std::unique_ptr<State> s_;
};

Hasher NewHasher();

// Called after each block with the number of bytes in that block (not a
// running total). Runs on the hashing thread; keep it cheap.
using ProgressFn = std::function<void(int64_t)>;
// Asked before each read; true stops hashing with the error "canceled".
using CancelFn = std::function<bool()>;

// A byte source for HashReader. Read returns the number of bytes placed in
// `buf` (at most `n`); 0 means end of input. A short read is not the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
};

// A Reader over a function, for sources that are easiest written as a lambda.
class FuncReader final : public Reader {
 public:
  using Fn = std::function<base::Result<size_t>(void* buf, size_t n)>;
  explicit FuncReader(Fn fn) : fn_(std::move(fn)) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return fn_(buf, n); }

 private:
  Fn fn_;
};

// A Reader over a file descriptor the caller owns. EINTR is retried. Read
// errors read "read <name>: <reason>".
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> Read(void* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// Reads `r` to its end through 1 MiB blocks and returns its fingerprint.
// The whole-file digest and the chunk digests of inputs beyond one block are
// computed on two threads over the same two buffers, so with a free core a
// large file costs about the time of one SHA-256 stream; memory stays at two
// buffers plus 32 bytes per chunk. `progress` and `cancel` run on the
// calling thread. Errors: "canceled" when `cancel` answers true (nothing
// more is read); a read error as the reader returned it.
base::Result<Fingerprint> HashReader(Reader& r, const ProgressFn& progress = nullptr,
                                     const CancelFn& cancel = nullptr);

// Opens `path` read-only and fingerprints it; the file is closed on every
// path. An open error is returned unchanged: its text is the system's
// message prefixed by "open <path>: ".
base::Result<Fingerprint> HashFile(const std::string& path, const ProgressFn& progress = nullptr);

// ---------------------------------------------------------------------------
// Merkle trees

// One step of a Merkle path as the seal server delivers it.
struct PathStep {
  std::string S;   // sibling node, 64 hex characters
  bool R = false;  // true: sibling stands to the right of the running node

  void WriteJson(base::JsonWriter& w) const;  // {"s":…,"r":…}
};
// Decodes {"s": text, "r": bool}; null or missing members stay empty/false.
base::Result<PathStep> PathStepFromJson(const nlohmann::json& j);
base::Result<std::vector<PathStep>> PathStepsFromJson(const nlohmann::json& j);

// Root over raw nodes: pairs are hashed as SHA-256(left‖right), an odd last
// node is paired with itself, no domain separation. `nodes` must not be empty.
Digest MerkleRootRaw(const std::vector<Digest>& nodes);

// Root over hex hashes (either case) as lower-case hex.
// Errors: "merkle: empty", "merkle: bad hash".
base::Result<std::string> MerkleRoot(const std::vector<std::string>& hashes);

// Folds `leaf` along `path` to the root, lower-case hex. An empty path gives
// the leaf itself in lower case. Errors: "bad leaf", "bad sibling".
base::Result<std::string> FoldPath(std::string_view leaf, const std::vector<PathStep>& path);

// The path from leaf `index` to the root of the tree MerkleRoot builds over
// `hashes`, as FoldPath takes it: a last odd node's sibling is itself,
// standing to its right. Errors: those of MerkleRoot, "merkle: bad index".
base::Result<std::vector<PathStep>> MerklePath(const std::vector<std::string>& hashes, size_t index);

// ---------------------------------------------------------------------------
// SHA-256

Digest SHA256(std::string_view data);
// Lower-case hex of the SHA-256 of the bytes of `text`.
std::string SHA256Hex(std::string_view text);

// ---------------------------------------------------------------------------
// Hash text

// Which hex digits a reader takes. Everything this system writes is lower
// case, and the seal server refuses anything else from the wire (kLower).
// Proof files, folder names and links were read in either case before that
// was kept everywhere, so readers of what is already stored take both
// (kEither) and lower-case it where it matters.
enum class HexCase { kLower, kEither };

// Whether `s` is exactly `digits` hex digits of the given case.
bool IsHexText(std::string_view s, size_t digits, HexCase letters);
// Whether `s` names a whole-file SHA-256: 64 hex digits.
inline bool IsHashText(std::string_view s, HexCase letters) { return IsHexText(s, 64, letters); }

}  // namespace verimo::core
