#include "app/verify.h"

#include "base/posix_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app.h"
#include "app/candidates.h"
#include "app/evidence.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "certificate/certificate.h"
#include "core/fingerprint.h"
#include "core/manifest.h"
#include "core/seal_record.h"
#include "i18n/i18n.h"
#include "imaging/imaging.h"

namespace verimo::app {
namespace {

std::string CodeOf(const base::Error& e) { return e.code.empty() ? "local" : e.code; }

// A decisive question that failed: "offline" only when the server could not
// be reached; a server that answered with an error is not offline.
void FailedQuestion(VerifyResult& r, const base::Error& e) {
  r.Error = CodeOf(e);
  r.Verdict = r.Error == "offline" ? "offline" : "error";
}

bool IsImageMime(std::string_view m) { return m == "image/jpeg" || m == "image/png" || m == "image/gif"; }

std::string LastComponent(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Reads a whole file of at most `limit` bytes.
base::Result<std::string> ReadSmallFile(const std::string& path, int64_t limit) {
  auto opened = base::OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::string out;
  // Read once into a buffer of the file's size, not grown by doubling: a
  // proof file near the limit must not cost twice its size.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < limit) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) >= limit) {
      ::close(fd);
      return base::Fail("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

// Finds the packages of this device that list a hash. The manifests are
// loaded once, on first use, so a folder of many files does not read every
// package's proof file once per file.
class PackageFinder {
 public:
  explicit PackageFinder(App& app) : app_(app) {}
  std::optional<store::Proof> Find(std::string_view hash) {
    if (!loaded_) Load();
    auto it = by_hash_.find(base::AsciiLower(hash));
    if (it == by_hash_.end()) return std::nullopt;
    return packages_[it->second];
  }

 private:
  void Load() {
    loaded_ = true;
    for (auto& p : app_.Store().Packages()) {  // newest first: the first listing wins
      auto pf = app_.Store().LoadProofFile(p.Hash);
      if (!pf || !pf->File.Manifest) continue;
      size_t idx = packages_.size();
      packages_.push_back(p);
      for (const auto& f : pf->File.Manifest->Files) by_hash_.emplace(f.H, idx);
    }
  }
  App& app_;
  bool loaded_ = false;
  std::vector<store::Proof> packages_;
  std::map<std::string, size_t, std::less<>> by_hash_;
};

// ---------------------------------------------------------------------------
// A proof file's own bundle: checked here, compared with the server's record

// How far a seal has come; a proof file may lag behind the server, never
// run ahead of it.
int Stage(std::string_view status) {
  if (status == "anchored" || status == "test") return 3;
  if (status == "submitted") return 2;
  if (status == "sealed") return 1;
  return 0;
}

// The batch root is set: leaf, path and root cannot change any more.
bool Batched(const wire::Bundle& b) { return !b.Root.empty(); }
// The anchoring transaction is known: network, block and transaction are fixed.
bool AnchorKnown(const wire::Bundle& b) { return b.Batch && !b.Batch->TxHash.empty(); }

bool SamePath(const std::vector<core::PathStep>& a, const std::vector<core::PathStep>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].S != b[i].S || a[i].R != b[i].R) return false;
  return true;
}

// The members of a proof file's bundle that its own content contradicts:
// the failed checks by name (a batched bundle's leaf and root only), and a
// file part that disagrees with the bundle's seal.
std::vector<std::string> BundleProblems(const wire::Bundle& b, const core::BundleCheck& c) {
  std::vector<std::string> out;
  if (!c.MessageOK) out.push_back("message");
  if (!c.SignatureOK) out.push_back("signature");
  if (!c.DeviceOK) out.push_back("deviceId");
  if (Batched(b) || !b.Leaf.empty()) {
    if (!c.LeafOK) out.push_back("leaf");
    if (Batched(b) && !c.RootOK) out.push_back("root");
  }
  if (b.Batch && !b.Batch->Network.empty() && !b.Network.empty() && b.Batch->Network != b.Network)
    out.push_back("network");
  return out;
}

std::vector<std::string> LocalProblems(const wire::Bundle& b, const core::BundleCheck& c, const store::FileInfo& f) {
  std::vector<std::string> out = BundleProblems(b, c);
  if (b.Kind == core::kKindFile) {
    if (b.Size && *b.Size != f.Size) out.push_back("size");
    if (b.ChunkRoot && !b.ChunkRoot->empty() && !f.ChunkRoot.empty() && !base::EqualFoldAscii(*b.ChunkRoot, f.ChunkRoot))
      out.push_back("chunkRoot");
  }
  return out;
}

// A path a package may hold: relative, without "." or ".." components,
// empty components, a drive or control characters.
bool SafeMemberPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos) return false;
  if (p.size() >= 2 && p[1] == ':') return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view part = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A package proof file's file list must be the one that was sealed: its
// canonical text hashes to the seal's hash, and it names every member once,
// inside the package.
bool ManifestHolds(const core::Manifest& m, std::string_view hash) {
  if (!base::EqualFoldAscii(m.Hash(), hash)) return false;
  std::set<std::string_view> seen;
  for (const auto& f : m.Files)
    if (!SafeMemberPath(f.P) || !seen.insert(f.P).second || !core::IsHashText(f.H, core::HexCase::kLower)) return false;
  return true;
}

// The members in which a proof file's bundle differs from the server's
// record, among those that cannot change once set: the seal's members and
// signature; once the proof file holds a batch root, the leaf, path and
// root; once it holds the anchoring transaction, network, block and
// transaction. A stage the server has not reached is a difference too.
std::vector<std::string> Differences(const wire::Bundle& mine, const wire::Bundle& srv) {
  std::vector<std::string> out;
  auto diff = [&](bool differs, const char* name) {
    if (differs) out.push_back(name);
  };
  diff(!base::EqualFoldAscii(mine.Hash, srv.Hash), "hash");
  diff(mine.Proto != srv.Proto, "proto");
  diff(mine.Kind != srv.Kind, "kind");
  diff(mine.Size != srv.Size, "size");
  diff(mine.Mime != srv.Mime, "mime");
  diff(mine.ChunkRoot != srv.ChunkRoot, "chunkRoot");
  diff(mine.Vfp.value_or("") != srv.Vfp.value_or(""), "vfp");
  diff(mine.Label.value_or("") != srv.Label.value_or(""), "label");
  diff(mine.Prev.value_or("") != srv.Prev.value_or(""), "prev");
  diff(mine.CapturedAt != srv.CapturedAt, "capturedAt");
  diff(mine.DeviceID != srv.DeviceID, "deviceId");
  diff(mine.PublicKey != srv.PublicKey, "publicKey");
  diff(mine.Signature != srv.Signature, "signature");
  diff(mine.Message && mine.Message != srv.Message, "message");
  if (Batched(mine)) {
    diff(mine.Leaf != srv.Leaf, "leaf");
    diff(!SamePath(mine.Proof, srv.Proof), "proof");
    diff(mine.Root != srv.Root, "root");
  }
  diff(Stage(mine.Status) > Stage(srv.Status) || (Stage(mine.Status) == 3 && mine.Status != srv.Status), "status");
  if (AnchorKnown(mine)) {
    const wire::Batch none;
    const wire::Batch& a = *mine.Batch;
    const wire::Batch& b = srv.Batch ? *srv.Batch : none;
    diff(a.Network != b.Network || mine.Network != srv.Network, "network");
    diff(a.BlockHeight != b.BlockHeight, "blockHeight");
    diff(a.TxHash != b.TxHash, "txHash");
  }
  // A time stamp the proof file holds is one the server holds too: a token
  // never changes once granted; a calendar's entry may have grown since.
  if (mine.Batch && !mine.Batch->Timestamps.empty()) {
    const std::vector<wire::Timestamp> none;
    const auto& theirs = srv.Batch ? srv.Batch->Timestamps : none;
    bool differs = false;
    for (const auto& t : mine.Batch->Timestamps) {
      bool found = false;
      for (const auto& o : theirs)
        found = found || (t.Kind == wire::Timestamp::kKindOTS ? o.Kind == t.Kind && o.URL == t.URL : o == t);
      differs = differs || !found;
    }
    diff(differs, "timestamps");
  }
  // Who signed is not part of the seal and may be confirmed later; a proof
  // file must not name another signer, nor claim a confirmation the server
  // does not give.
  if (mine.Signer) {
    const bool differs = !srv.Signer || mine.Signer->Name != srv.Signer->Name ||
                         mine.Signer->Domain != srv.Signer->Domain || (mine.Signer->Verified && !srv.Signer->Verified);
    diff(differs, "signer");
  }
  return out;
}

// A proof file saved before the server answered holds the signed seal
// instead of a bundle; its members must be the server's.
std::vector<std::string> SealDifferences(const wire::SubmitItem& seal, const wire::Bundle& srv) {
  std::vector<std::string> out;
  auto diff = [&](bool differs, const char* name) {
    if (differs) out.push_back(name);
  };
  diff(!base::EqualFoldAscii(seal.Hash, srv.Hash), "hash");
  diff(seal.Kind != srv.Kind, "kind");
  diff(seal.Size != srv.Size.value_or(0), "size");
  diff(seal.Mime != srv.Mime.value_or(""), "mime");
  diff(seal.ChunkRoot != srv.ChunkRoot.value_or(""), "chunkRoot");
  diff(seal.Vfp != srv.Vfp.value_or(""), "vfp");
  diff(seal.Label != srv.Label.value_or(""), "label");
  diff(seal.Prev != srv.Prev.value_or(""), "prev");
  diff(seal.CapturedAt != srv.CapturedAt, "capturedAt");
  diff(seal.Signature != srv.Signature.value_or(""), "signature");
  return out;
}

// The proof file's own bundle: nullopt when it holds none (null or absent);
// an error when what it holds is not a bundle of its own file hash.
base::Result<std::optional<wire::Bundle>> OwnBundle(const store::ProofFile& pf, std::string_view hash) {
  std::string_view raw = base::TrimSpace(pf.Proof);
  if (raw.empty() || raw == "null") return std::optional<wire::Bundle>();
  auto b = wire::ParseBundle(raw);
  if (!b) return base::Fail("proof");
  // A bundle of another seal: the file was put together from two proofs.
  if (!base::EqualFoldAscii(b->Hash, hash)) return base::Fail("hash");
  return std::optional<wire::Bundle>(std::move(*b));
}

// A value that goes into a space-separated detail field.
std::string Field(std::string_view v) {
  if (v.empty()) return "-";
  std::string out(v);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// What a bundle states beyond its checks: its anchoring, test network,
// signer and capture time; confirmed by `server` or only claimed.
void BundleEvidence(VerifyResult& r, const wire::Bundle& b, bool server) {
  const std::string net = b.Batch && !b.Batch->Network.empty() ? b.Batch->Network : b.Network;
  if (b.Status == "anchored" && AnchorKnown(b))
    r.Evidence.push_back({server, std::to_string(b.Batch->BlockHeight) + " " + Field(net) + " " + Field(b.Batch->TxHash),
                          "anchor", b.Batch->AnchoredAt});
  if (b.Status == "test") r.Evidence.push_back({server, net, "test", 0});
  if (b.Signer && !b.Signer->Name.empty())
    r.Evidence.push_back({server,
                          std::string(b.Signer->Verified ? "1 " : "0 ") + Field(b.Signer->Domain) + " " + b.Signer->Name,
                          "signer", b.Signer->Verified ? b.Signer->VerifiedAt : 0});
  if (b.CapturedAt) {
    r.Evidence.push_back({false, b.DeviceID, "device_clock", b.CapturedAt});
    r.CapturedAt = b.CapturedAt;
  }
}

bool Positive(std::string_view v) { return v == "anchored" || v == "sealed" || v == "test"; }

}  // namespace

void Evidence::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("checked", Checked).Field("detail", Detail).Field("kind", Kind).Field("time", Time).EndObject();
}

bool Decisive(const Evidence& e) {
  return e.Checked && (e.Kind == "server" || e.Kind == "rfc3161" || e.Kind == "bitcoin");
}

std::string EvidenceSentence(std::string_view lang, const Evidence& e) {
  std::vector<std::string> f;  // detail's fields; the last one takes the rest
  auto fields = [&](size_t n) {
    std::string_view d = e.Detail;
    f.clear();
    while (f.size() + 1 < n) {
      size_t sp = d.find(' ');
      if (sp == std::string_view::npos) break;
      f.emplace_back(d.substr(0, sp));
      d.remove_prefix(sp + 1);
    }
    f.emplace_back(d);
    f.resize(n);
  };
  const std::string time = e.Time ? i18n::DateTime(lang, e.Time) : std::string();
  // A block height reads as the language writes numbers, like the headline's.
  auto block = [&](const std::string& n) {
    if (n.empty() || n.size() > 15 || !std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; })) return n;
    return certificate::group(std::stoll(n), lang);
  };
  // A network as people name it.
  auto network = [](const std::string& n) -> std::string {
    if (n == "casper") return "Casper";
    if (n == "casper-test") return "Casper Testnet";
    if (n == "bitcoin") return "Bitcoin";
    return n;
  };
  std::string key = "ev." + e.Kind;
  std::vector<std::string> pairs;
  if (e.Kind == "server") {
    pairs = {"host", e.Detail};
  } else if (e.Kind == "rfc3161") {
    pairs = {"authority", e.Detail, "time", time};
  } else if (e.Kind == "bitcoin") {
    fields(2);
    pairs = {"block", block(f[0]), "source", f[1]};
  } else if (e.Kind == "bitcoin_test") {
    fields(3);
    pairs = {"block", block(f[0]), "chain", f[1], "source", f[2]};
  } else if (e.Kind == "bitcoin_unconfirmed") {
    fields(4);
    if (!f[3].empty()) key += ".chain";
    else if (!f[2].empty()) key += ".source";
    pairs = {"block", block(f[0]), "root", f[1], "source", f[2], "chain", f[3]};
  } else if (e.Kind == "bitcoin_pending") {
    pairs = {"host", e.Detail};
  } else if (e.Kind == "anchor") {
    fields(3);
    pairs = {"block", block(f[0]), "network", network(f[1]), "tx", f[2]};
  } else if (e.Kind == "test") {
    pairs = {"network", e.Detail};
  } else if (e.Kind == "signer") {
    fields(3);
    if (f[0] == "1") key += ".verified";
    pairs = {"domain", f[1] == "-" ? std::string() : f[1], "name", f[2], "time", time};
  } else if (e.Kind == "device_clock") {
    pairs = {"time", time};
  }
  if (!e.Checked) key += ".claim";
  return i18n::T(lang, key, std::span<const std::string>(pairs));
}

void WriteVerifyResult(base::JsonWriter& w, const VerifyResult& r) {
  w.BeginObject()
      .Field("kind", r.Kind)
      .Field("verdict", r.Verdict)
      .Field("name", r.Name)
      .Field("size", r.Size)
      .Field("hash", r.Hash)
      .OmitEmpty("chunkRoot", r.ChunkRoot)
      .OmitEmpty("error", r.Error)
      .OmitEmptyRaw("proof", r.Proof);
  if (r.Checks) r.Checks->WriteJson(w.Key("checks"));
  w.Key("evidence").BeginArray();
  for (const auto& e : r.Evidence) e.WriteJson(w);
  w.EndArray();
  w.OmitEmpty("provenAt", r.ProvenAt).OmitEmpty("capturedAt", r.CapturedAt);
  if (!r.Mismatch.empty()) w.StringList("mismatch", r.Mismatch);
  if (r.Local) r.Local->WriteJson(w.Key("local"));
  if (r.Partial) r.Partial->WriteJson(w.Key("partial"));
  w.OmitEmpty("partialName", r.PartialName)
      .OmitEmpty("partialHash", r.PartialHash)
      .OmitEmpty("packageName", r.PackageName)
      .OmitEmpty("packageHash", r.PackageHash);
  if (!r.Files.empty()) {
    w.Key("files").BeginArray();
    for (const auto& f : r.Files)
      w.BeginObject()
          .Field("path", f.Path)
          .Field("hash", f.Hash)
          .Field("size", f.Size)
          .Field("status", f.Status)
          .OmitEmpty("package", f.Package)
          .EndObject();
    w.EndArray();
  }
  w.OmitEmpty("filesSealed", r.FilesSealed).OmitEmpty("folderHash", r.FolderHash);
  if (r.ProofFileOnly) w.Field("proofFileOnly", true);
  w.OmitEmpty("vfp", r.Vfp).OmitEmpty("sameChunksHint", r.SameChunksHint);
  if (!r.Similar.empty()) {
    // With this device's record of a similar image: its name, whether it
    // has a thumbnail, and when it was captured.
    w.Key("similar").BeginArray();
    for (const auto& s : r.Similar) {
      const auto local = std::find_if(r.SimilarLocal.begin(), r.SimilarLocal.end(),
                                      [&](const store::Proof& p) { return base::EqualFoldAscii(p.Hash, s.Hash); });
      w.BeginObject()
          .Field("hash", s.Hash)
          .Field("distance", s.Distance)
          .Field("kindLabel", s.KindLabel)
          .Field("receivedAt", s.ReceivedAt);
      if (local != r.SimilarLocal.end()) {
        w.Field("name", local->Name).Field("capturedAt", local->CapturedAt);
        if (local->Thumb) w.Field("thumb", true);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.Candidates.empty()) {
    w.Key("candidates").BeginArray();
    for (const auto& c : r.Candidates) c.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

bool IsProofFile(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot != std::string_view::npos && base::EqualFoldAscii(base.substr(dot), ".verimo");
}

// Starts the verification of `paths`; `given`, when set, is a proof file
// whose bytes are at hand and which is verified together with them.
base::Result<std::string> Verifier::start(const std::vector<std::string>& paths, std::string_view source,
                                          std::optional<Hashed> given) {
  if (paths.empty()) return base::Fail("nothing to verify");
  auto inputs = Sealer::Expand(paths);
  if (!inputs) return std::unexpected(inputs.error());
  if (inputs->empty()) return base::Fail("no files found");
  auto job = std::make_shared<app::Job>();
  job->Kind = "verify";
  job->Source = source.empty() ? "manual" : std::string(source);
  job->State = "hashing";
  job->FilesTotal = static_cast<int>(inputs->size());
  for (const auto& in : *inputs) job->BytesTotal += in.Size;
  job->Title = a_.Sealer().TitleFor(paths, inputs->size());
  a_.Jobs().Add(job);
  a_.Log().Printf("job %s: verify %zu files (%lld bytes), source %s", job->ID.c_str(), inputs->size(),
                  static_cast<long long>(job->BytesTotal), job->Source.c_str());
  a_.Go([this, job, inputs = std::move(*inputs), given = std::move(given)]() mutable {
    auto files = a_.Sealer().HashInputs(job, inputs);
    if (!files) {
      a_.Log().Printf("job %s: %s", job->ID.c_str(), files.error().text().c_str());
      a_.Jobs().Finish(job, &files.error());
      return;
    }
    if (given) files->push_back(std::move(*given));
    VerifyHashed(job, std::move(*files));
  });
  return job->ID;
}

base::Result<std::string> Verifier::VerifyPaths(const std::vector<std::string>& paths, std::string_view source) {
  return start(paths, source, std::nullopt);
}

base::Result<std::string> Verifier::VerifyWithProofOf(const std::vector<std::string>& paths,
                                                      std::string_view proof_job, std::string_view source) {
  JobPtr earlier = a_.Jobs().Find(proof_job);
  Hashed given;
  if (earlier) {
    a_.Jobs().Read(earlier, [&](const app::Job& j) {
      if (j.ProofFile) given.raw = *j.ProofFile;
      given.Rel = j.ProofFileName;
    });
  }
  if (given.raw.empty()) return base::Fail("unknown job");
  given.FP.Size = static_cast<int64_t>(given.raw.size());
  return start(paths, source, std::move(given));
}

base::Result<Hashed> Verifier::SealedProofItem(std::string_view hash) const {
  const std::string h = base::AsciiLower(hash);
  auto rec = core::IsHashText(h, core::HexCase::kLower) ? a_.Store().GetProof(h) : std::nullopt;
  if (!rec) return base::Fail("unknown proof");
  Hashed given;
  auto raw = ReadSmallFile(a_.Store().ProofPath(h), kMaxProofFileBytes);
  if (!raw) return base::Fail(raw.error());
  given.raw = std::move(*raw);
  given.Rel = (rec->Name.empty() ? h : rec->Name) + ".verimo";
  given.FP.Size = static_cast<int64_t>(given.raw.size());
  return given;
}

base::Result<std::string> Verifier::VerifyWithSealed(const std::vector<std::string>& paths, std::string_view hash,
                                                     std::string_view source) {
  auto given = SealedProofItem(hash);
  if (!given) return base::Fail(given.error());
  return start(paths, source, std::move(*given));
}

void Verifier::VerifyHashed(const JobPtr& job, std::vector<Hashed> items) {
  std::vector<VerifyItem> list;
  list.reserve(items.size());
  for (auto& h : items) {
    VerifyItem v;
    if (base::HasSuffix(base::AsciiLower(h.Rel), ".verimo") && h.FP.Size < kMaxProofFileBytes) {
      if (h.Path.empty()) {
        v.proofFile = true;  // an upload: its bytes came along
      } else if (auto raw = ReadSmallFile(h.Path, kMaxProofFileBytes)) {
        h.raw = std::move(*raw);
        v.proofFile = true;
      }
    }
    v.item = std::move(h);
    list.push_back(std::move(v));
  }
  a_.Jobs().Update(job, [](app::Job& j) { j.State = "sending"; });
  // Server questions end when the job is canceled or the program quits.
  auto ctx = api::Context::WithTimeout(kVerifyDeadline, nullptr, job->Stop.get_token());
  auto r = std::make_shared<VerifyResult>(VerifyItems(ctx, list));
  if (job->Stop.stop_requested()) {
    const base::Error canceled = base::Err("canceled");
    a_.Log().Printf("job %s: canceled", job->ID.c_str());
    a_.Jobs().Finish(job, &canceled);
    return;
  }
  a_.Log().Printf("job %s: verdict %s", job->ID.c_str(), r->Verdict.c_str());
  // The page offers to compare a file with the proof file of such a result;
  // a file that is no proof file ("error") is not worth its memory.
  std::shared_ptr<const std::string> kept;
  std::string kept_name;
  if (r->Kind == "proofFile" && r->Verdict != "error") {
    for (auto& v : list)
      if (v.proofFile && !v.item.raw.empty()) {
        kept = std::make_shared<const std::string>(std::move(v.item.raw));
        kept_name = v.item.Rel;
        break;
      }
  }
  a_.Jobs().Update(job, [&](app::Job& j) {
    j.Result = r;
    if (kept) {
      j.ProofFile = std::move(kept);
      j.ProofFileName = std::move(kept_name);
    }
  });
  a_.Jobs().Finish(job);
}

VerifyResult Verifier::VerifyItems(const api::Context& ctx, const std::vector<VerifyItem>& items) {
  VerifyResult r = verifyItems(ctx, items);
  // A server that could not be asked is named, so the claims listed are
  // seen as what they are.
  if (r.Verdict == "offline" &&
      std::none_of(r.Evidence.begin(), r.Evidence.end(), [](const Evidence& e) { return e.Kind == "server"; }))
    r.Evidence.insert(r.Evidence.begin(), {false, base::HostOf(a_.Client()->Base()), "server", 0});
  return r;
}

VerifyResult Verifier::verifyItems(const api::Context& ctx, const std::vector<VerifyItem>& items) {
  std::vector<const VerifyItem*> candidates;
  std::vector<Hashed> plain;
  for (const auto& v : items) {
    if (v.proofFile) candidates.push_back(&v);
    else plain.push_back(v.item);
  }
  std::optional<store::ProofFile> pf;
  if (!candidates.empty()) {
    auto d = store::DecodeProofFile(candidates[0]->item.raw);
    if (d) {
      pf = std::move(*d);
    } else if (plain.empty()) {
      VerifyResult r;
      r.Kind = "proofFile";
      r.Verdict = "error";
      r.Name = candidates[0]->item.Rel;
      r.Error = "not an .verimo file";
      return r;
    }
  }
  if (plain.empty() && !pf) {
    VerifyResult r;  // nothing was given; callers refuse this before hashing
    r.Kind = "file";
    r.Verdict = "error";
    r.Error = "nothing to verify";
    return r;
  }
  if (plain.size() >= 2 || (plain.size() == 1 && plain[0].Rel.find('/') != std::string::npos))
    return verifyFolder(ctx, plain);
  if (plain.size() == 1) {
    VerifyResult r = verifyFile(ctx, plain[0], pf);
    // Without a seal of its own or a comparison, the file may be an edited
    // copy of another sealed file of this device.
    if (!pf && !r.Partial && (r.Verdict == "none" || r.Verdict == "offline" || r.Verdict == "error"))
      r.Candidates = FindCandidates(a_.Store(), plain[0].FP);
    if (!r.Similar.empty()) {
      std::vector<std::string> hashes;
      for (const auto& s : r.Similar) hashes.push_back(base::AsciiLower(s.Hash));
      r.SimilarLocal = a_.Store().GetProofs(hashes);
    }
    return r;
  }
  return verifyProofFile(ctx, *pf, candidates[0]->item.Rel);
}

bool Verifier::setBundle(const api::Context& ctx, VerifyResult& r, const std::optional<wire::Bundle>& b,
                         std::string_view expected) {
  if (!b || !base::EqualFoldAscii(b->Hash, expected)) {
    r.Verdict = "mismatch";
    if (b) r.Mismatch = {"hash"};
    return false;
  }
  r.Proof = b->Raw;
  r.Checks = core::CheckBundle(wire::FieldsOf(*b));
  r.Local = a_.Store().GetProof(base::AsciiLower(b->Hash));
  // The server's record is evidence only when it holds up here: a server
  // (or whoever answers in its place) that sends a record its own members
  // contradict has confirmed nothing.
  std::vector<std::string> problems = BundleProblems(*b, *r.Checks);
  std::vector<Evidence> stamps;
  auto forged = CheckTimestamps(ctx, *b, EvidenceSources::From(a_.Store().Settings()), stamps);
  problems.insert(problems.end(), forged.begin(), forged.end());
  r.Evidence.clear();
  if (!problems.empty()) {
    r.Verdict = "mismatch";
    r.Mismatch = std::move(problems);
    return false;
  }
  r.Evidence.push_back({true, base::HostOf(a_.Client()->Base()), "server", b->ReceivedAt});
  r.Evidence.insert(r.Evidence.end(), stamps.begin(), stamps.end());
  BundleEvidence(r, *b, true);
  r.ProvenAt = SortEvidence(r.Evidence);
  if (b->Revoked) r.Verdict = "revoked";
  else if (b->Status == "anchored") r.Verdict = "anchored";
  else if (b->Status == "test") r.Verdict = "test";
  else r.Verdict = "sealed";
  return true;
}

std::optional<store::Proof> Verifier::findInPackages(std::string_view hash) {
  const std::string want = base::AsciiLower(hash);
  for (auto& p : a_.Store().Packages()) {
    auto pf = a_.Store().LoadProofFile(p.Hash);
    if (!pf || !pf->File.Manifest) continue;
    for (const auto& f : pf->File.Manifest->Files)
      if (f.H == want) return std::move(p);
  }
  return std::nullopt;
}

VerifyResult Verifier::verifyProofFile(const api::Context& ctx, const store::ProofFile& pf, std::string_view rel) {
  VerifyResult r;
  r.Kind = "proofFile";
  r.ProofFileOnly = true;
  r.Name = pf.File.Name.empty() ? std::string(rel) : pf.File.Name;
  r.Size = pf.File.Size;
  r.ChunkRoot = pf.File.ChunkRoot;
  r.Hash = base::AsciiLower(pf.File.Hash);
  checkProofFile(ctx, r, pf);
  return r;
}

void Verifier::checkProofFile(const api::Context& ctx, VerifyResult& r, const store::ProofFile& pf) {
  if (pf.File.Manifest && !ManifestHolds(*pf.File.Manifest, r.Hash)) {
    r.Verdict = "mismatch";
    r.Mismatch = {"manifest"};
    return;
  }
  auto own = OwnBundle(pf, r.Hash);
  if (!own) {
    // Nothing a server says can save it.
    r.Verdict = "mismatch";
    r.Mismatch = {own.error().message};
    return;
  }
  std::optional<core::BundleCheck> own_checks;
  std::vector<std::string> problems;
  if (*own) {
    own_checks = core::CheckBundle(wire::FieldsOf(**own));
    problems = LocalProblems(**own, *own_checks, pf.File);
  }

  auto b = a_.Client()->Proof(ctx, r.Hash);
  if (!b) {
    FailedQuestion(r, b.error());
    if (r.Error == "offline") a_.SetOnline(false);
    if (r.Verdict != "offline" || !*own) return;
    // The server cannot be asked, but the proof file carries its own bundle:
    // what can be checked on this computer decides. One that fails a check
    // is forged or damaged whatever the server would say; one that holds up
    // proves its time only through a time stamp or a Bitcoin block checked
    // here, since anyone can make a consistent bundle with a key of their own.
    r.Proof = (*own)->Raw;
    r.Checks = own_checks;
    std::vector<Evidence> stamps;
    auto forged = CheckTimestamps(ctx, **own, EvidenceSources::From(a_.Store().Settings()), stamps);
    problems.insert(problems.end(), forged.begin(), forged.end());
    if (!problems.empty()) {
      r.Verdict = "mismatch";
      r.Mismatch = std::move(problems);
      return;
    }
    r.Evidence.push_back({false, base::HostOf(a_.Client()->Base()), "server", 0});
    r.Evidence.insert(r.Evidence.end(), stamps.begin(), stamps.end());
    BundleEvidence(r, **own, false);
    r.ProvenAt = SortEvidence(r.Evidence);
    bool bitcoin = false, decisive = false;
    for (const auto& e : r.Evidence) {
      decisive = decisive || Decisive(e);
      bitcoin = bitcoin || (Decisive(e) && e.Kind == "bitcoin");
    }
    if (!decisive) return;  // "offline": what it states stays a claim
    if ((*own)->Revoked) r.Verdict = "revoked";
    else if (bitcoin) r.Verdict = "anchored";
    else if ((*own)->Status == "test") r.Verdict = "test";
    else r.Verdict = "sealed";
    return;
  }
  if (!*b) {
    r.Verdict = "notRegistered";
    return;
  }
  std::vector<std::string> differs;
  if (*own) differs = Differences(**own, **b);
  else if (pf.Seal) differs = SealDifferences(*pf.Seal, **b);
  if (!differs.empty()) {
    // The server's record stays visible; the checks are those of the proof
    // file that was given.
    r.Verdict = "mismatch";
    r.Mismatch = std::move(differs);
    r.Proof = (*b)->Raw;
    if (own_checks) r.Checks = own_checks;
    r.Local = a_.Store().GetProof(r.Hash);
    return;
  }
  if (!setBundle(ctx, r, *b, r.Hash)) return;
  // A proof file that holds the whole batch answer is described by its own
  // checks; one saved earlier agrees with the server on what it holds, and
  // the server's newer record is what the checks describe.
  if (*own && Batched(**own)) r.Checks = own_checks;
}

VerifyResult Verifier::verifyFile(const api::Context& ctx, const Hashed& item,
                                  const std::optional<store::ProofFile>& given) {
  VerifyResult r;
  r.Kind = "file";
  r.Name = LastComponent(item.Rel);
  r.Size = item.FP.Size;
  r.Hash = item.FP.Hash;
  r.ChunkRoot = item.FP.ChunkRoot;
  if (IsImageMime(core::MimeOf(r.Name))) {
    if (item.Img) r.Vfp = item.Img->VFP;
    else if (!item.Path.empty())
      if (auto img = imaging::FromFile(item.Path)) r.Vfp = img->VFP;
  }

  // The file is the one its given proof file names: the proof file is
  // checked as it would be alone, against this file's own fingerprint.
  if (given && base::EqualFoldAscii(given->File.Hash, r.Hash)) {
    checkProofFile(ctx, r, *given);
    return r;
  }
  // A member of the package the given proof file seals: the package's
  // proof decides, and only a listed member counts.
  if (given && given->File.Manifest) {
    const std::string want = base::AsciiLower(r.Hash);
    bool listed = false;
    for (const auto& f : given->File.Manifest->Files) listed = listed || f.H == want;
    if (listed) {
      VerifyResult pkg;
      pkg.Hash = base::AsciiLower(given->File.Hash);
      checkProofFile(ctx, pkg, *given);
      r.Verdict = Positive(pkg.Verdict) ? "package" : pkg.Verdict;
      r.Error = std::move(pkg.Error);
      r.Proof = std::move(pkg.Proof);
      r.Checks = pkg.Checks;
      r.Mismatch = std::move(pkg.Mismatch);
      r.Local = std::move(pkg.Local);
      r.Evidence = std::move(pkg.Evidence);
      r.ProvenAt = pkg.ProvenAt;
      r.CapturedAt = pkg.CapturedAt;
      r.PackageName = given->File.Name;
      r.PackageHash = pkg.Hash;
      return r;
    }
  }

  auto client = a_.Client();
  auto ans = client->Verify(ctx, r.Hash, r.ChunkRoot, r.Vfp);
  std::string verify_err;
  if (!ans) {
    verify_err = CodeOf(ans.error());
    r.Error = verify_err;
    if (verify_err == "offline") a_.SetOnline(false);
  } else {
    a_.SetOnline(true);
    if (ans->Exact) {
      setBundle(ctx, r, ans->Exact, r.Hash);
      return r;
    }
    r.Similar = ans->Similar;
    if (ans->SameChunks) r.SameChunksHint = ans->SameChunks->Hash;
  }

  // Chunk comparison: first the proof file the user gave, then the proof
  // files of this device's seals of the same name.
  std::vector<store::ProofFile> sources;
  if (given) sources.push_back(*given);
  for (const auto& p : a_.Store().FindByName(r.Name))
    if (auto pf = a_.Store().LoadProofFile(p.Hash)) sources.push_back(std::move(*pf));
  for (size_t i = 0; i < sources.size(); ++i) {
    const store::FileInfo& src = sources[i].File;
    const bool is_given = given && i == 0;
    if (src.Chunks.empty() || src.Manifest || !core::IsHashText(src.Hash, core::HexCase::kEither)) continue;
    auto root = core::MerkleRoot(src.Chunks);
    if (!root) continue;
    core::PartialResult cmp = core::ComparePartial(item.FP, src.Size, src.Chunks, *root);
    if (cmp.Identical || cmp.SameChunks == 0) continue;
    std::string src_hash = base::AsciiLower(src.Hash);
    // The given proof file's own bundle must hold up, with or without the
    // server: a forged one is a mismatch, not a modified copy.
    std::optional<wire::Bundle> own;
    if (is_given) {
      auto ob = OwnBundle(sources[i], src_hash);
      if (!ob) {
        r.Verdict = "mismatch";
        r.Mismatch = {ob.error().message};
        r.PartialName = src.Name;
        r.PartialHash = src_hash;
        return r;
      }
      own = std::move(*ob);
    }
    auto b = client->Proof(ctx, src_hash);
    if (!b) {
      r.Partial = std::move(cmp);
      r.PartialName = src.Name;
      r.PartialHash = src_hash;
      FailedQuestion(r, b.error());
      if (own && r.Verdict == "offline") {
        auto problems = LocalProblems(*own, core::CheckBundle(wire::FieldsOf(*own)), src);
        if (!problems.empty()) {
          r.Verdict = "mismatch";
          r.Mismatch = std::move(problems);
        }
      }
      return r;
    }
    if (own && *b) {
      if (auto differs = Differences(*own, **b); !differs.empty()) {
        r.Verdict = "mismatch";
        r.Mismatch = std::move(differs);
        r.PartialName = src.Name;
        r.PartialHash = src_hash;
        return r;
      }
    }
    if (*b && (*b)->ChunkRoot && base::EqualFoldAscii(*(*b)->ChunkRoot, *root) &&
        base::EqualFoldAscii((*b)->Hash, src_hash)) {
      const wire::Bundle& bundle = **b;
      r.Partial = core::ComparePartial(item.FP, bundle.Size.value_or(src.Size), src.Chunks, *bundle.ChunkRoot);
      r.PartialName = src.Name;
      r.PartialHash = bundle.Hash;
      if (setBundle(ctx, r, *b, bundle.Hash)) r.Verdict = "partial";
      return r;
    }
    if (is_given) {
      r.Verdict = *b ? "mismatch" : "notRegistered";
      r.PartialName = src.Name;
      r.PartialHash = src_hash;
      return r;
    }
  }

  if (auto pkg = findInPackages(r.Hash)) {
    r.PackageName = pkg->Name;
    r.PackageHash = pkg->Hash;
    auto b = client->Proof(ctx, pkg->Hash);
    if (!b) {
      FailedQuestion(r, b.error());
      return r;
    }
    if (*b) {
      if (setBundle(ctx, r, *b, pkg->Hash)) r.Verdict = "package";
      return r;
    }
    r.PackageName.clear();
    r.PackageHash.clear();
    r.Verdict = "none";
    return r;
  }
  if (verify_err == "offline") r.Verdict = "offline";
  else if (!verify_err.empty()) r.Verdict = "error";
  else r.Verdict = "none";
  return r;
}

VerifyResult Verifier::verifyFolder(const api::Context& ctx, const std::vector<Hashed>& files) {
  VerifyResult r;
  r.Kind = "folder";
  r.Verdict = "none";
  for (const auto& f : files) r.Size += f.FP.Size;

  std::set<std::string> firsts;
  for (const auto& f : files) firsts.insert(f.Rel.substr(0, f.Rel.find('/')));
  r.Name = firsts.size() == 1 ? *firsts.begin() : a_.T("job.files", {"n", std::to_string(files.size())});

  std::vector<core::ManifestFile> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.Rel, f.FP.Hash, f.FP.Size});
  core::Manifest m = core::BuildManifest(std::move(entries));
  r.FolderHash = r.Hash = m.Hash();

  auto client = a_.Client();
  std::vector<std::string> hashes;
  hashes.reserve(m.Files.size());
  for (const auto& e : m.Files) hashes.push_back(e.H);
  bool failed = false;
  auto record = [&](const base::Error& e) {
    failed = true;
    FailedQuestion(r, e);
  };
  // The folder's own seal is asked for while its files are looked up.
  auto whole = std::async(std::launch::async, [&] { return client->Proof(ctx, r.FolderHash); });
  std::map<std::string, wire::Lite> statuses;
  if (auto st = client->VerifyBatch(ctx, hashes)) statuses = std::move(*st);
  else record(st.error());

  bool sealed_whole = false;
  auto b = whole.get();
  if (!b) {
    // Without this answer the folder may well be sealed as a whole; it must
    // not come out as "none" or "partial".
    if (!failed) record(b.error());
  } else if (*b) {
    if (!setBundle(ctx, r, *b, r.FolderHash)) return r;  // a record that does not hold up
    sealed_whole = true;
    r.PackageHash = (*b)->Hash;
    r.PackageName = r.Name;
  }

  PackageFinder packages(a_);
  for (const auto& e : m.Files) {
    FolderFile line{e.P, e.H, e.S, "none", ""};
    if (auto it = statuses.find(e.H); it != statuses.end() && !it->second.Status.empty()) {
      line.Status = it->second.Status;
    } else if (sealed_whole) {
      line.Status = "package";
      line.Package = r.Name;
    } else if (auto pkg = packages.Find(e.H)) {
      line.Status = "package";
      line.Package = pkg->Name;
    }
    if (line.Status != "none") ++r.FilesSealed;
    r.Files.push_back(std::move(line));
  }
  if (sealed_whole || failed) return r;
  // Each line's status is the configured server's answer for that file.
  if (r.FilesSealed > 0) r.Evidence.push_back({true, base::HostOf(client->Base()), "server", 0});
  if (r.FilesSealed == static_cast<int>(r.Files.size()) && !r.Files.empty()) r.Verdict = "sealed";
  else if (r.FilesSealed > 0) r.Verdict = "partial";
  else r.Verdict = "none";
  return r;
}

}  // namespace verimo::app
