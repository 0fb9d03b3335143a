#include "app/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/manifest.h"
#include "core/seal_record.h"
#include "imaging/imaging.h"

namespace verimo::app {
namespace {

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::string out;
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

}  // namespace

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
    w.Key("similar").BeginArray();
    for (const auto& s : r.Similar) s.WriteJson(w);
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

base::Result<std::string> VerifyPaths(App& app, const std::vector<std::string>& paths, std::string_view source) {
  if (paths.empty()) return base::Fail("nothing to verify");
  auto inputs = App::expand(paths);
  if (!inputs) return std::unexpected(inputs.error());
  if (inputs->empty()) return base::Fail("no files found");
  auto job = std::make_shared<app::Job>();
  job->Kind = "verify";
  job->Source = source.empty() ? "manual" : std::string(source);
  job->State = "hashing";
  job->FilesTotal = static_cast<int>(inputs->size());
  for (const auto& in : *inputs) job->BytesTotal += in.Size;
  job->Title = app.titleFor(paths, inputs->size());
  app.addJob(job);
  app.Log().Printf("job %s: verify %zu files (%lld bytes), source %s", job->ID.c_str(), inputs->size(),
                   static_cast<long long>(job->BytesTotal), job->Source.c_str());
  App* a = &app;
  app.Go([a, job, inputs = std::move(*inputs)] {
    auto files = a->hashInputs(job, inputs);
    if (!files) {
      a->Log().Printf("job %s: %s", job->ID.c_str(), files.error().text().c_str());
      a->finishJob(job, &files.error());
      return;
    }
    verifyHashed(*a, job, std::move(*files));
  });
  return job->ID;
}

void verifyHashed(App& app, const JobPtr& job, std::vector<Hashed> items) {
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
  app.setJob(job, [](app::Job& j) { j.State = "sending"; });
  auto ctx = api::Context::WithTimeout(kVerifyDeadline);
  auto r = std::make_shared<VerifyResult>(verifyItems(app, ctx, list));
  app.Log().Printf("job %s: verdict %s", job->ID.c_str(), r->Verdict.c_str());
  app.setJob(job, [&](app::Job& j) { j.Result = r; });
  app.finishJob(job);
}

VerifyResult verifyItems(App& app, const api::Context& ctx, const std::vector<VerifyItem>& items) {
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
    return verifyFolder(app, ctx, plain);
  if (plain.size() == 1) return verifyFile(app, ctx, plain[0], pf);
  return verifyProofFile(app, ctx, *pf, candidates[0]->item.Rel);
}

bool setBundle(App& app, VerifyResult& r, const std::optional<api::Bundle>& b, std::string_view expected) {
  if (!b || !base::EqualFoldAscii(b->Hash, expected)) {
    r.Verdict = "mismatch";
    return false;
  }
  r.Proof = b->Raw;
  r.Checks = core::CheckBundle(api::FieldsOf(*b));
  if (b->Revoked) r.Verdict = "revoked";
  else if (b->Status == "anchored") r.Verdict = "anchored";
  else if (b->Status == "test") r.Verdict = "test";
  else r.Verdict = "sealed";
  r.Local = app.Store().GetProof(base::AsciiLower(b->Hash));
  return true;
}

std::optional<store::Proof> findInPackages(App& app, std::string_view hash) {
  const std::string want = base::AsciiLower(hash);
  for (auto& p : app.Store().Packages()) {
    auto pf = app.Store().LoadProofFile(p.Hash);
    if (!pf || !pf->File.Manifest) continue;
    for (const auto& f : pf->File.Manifest->Files)
      if (f.H == want) return std::move(p);
  }
  return std::nullopt;
}

VerifyResult verifyProofFile(App& app, const api::Context& ctx, const store::ProofFile& pf, std::string_view rel) {
  VerifyResult r;
  r.Kind = "proofFile";
  r.ProofFileOnly = true;
  r.Name = pf.File.Name.empty() ? std::string(rel) : pf.File.Name;
  r.Size = pf.File.Size;
  r.ChunkRoot = pf.File.ChunkRoot;
  r.Hash = base::AsciiLower(pf.File.Hash);
  if (!pf.Proof.empty() && pf.Proof != "null") {
    // The embedded bundle must name the file's own hash; otherwise the file
    // was put together from two proofs and no server answer can save it.
    std::string named;
    try {
      auto j = nlohmann::json::parse(pf.Proof);
      if (j.is_object() && j.contains("hash") && j["hash"].is_string()) named = j["hash"].get<std::string>();
    } catch (const std::exception&) {
    }
    if (named.empty() || !base::EqualFoldAscii(named, r.Hash)) {
      r.Verdict = "mismatch";
      return r;
    }
  }
  auto b = app.Client()->Proof(ctx, r.Hash);
  if (!b) {
    FailedQuestion(r, b.error());
    return r;
  }
  if (!*b) {
    r.Verdict = "notRegistered";
    return r;
  }
  setBundle(app, r, *b, r.Hash);
  return r;
}

VerifyResult verifyFile(App& app, const api::Context& ctx, const Hashed& item,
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

  auto client = app.Client();
  auto ans = client->Verify(ctx, r.Hash, r.ChunkRoot, r.Vfp);
  std::string verify_err;
  if (!ans) {
    verify_err = CodeOf(ans.error());
    r.Error = verify_err;
    if (verify_err == "offline") app.SetOnline(false);
  } else {
    app.SetOnline(true);
    if (ans->Exact) {
      setBundle(app, r, ans->Exact, r.Hash);
      return r;
    }
    r.Similar = ans->Similar;
    if (ans->SameChunks) r.SameChunksHint = ans->SameChunks->Hash;
  }

  // Chunk comparison: first the proof file the user gave, then the proof
  // files of this device's seals of the same name.
  std::vector<store::ProofFile> sources;
  if (given) sources.push_back(*given);
  for (const auto& p : app.Store().FindByName(r.Name))
    if (auto pf = app.Store().LoadProofFile(p.Hash)) sources.push_back(std::move(*pf));
  for (size_t i = 0; i < sources.size(); ++i) {
    const store::FileInfo& src = sources[i].File;
    const bool is_given = given && i == 0;
    if (src.Chunks.empty() || src.Manifest || !IsHex64(src.Hash)) continue;
    auto root = core::MerkleRoot(src.Chunks);
    if (!root) continue;
    core::PartialResult cmp = core::ComparePartial(item.FP, src.Size, src.Chunks, *root);
    if (cmp.Identical || cmp.SameChunks == 0) continue;
    std::string src_hash = base::AsciiLower(src.Hash);
    auto b = client->Proof(ctx, src_hash);
    if (!b) {
      r.Partial = std::move(cmp);
      r.PartialName = src.Name;
      r.PartialHash = src_hash;
      FailedQuestion(r, b.error());
      return r;
    }
    if (*b && (*b)->ChunkRoot && base::EqualFoldAscii(*(*b)->ChunkRoot, *root) &&
        base::EqualFoldAscii((*b)->Hash, src_hash)) {
      const api::Bundle& bundle = **b;
      r.Partial = core::ComparePartial(item.FP, bundle.Size.value_or(src.Size), src.Chunks, *bundle.ChunkRoot);
      r.PartialName = src.Name;
      r.PartialHash = bundle.Hash;
      setBundle(app, r, *b, bundle.Hash);
      r.Verdict = "partial";
      return r;
    }
    if (is_given) {
      r.Verdict = *b ? "mismatch" : "notRegistered";
      r.PartialName = src.Name;
      r.PartialHash = src_hash;
      return r;
    }
  }

  if (auto pkg = findInPackages(app, r.Hash)) {
    r.PackageName = pkg->Name;
    r.PackageHash = pkg->Hash;
    auto b = client->Proof(ctx, pkg->Hash);
    if (!b) {
      FailedQuestion(r, b.error());
      return r;
    }
    if (*b && setBundle(app, r, *b, pkg->Hash)) {
      r.Verdict = "package";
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

VerifyResult verifyFolder(App& app, const api::Context& ctx, const std::vector<Hashed>& files) {
  VerifyResult r;
  r.Kind = "folder";
  r.Verdict = "none";
  for (const auto& f : files) r.Size += f.FP.Size;

  std::set<std::string> firsts;
  for (const auto& f : files) firsts.insert(f.Rel.substr(0, f.Rel.find('/')));
  r.Name = firsts.size() == 1 ? *firsts.begin() : app.T("job.files", {"n", std::to_string(files.size())});

  std::vector<core::ManifestFile> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.Rel, f.FP.Hash, f.FP.Size});
  core::Manifest m = core::BuildManifest(std::move(entries));
  r.FolderHash = r.Hash = m.Hash();

  auto client = app.Client();
  std::vector<std::string> hashes;
  hashes.reserve(m.Files.size());
  for (const auto& e : m.Files) hashes.push_back(e.H);
  bool failed = false;
  auto record = [&](const base::Error& e) {
    failed = true;
    FailedQuestion(r, e);
  };
  std::map<std::string, api::Lite> statuses;
  if (auto st = client->VerifyBatch(ctx, hashes)) statuses = std::move(*st);
  else record(st.error());

  bool sealed_whole = false;
  auto b = client->Proof(ctx, r.FolderHash);
  if (!b) {
    // Without this answer the folder may well be sealed as a whole; it must
    // not come out as "none" or "partial".
    if (!failed) record(b.error());
  } else if (*b && setBundle(app, r, *b, r.FolderHash)) {
    sealed_whole = true;
    r.PackageHash = (*b)->Hash;
    r.PackageName = r.Name;
  }

  PackageFinder packages(app);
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
  if (r.FilesSealed == static_cast<int>(r.Files.size()) && !r.Files.empty()) r.Verdict = "sealed";
  else if (r.FilesSealed > 0) r.Verdict = "partial";
  else r.Verdict = "none";
  return r;
}

}  // namespace verimo::app
