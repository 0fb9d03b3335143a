// What the search for the sealed original of an edited copy costs: data
// folders of 100,000 and 1,000,000 proofs (half of them files of 2 to 9
// chunks, the rest of one), the look-up of a 4-chunk edited copy against
// the local part of a verification without it (fingerprinting the copy and
// looking up its hash and name), measured in the same run; and what the
// chunk index adds to verimo.db (the same folder with the index emptied and
// the database compacted).
//
//   bench_candidates [count ...]      (default: 100000 1000000)
//
// Folders are made under /tmp and removed at the end; the key protection's
// master key lives beside them, never the user's real one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/candidates.h"
#include "core/fingerprint.h"
#include "platform/files.h"
#include "store/db.h"
#include "store/store.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1048576;

std::string Hex(uint64_t n, int width) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(n));
  return buf;
}

double Best(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

// Distinct chunk hashes for proof i.
std::vector<std::string> ChunksOf(int i) {
  std::vector<std::string> out;
  const int n = i % 2 ? 1 : 2 + (i / 2) % 8;
  for (int k = 0; k < n; ++k) out.push_back(Hex(0x9e3779b97f4a7c15ULL * (i + 1) + k, 16) + Hex(i * 16 + k, 48));
  return out;
}

store::Proof Sample(int i, const std::vector<std::string>& chunks) {
  store::Proof p;
  // A file of one chunk has that chunk's hash as its seal hash.
  p.Hash = chunks.size() == 1 ? chunks[0] : Hex(0x51ed270b27d2b4f1ULL * (i + 1), 16) + Hex(i, 48);
  p.Name = "IMG_" + std::to_string(20240000 + i) + ".jpg";
  p.Path = "/home/user/Pictures/2024/holiday/" + p.Name;
  p.Size = static_cast<int64_t>(chunks.size()) * kMiB - 1000;
  p.Mime = "image/jpeg";
  p.Kind = 2;
  p.CapturedAt = 1'700'000'000'000 + i * 1000LL;
  p.Status = "anchored";
  p.DeviceID = Hex(0xabcdef12345ULL, 32);
  p.Source = "manual";
  p.TxHash = Hex(0x1234567ULL * (i / 500 + 1), 64);
  p.BlockHeight = 4'000'000 + i / 500;
  p.AnchoredAt = p.CapturedAt + 600'000;
  p.Network = "casper-test";
  p.Vfp = Hex(0x5555ULL * i, 64);
  p.Created = p.CapturedAt;
  return p;
}

int64_t DbBytes(const std::string& dir) {
  int64_t n = 0;
  for (const char* f : {"/verimo.db", "/verimo.db-wal"})
    if (fs::exists(dir + f)) n += static_cast<int64_t>(fs::file_size(dir + f));
  return n;
}

void Run(const std::string& root, int n) {
  const std::string dir = root + "/data-" + std::to_string(n);
  // The original: a sealed file of four chunks, with its proof file.
  std::string orig(4 * kMiB - 5000, '\0');
  for (size_t i = 0; i < orig.size(); ++i) orig[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string edited = orig;
  for (int i = 0; i < 20; ++i) edited[kMiB + 300 + i] ^= 0x20;
  const std::string copy_path = root + "/thesis-draft-edited.txt";
  (void)platform::WriteFileAtomic(copy_path, edited, platform::Durability::kRenameOnly);
  const std::string orig_path = root + "/thesis-draft.txt";
  (void)platform::WriteFileAtomic(orig_path, orig, platform::Durability::kRenameOnly);
  auto ofp = core::HashFile(orig_path);

  auto t0 = Clock::now();
  {
    auto s = store::Store::Open(dir);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
      std::exit(1);
    }
    const int batch = 2500;
    for (int from = 0; from < n; from += batch) {
      (void)(*s)->Atomically([&] {
        for (int i = from; i < std::min(n, from + batch); ++i) {
          auto chunks = ChunksOf(i);
          (*s)->PutProof(Sample(i, chunks), chunks);
        }
      });
    }
    store::ProofFile pf;
    pf.File.Name = "thesis-draft.txt";
    pf.File.Hash = ofp->Hash;
    pf.File.Size = ofp->Size;
    pf.File.ChunkRoot = ofp->ChunkRoot;
    pf.File.Chunks = ofp->Chunks;
    (void)(*s)->WriteProofFile(pf);
    store::Proof p = Sample(n, ofp->Chunks);
    p.Hash = ofp->Hash;
    p.Name = "thesis-draft.txt";
    (*s)->PutProof(p, ofp->Chunks);
  }
  const double build_s = std::chrono::duration<double>(Clock::now() - t0).count();

  auto s = std::move(*store::Store::Open(dir));
  // The local part of a verification without the look-up: fingerprint the
  // file, look up its hash and its name.
  core::Fingerprint fp;
  auto verify = [&] {
    fp = *core::HashFile(copy_path);
    (void)s->GetProof(fp.Hash);
    (void)s->FindByName("thesis-draft-edited.txt");
  };
  std::vector<app::Candidate> found;
  auto lookup = [&] { found = app::FindCandidates(*s, fp); };
  verify();
  lookup();
  const double v_ms = Best(7, verify);
  const double l_ms = Best(7, lookup);
  const bool ok = !found.empty() && found[0].Name == "thesis-draft.txt" && found[0].SameChunks == 3 &&
                  found[0].SealedChunks == 4;
  s->Close();
  s.reset();

  const int64_t with = DbBytes(dir);
  {
    store::Db db;
    (void)db.Open(dir + "/verimo.db", false);
    (void)db.Exec("VACUUM");
    (void)db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const int64_t compact = DbBytes(dir);
  {
    store::Db db;
    (void)db.Open(dir + "/verimo.db", false);
    (void)db.Exec("DELETE FROM chunks");
    (void)db.Exec("VACUUM");
    (void)db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const int64_t without = DbBytes(dir);
  std::printf("%9d proofs (built in %.0f s): verification %.2f ms, look-up %.2f ms -> look-up/verification %.2f "
              "(goal <= 3), with/without %.2f; verimo.db %.1f MiB (compacted %.1f MiB), without the index "
              "%.1f MiB -> +%.1f %% (goal <= 30)  %s\n",
              n, build_s, v_ms, l_ms, l_ms / v_ms, (v_ms + l_ms) / v_ms, with / 1048576.0, compact / 1048576.0,
              without / 1048576.0, 100.0 * (compact - without) / without, ok ? "found 3 of 4" : "NOT FOUND");
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string root = "/tmp/verimo-bench-candidates-" + std::to_string(::getpid());
  fs::create_directories(root + "/keys");
  ::setenv("XDG_DATA_HOME", (root + "/keys").c_str(), 1);
  for (int n : sizes) Run(root, n);
  fs::remove_all(root);
  return 0;
}
