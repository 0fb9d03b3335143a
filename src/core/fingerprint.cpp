#include "core/fingerprint.h"

#include "base/posix_io.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "core/sha256.h"

namespace verimo::core {

using base::Fail;
using base::Result;

// ---------------------------------------------------------------------------
// Fingerprint

void Fingerprint::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("hash", Hash).Field("size", Size);
  if (!Chunks.empty()) w.StringList("chunks", Chunks);
  w.Field("chunkRoot", ChunkRoot).EndObject();
}

// ---------------------------------------------------------------------------
// Hasher

struct Hasher::State {
  Sha256 whole;
  Sha256 chunk;
  int64_t inChnk = 0;
  int64_t size = 0;
  std::vector<Digest> chunks;

  void WriteWhole(const unsigned char* p, size_t n) {
    whole.Update(p, n);
    size += static_cast<int64_t>(n);
  }

  void WriteChunks(const unsigned char* p, size_t n) {
    while (n > 0) {
      size_t piece = std::min(n, static_cast<size_t>(kChunkSize - inChnk));
      chunk.Update(p, piece);
      inChnk += static_cast<int64_t>(piece);
      p += piece;
      n -= piece;
      if (inChnk == kChunkSize) {
        chunks.push_back(chunk.Finish());
        inChnk = 0;
      }
    }
  }
};

Hasher::Hasher() : s_(std::make_unique<State>()) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

size_t Hasher::Write(const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  s_->WriteWhole(p, n);
  s_->WriteChunks(p, n);
  return n;
}

int64_t Hasher::Size() const { return s_->size; }

Fingerprint Hasher::Sum() const {
  std::vector<Digest> list = s_->chunks;
  // A partial last chunk, or the empty chunk of an empty input; an exact
  // multiple of the chunk size gets no extra empty chunk.
  if (s_->inChnk > 0 || list.empty()) list.push_back(s_->chunk.Peek());
  Fingerprint fp;
  Digest whole = s_->whole.Peek();
  fp.Hash = base::HexEncode(whole.data(), whole.size());
  fp.Size = s_->size;
  Digest root = MerkleRootRaw(list);
  fp.ChunkRoot = base::HexEncode(root.data(), root.size());
  fp.Chunks.reserve(list.size());
  for (const Digest& d : list) fp.Chunks.push_back(base::HexEncode(d.data(), d.size()));
  return fp;
}

Hasher NewHasher() { return Hasher(); }

// ---------------------------------------------------------------------------
// Readers

Result<size_t> FdReader::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail(name_.empty() ? "read: " + why : "read " + name_ + ": " + why);
  }
}

namespace {

constexpr size_t kBlock = static_cast<size_t>(kChunkSize);

struct Filled {
  size_t n = 0;
  bool eof = false;
};

// Reads until `buf` holds a whole block or the input ends.
Result<Filled> Fill(Reader& r, unsigned char* buf) {
  Filled f;
  while (f.n < kBlock) {
    auto got = r.Read(buf + f.n, kBlock - f.n);
    if (!got) return Fail(std::move(got.error()));
    if (*got == 0) {
      f.eof = true;
      break;
    }
    f.n += std::min(*got, kBlock - f.n);
  }
  return f;
}

}  // namespace

// Reads a stream through two alternating 1 MiB buffers. The calling thread
// reads and feeds the whole-file digest; the digest of each full block (a
// block is exactly one chunk) is a separate task for a helper thread. Full
// chunks are independent of each other, so when the caller needs a buffer
// back whose chunk task the helper has not started yet (the helper may be
// waiting for a CPU on a busy machine), the caller takes the task over
// instead of waiting. A short last block is fed to the Hasher in order by
// the caller, so the Hasher ends in the same state as after plain writes.
class HashPipeline {
 public:
  explicit HashPipeline(Hasher& h) : h_(h), s_(*h.s_) {}
  ~HashPipeline() { Stop(); }

  Result<Fingerprint> Run(Reader& r, const ProgressFn& progress, const CancelFn& cancel) {
    for (uint64_t k = 0;; ++k) {
      if (cancel && cancel()) {
        Stop();
        return Fail("canceled");
      }
      const int slot = static_cast<int>(k & 1);
      Reclaim(slot);
      if (!bufs_[slot]) bufs_[slot] = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
      unsigned char* buf = bufs_[slot].get();
      auto f = Fill(r, buf);
      if (!f) {
        Stop();
        return Fail(std::move(f.error()));
      }
      if (f->n == kBlock) {
        if (!helper_.joinable()) helper_ = std::jthread([this] { Loop(); });
        Post(slot, k);
      } else if (f->n > 0) {
        s_.WriteChunks(buf, f->n);  // the short last block
      }
      if (f->n > 0) {
        s_.WriteWhole(buf, f->n);
        if (progress) progress(static_cast<int64_t>(f->n));
      }
      if (f->eof) {
        Reclaim(0);
        Reclaim(1);
        Stop();
        return h_.Sum();
      }
    }
  }

 private:
  enum class Task : unsigned char { kNone, kPosted, kClaimed };
  struct Slot {
    Task task = Task::kNone;
    uint64_t block = 0;
  };

  void Post(int slot, uint64_t block) {
    std::lock_guard lk(mu_);
    // Full chunks precede any partial one, so block k is chunk k.
    s_.chunks.resize(block + 1);
    slots_[slot] = {Task::kPosted, block};
    cv_.notify_all();
  }

  // Digests one full block and files the result; `lk` is held on entry and
  // on return, released while hashing.
  void Digest1(std::unique_lock<std::mutex>& lk, int slot, Sha256& ctx) {
    const uint64_t block = slots_[slot].block;
    slots_[slot].task = Task::kClaimed;
    lk.unlock();
    ctx.Update(bufs_[slot].get(), kBlock);
    Digest d = ctx.Finish();
    lk.lock();
    s_.chunks[block] = d;
    slots_[slot].task = Task::kNone;
    cv_.notify_all();
  }

  // Makes sure the chunk task of `slot` is finished: does it here when the
  // helper has not started it, waits when the helper is on it.
  void Reclaim(int slot) {
    std::unique_lock lk(mu_);
    for (;;) {
      switch (slots_[slot].task) {
        case Task::kNone: return;
        case Task::kPosted: Digest1(lk, slot, own_); return;
        case Task::kClaimed: cv_.wait(lk); break;
      }
    }
  }

  void Loop() {
    Sha256 ctx;
    std::unique_lock lk(mu_);
    for (;;) {
      int pick = -1;
      cv_.wait(lk, [&] {
        pick = -1;
        for (int i = 0; i < 2; ++i)
          if (slots_[i].task == Task::kPosted && (pick < 0 || slots_[i].block < slots_[pick].block)) pick = i;
        return stop_ || pick >= 0;
      });
      if (stop_) return;
      Digest1(lk, pick, ctx);
    }
  }

  void Stop() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    helper_.join();
  }

  Hasher& h_;
  Hasher::State& s_;
  Sha256 own_;  // for chunk tasks the caller takes over
  std::unique_ptr<unsigned char[]> bufs_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  Slot slots_[2];
  bool stop_ = false;
  std::jthread helper_;
};

Result<Fingerprint> HashReader(Reader& r, const ProgressFn& progress, const CancelFn& cancel) {
  Hasher h;
  HashPipeline p(h);
  return p.Run(r, progress, cancel);
}

Result<Fingerprint> HashFile(const std::string& path, const ProgressFn& progress) {
  auto opened = base::OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
#ifndef _WIN32
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  FdReader reader(fd, path);
  auto fp = HashReader(reader, progress, nullptr);
  ::close(fd);
  return fp;
}

// ---------------------------------------------------------------------------
// Merkle trees

void PathStep::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("s", S).Field("r", R).EndObject();
}

Result<PathStep> PathStepFromJson(const nlohmann::json& j) {
  PathStep st;
  base::JsonReader r(j, "PathStep");
  r.RequireObject();
  r.Str("s", st.S);
  r.Bool("r", st.R);
  if (!r.status()) return Fail(r.status().error());
  return st;
}

Result<std::vector<PathStep>> PathStepsFromJson(const nlohmann::json& j) {
  std::vector<PathStep> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(base::JsonTypeError(j, "proof", "[]PathStep"));
  out.reserve(j.size());
  for (const auto& e : j) {
    auto st = PathStepFromJson(e);
    if (!st) return Fail(st.error());
    out.push_back(std::move(*st));
  }
  return out;
}

namespace {

Digest HashPair(const Digest& a, const Digest& b) {
  unsigned char both[64];
  std::memcpy(both, a.data(), 32);
  std::memcpy(both + 32, b.data(), 32);
  return SHA256(std::string_view(reinterpret_cast<const char*>(both), sizeof both));
}

bool Decode32(std::string_view hex, Digest& out) {
  if (hex.size() != 64) return false;
  std::string raw;
  if (!base::HexDecode(hex, raw) || raw.size() != 32) return false;
  std::memcpy(out.data(), raw.data(), 32);
  return true;
}

}  // namespace

Digest MerkleRootRaw(const std::vector<Digest>& nodes) {
  if (nodes.empty()) return SHA256({});  // callers never pass an empty list
  std::vector<Digest> level = nodes;
  while (level.size() > 1) {
    size_t n = level.size();
    for (size_t j = 0; j < n; j += 2) level[j / 2] = HashPair(level[j], j + 1 < n ? level[j + 1] : level[j]);
    level.resize((n + 1) / 2);
  }
  return level[0];
}

Result<std::string> MerkleRoot(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return Fail("merkle: empty");
  std::vector<Digest> nodes(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i)
    if (!Decode32(hashes[i], nodes[i])) return Fail("merkle: bad hash");
  Digest root = MerkleRootRaw(nodes);
  return base::HexEncode(root.data(), root.size());
}

Result<std::vector<PathStep>> MerklePath(const std::vector<std::string>& hashes, size_t index) {
  if (hashes.empty()) return Fail("merkle: empty");
  if (index >= hashes.size()) return Fail("merkle: bad index");
  std::vector<Digest> level(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i)
    if (!Decode32(hashes[i], level[i])) return Fail("merkle: bad hash");
  std::vector<PathStep> path;
  while (level.size() > 1) {
    const size_t n = level.size();
    const bool right = index % 2 == 0;  // our sibling stands to the right
    const size_t sib = right ? std::min(index + 1, n - 1) : index - 1;
    path.push_back({base::HexEncode(level[sib].data(), 32), right});
    for (size_t j = 0; j < n; j += 2) level[j / 2] = HashPair(level[j], j + 1 < n ? level[j + 1] : level[j]);
    level.resize((n + 1) / 2);
    index /= 2;
  }
  return path;
}

Result<std::string> FoldPath(std::string_view leaf, const std::vector<PathStep>& path) {
  Digest cur;
  if (!Decode32(leaf, cur)) return Fail("bad leaf");
  for (const PathStep& st : path) {
    Digest sib;
    if (!Decode32(st.S, sib)) return Fail("bad sibling");
    cur = st.R ? HashPair(cur, sib) : HashPair(sib, cur);
  }
  return base::HexEncode(cur.data(), cur.size());
}

// ---------------------------------------------------------------------------
// SHA-256

Digest SHA256(std::string_view data) {
  Digest d;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, Sha256Method(), nullptr) != 1 || len != 32)
    std::abort();
  return d;
}

std::string SHA256Hex(std::string_view text) {
  Digest d = SHA256(text);
  return base::HexEncode(d.data(), d.size());
}

bool IsHexText(std::string_view s, size_t digits, HexCase letters) {
  if (s.size() != digits) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                    (letters == HexCase::kEither && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace verimo::core
