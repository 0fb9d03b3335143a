// The sealing pipeline: paths become files, files become fingerprints,
// fingerprints become signed seals, local proofs and queued envelopes.
#include "base/posix_io.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "app/sealer.h"

#include "api/client.h"
#include "app/app.h"
#include "base/processors.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "core/manifest.h"
#include "core/seal_record.h"
#include "platform/files.h"

namespace verimo::app {
namespace {

// Longest canonical manifest that is sent along with a package seal.
constexpr size_t kMaxPublishedManifest = 2097152;
// Seals stored per transaction while a job goes on: a few of the sender's
// requests. Smaller batches let the sender start sooner but cost more
// commits, each one with its synced log, its index pages written again and
// the sender's work in between; on two cores this size gave the shortest
// time both until stored and until sent.
constexpr size_t kCommitBatch = 5 * api::Client::kMaxBatch;

int64_t ModMs(const struct stat& st) { return base::ModifiedMs(st); }

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Depth first, each folder's entries in byte order of their names; entries
// that cannot be read, links, devices and the like are skipped.
void Walk(const std::string& dir, const std::string& rel, std::vector<Input>& out) {
  const std::string prefix = dir == "/" ? "" : dir;
  platform::FolderWalk w;
  w.sorted = true;
  w.enter = [](std::string_view) { return true; };
  w.want = [](std::string_view name) { return !core::IsSystemFile(name); };
  w.file = [&](const std::string& sub, const platform::FileInfo& f) {
    out.push_back({rel + "/" + sub, prefix + "/" + sub, f.size, f.mod_ns / 1000000});
  };
  (void)platform::WalkFolder(dir, w);
}

// The first `n` characters (code points) of a UTF-8 text.
std::string CutChars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

bool IsImageMime(std::string_view m) { return m == "image/jpeg" || m == "image/png" || m == "image/gif"; }

int Capacity(int processors) {
  if (processors <= 0) processors = static_cast<int>(base::Processors());
  return std::min(4, std::max(2, processors));
}

}  // namespace

Sealer::Sealer(App& app, int processors, std::chrono::milliseconds await_step)
    : a_(app), await_step_(await_step), hash_capacity_(Capacity(processors)), hash_sem_(hash_capacity_) {}

std::string FolderName(std::string_view cleaned_path) {
  std::string name = base::BaseName(cleaned_path);
  if (name == "." || name == "\\" || name.empty() || name == "/" || base::HasSuffix(name, ":\\")) return "Folder";
  return name;
}

base::Result<std::vector<Input>> Sealer::Expand(const std::vector<std::string>& paths) {
  std::vector<Input> out;
  for (const auto& given : paths) {
    std::string p = base::CleanPath(given);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Fail("stat " + p + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) {
      // Reading a named pipe waits for a writer, a device never ends: only
      // regular files and folders are taken.
      if (!S_ISREG(st.st_mode)) return base::Fail(p + ": not a regular file (" + base::SpecialKind(st.st_mode) + ")");
      out.push_back({base::BaseName(p), p, static_cast<int64_t>(st.st_size), ModMs(st)});
      continue;
    }
    Walk(p, FolderName(p), out);
  }
  return out;
}

namespace {

// What tells one version of a file from the next without reading it.
struct Look {
  uint64_t dev = 0;
  uint64_t ino = 0;
  off_t size = 0;
  struct timespec mtim {}, ctim {};

  bool operator==(const Look& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

Look LookOf(const struct stat& st) {
  return {base::DeviceOf(st), base::InodeOf(st), st.st_size, base::ModifiedTime(st), base::ChangedTime(st)};
}

}  // namespace

base::Result<core::Fingerprint> Sealer::hashOnce(const JobPtr& job, const Input& in, bool& settled) {
  settled = false;
  // A file replaced by a named pipe or a device since the paths were
  // expanded must not block or endless-read the job.
  auto opened = base::OpenRegular(in.Path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail("stat " + in.Path + ": " + ErrnoText(e));
  }
  core::FdReader r(fd);
  int64_t counted = 0;
  auto fp = core::HashReader(
      r,
      [&](int64_t n) {
        counted += n;
        job->BytesDone.fetch_add(n);
        a_.NoteWork();
      },
      [&] { return a_.Quitting() || job->Stop.stop_requested(); });
  if (fp && read_hook_) read_hook_(in.Path);
  // The same inode with the same size and times, through the descriptor and
  // under the name: nobody wrote to the file, or put another in its place,
  // while it was read.
  struct stat after_fd {}, after_name {};
  settled = fp && ::fstat(fd, &after_fd) == 0 && ::stat(in.Path.c_str(), &after_name) == 0 &&
            LookOf(before) == LookOf(after_fd) && LookOf(before) == LookOf(after_name);
  ::close(fd);
  if (fp && !settled) job->BytesDone.fetch_sub(counted);
  return fp;
}

base::Result<core::Fingerprint> Sealer::hashSettled(const JobPtr& job, const Input& in) {
  // A file that changed while it was read is read once more (a save that
  // had just finished); one that changes again is still being written, and
  // its fingerprint would match neither version.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool settled = false;
    auto fp = hashOnce(job, in, settled);
    if (!fp || settled) return fp;
  }
  return std::unexpected(base::CodedErr("changed", a_.T("err.changed")));
}

base::Result<std::vector<Hashed>> Sealer::HashInputs(const JobPtr& job, const std::vector<Input>& inputs) {
  std::vector<Hashed> out(inputs.size());
  std::mutex err_mu;
  std::optional<base::Error> first;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= inputs.size()) return;
      const Input& in = inputs[i];
      base::Result<core::Fingerprint> fp = base::Fail("canceled");
      {
        HashSlot slot(*this);
        fp = hashSettled(job, in);
      }
      if (!fp) {
        std::lock_guard lk(err_mu);
        if (!first) first = base::Wrap(in.Rel + ": ", fp.error());
        continue;
      }
      Hashed& h = out[i];
      h.Rel = in.Rel;
      h.Path = in.Path;
      h.FP = std::move(*fp);
      h.Mime = core::MimeOf(in.Rel);
      h.Mod = in.Mod;
      job->FilesDone.fetch_add(1);
    }
  };
  // A bounded pool instead of a thread per file: the semaphore decides how
  // many read at once anyway, and a folder of 100,000 files must not start
  // 100,000 threads.
  size_t n = std::min<size_t>(inputs.size(), static_cast<size_t>(hash_capacity_));
  {
    std::vector<std::jthread> pool;
    for (size_t k = 1; k < n; ++k) pool.emplace_back(worker);
    worker();
  }
  if (first) return std::unexpected(*first);
  return out;
}

std::string Sealer::TitleFor(const std::vector<std::string>& paths, size_t count) const {
  if (paths.size() == 1) return base::BaseName(base::CleanPath(paths[0]));
  return a_.T("job.files", {"n", std::to_string(count)});
}

std::vector<Group> Sealer::GroupHashed(const std::vector<Hashed>& files, std::string_view mode, bool each) {
  std::vector<Group> pkgs;
  std::map<std::string, size_t> by_name;
  std::vector<Hashed> singles;
  for (const auto& f : files) {
    size_t slash = f.Rel.find('/');
    if (slash == std::string::npos || each) {
      Hashed h = f;
      if (each && slash != std::string::npos) h.Rel = f.Rel.substr(f.Rel.rfind('/') + 1);
      singles.push_back(std::move(h));
      continue;
    }
    std::string name = f.Rel.substr(0, slash);
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      Group g;
      g.pkg = true;
      g.name = name;
      std::string suffix = f.Rel.substr(slash);  // "/" and the path inside the folder
      if (!f.Path.empty() && base::HasSuffix(f.Path, suffix)) g.path = f.Path.substr(0, f.Path.size() - suffix.size());
      by_name[name] = pkgs.size();
      pkgs.push_back(std::move(g));
      it = by_name.find(name);
    }
    pkgs[it->second].files.push_back(f);
  }
  std::vector<Group> out = std::move(pkgs);
  if (mode == "package" && singles.size() > 1) {
    Group g;
    g.pkg = true;
    g.name = singles[0].Rel + " +" + std::to_string(singles.size() - 1);
    g.files = std::move(singles);
    out.push_back(std::move(g));
  } else {
    for (auto& s : singles) {
      Group g;
      g.name = s.Rel;
      g.path = s.Path;
      g.files.push_back(std::move(s));
      out.push_back(std::move(g));
    }
  }
  return out;
}

base::Result<std::string> Sealer::SealPaths(const std::vector<std::string>& paths, SealOptions opts) {
  if (paths.empty()) return base::Fail("nothing to seal");
  auto inputs = Expand(paths);
  if (!inputs) return std::unexpected(inputs.error());
  if (inputs->empty()) return base::Fail("no files found");
  if (opts.Source.empty()) opts.Source = "manual";
  auto job = std::make_shared<app::Job>();
  job->Kind = "seal";
  job->State = "hashing";
  job->Source = opts.Source;
  job->FilesTotal = static_cast<int>(inputs->size());
  for (const auto& in : *inputs) job->BytesTotal += in.Size;
  job->Title = TitleFor(paths, inputs->size());
  job->opts = opts;
  a_.Jobs().Add(job);
  a_.Log().Printf("job %s: seal %zu files (%lld bytes) from %zu paths, source %s", job->ID.c_str(), inputs->size(),
               static_cast<long long>(job->BytesTotal), paths.size(), opts.Source.c_str());
  a_.Go([self = this, job, inputs = std::move(*inputs)] {
    auto files = self->HashInputs(job, inputs);
    if (!files) {
      self->a_.Log().Printf("job %s: %s", job->ID.c_str(), files.error().text().c_str());
      self->a_.Jobs().Finish(job, &files.error());
      return;
    }
    self->SealHashed(job, std::move(*files));
  });
  return job->ID;
}

std::string Sealer::VerifyURL(std::string_view hash) const {
  return wire::VerifyURL(a_.Store().Settings().Server, hash);
}

void Sealer::SealHashed(const JobPtr& job, std::vector<Hashed> files) {
  a_.Jobs().Update(job, [](app::Job& j) { j.State = "signing"; });
  SealOptions opts;
  a_.Jobs().Read(job, [&](const app::Job& j) { opts = j.opts; });
  const core::Key& key = a_.Store().Key();
  const std::string device = key.DeviceID();
  // The settings once for the job, not a copy of them per seal.
  const store::Settings settings = a_.Store().Settings();
  const bool publish = opts.Publish || settings.PublishManifest;
  std::vector<Group> groups = GroupHashed(files, opts.Mode, opts.Each);
  files.clear();

  // Which group makes the seal of each hash: the first in group order. Later
  // groups of equal content, and groups whose hash already has a live
  // proof, only give the proof their path and name; those changes are made
  // in group order after the workers are done, so the record comes out as
  // if the groups had been sealed one after another.
  std::vector<std::optional<core::Manifest>> manifests(groups.size());
  std::vector<bool> owner(groups.size(), false);
  std::vector<std::string> owned;
  {
    std::set<std::string> seen;
    for (size_t i = 0; i < groups.size(); ++i) {
      std::string h;
      if (groups[i].pkg) {
        std::vector<core::ManifestFile> entries;
        for (const auto& f : groups[i].files) entries.push_back({f.Rel, f.FP.Hash, f.FP.Size});
        manifests[i] = core::BuildManifest(std::move(entries));
        h = manifests[i]->Hash();
      } else {
        h = groups[i].files[0].FP.Hash;
      }
      owner[i] = seen.insert(h).second;
      if (owner[i]) owned.push_back(std::move(h));
    }
  }
  // Which of them have a live proof already, asked once for the job so that
  // the workers never wait for the store.
  std::unordered_set<std::string> live;
  {
    auto statuses = a_.Store().Statuses(owned);
    for (size_t k = 0; k < owned.size(); ++k)
      if (!statuses[k].empty() && statuses[k] != "failed") live.insert(std::move(owned[k]));
  }
  struct Touch {
    std::string path, name;
  };
  std::vector<std::optional<Touch>> touches(groups.size());

  // Groups are independent: each is signed, stored and written on its own,
  // by a few workers, and the results are put back in group order.
  std::vector<std::string> hashes(groups.size());
  std::vector<std::optional<wire::SubmitItem>> prepared(groups.size());
  std::vector<std::optional<store::Proof>> records(groups.size());
  // Each new record's chunk hashes, for the store's chunk index.
  std::vector<std::vector<std::string>> chunk_lists(groups.size());
  // The first signing or writing failure; it ends the job.
  std::optional<base::Error> stop_error;
  std::mutex err_mu;
  std::atomic<bool> stop{false};
  auto prepare = [&](Group& g, size_t idx) {
    int64_t now = a_.Now();
    store::Proof proof;
    proof.Status = "queued";
    proof.Source = opts.Source;
    proof.WatchID = opts.WatchID;
    proof.DeviceID = device;
    proof.Label = opts.Label;
    core::Submit seal;
    store::ProofFile pf;
    std::optional<core::Manifest> manifest;
    if (!owner[idx]) {
      hashes[idx] = g.pkg ? manifests[idx]->Hash() : g.files[0].FP.Hash;
      touches[idx] = Touch{g.pkg ? g.path : g.files[0].Path, g.name};
      return;
    }
    if (g.pkg) {
      manifest = std::move(manifests[idx]);
      std::string mh = manifest->Hash();
      seal.Hash = mh;
      seal.Kind = core::kKindPackage;
      seal.Mime = std::string(core::kPackageMime);
      seal.ChunkRoot = mh;
      seal.CapturedAt = now;
      seal.Size = manifest->TotalSize();
      proof.Name = g.name;
      proof.Path = g.path;
      proof.Files = static_cast<int>(manifest->Files.size());
      proof.Mime = seal.Mime;
      proof.Kind = core::kKindPackage;
      pf.File.Name = g.name;
      pf.File.Size = seal.Size;
      pf.File.Mime = seal.Mime;
      pf.File.Hash = mh;
      pf.File.ChunkRoot = mh;
      pf.File.Manifest = manifest;
    } else {
      Hashed& f = g.files[0];
      seal.Hash = f.FP.Hash;
      seal.Kind = core::kKindFile;
      seal.Mime = core::NormMime(f.Mime);
      seal.ChunkRoot = f.FP.ChunkRoot;
      seal.Size = f.FP.Size;
      seal.CapturedAt = now;
      proof.Name = g.name;
      proof.Path = f.Path;
      proof.Mime = seal.Mime;
      proof.Kind = core::kKindFile;
      pf.File.Name = g.name;
      pf.File.Size = f.FP.Size;
      pf.File.Mime = seal.Mime;
      pf.File.Hash = f.FP.Hash;
      pf.File.ChunkRoot = f.FP.ChunkRoot;
      pf.File.Chunks = f.FP.Chunks;
      if (IsImageMime(seal.Mime)) {
        if (!f.Img && !f.Path.empty()) {
          if (auto r = imaging::FromFile(f.Path)) f.Img = std::move(*r);
        }
        if (f.Img) {
          seal.Vfp = f.Img->VFP;
          proof.Vfp = f.Img->VFP;
          if (!f.Img->ThumbJPEG.empty() &&
              platform::WriteFileAtomic(a_.Store().ThumbPath(seal.Hash), f.Img->ThumbJPEG, platform::Durability::kRenameOnly))
            proof.Thumb = true;
        }
      }
    }
    seal.Label = CutChars(opts.Label, core::kMaxLabel);
    if (!opts.Prev.empty() && opts.Prev != seal.Hash) seal.Prev = opts.Prev;
    proof.Hash = seal.Hash;
    proof.Size = seal.Size;
    proof.CapturedAt = now;
    proof.Prev = seal.Prev;
    hashes[idx] = seal.Hash;

    if (live.count(seal.Hash)) {
      touches[idx] = Touch{proof.Path, proof.Name};
      return;
    }
    auto sig = key.Sign(seal.Message());
    if (!sig) {
      std::lock_guard lk(err_mu);
      if (!stop_error) stop_error = sig.error();
      stop = true;
      return;
    }
    wire::SubmitItem env;
    static_cast<core::Submit&>(env) = seal;
    env.Signature = *sig;
    if (g.pkg && publish && manifest->Canonical().size() <= kMaxPublishedManifest) env.Manifest = manifest;
    pf.VerifyURL = wire::VerifyURL(settings.Server, seal.Hash);
    pf.Seal = env;
    // No seal without its proof file: with a full or read-only data folder
    // the job stops with the write error instead of queueing seals whose
    // proofs could never be kept.
    if (auto st = a_.Store().WriteProofFile(pf); !st) {
      hashes[idx].clear();
      std::lock_guard lk(err_mu);
      if (!stop_error) stop_error = st.error();
      stop = true;
      return;
    }
    records[idx] = std::move(proof);
    chunk_lists[idx] = std::move(pf.File.Chunks);
    prepared[idx] = std::move(env);
  };
  // The workers prepare the groups in order while this thread stores them a
  // batch at a time, each batch one durable transaction: its records, the
  // path and name changes of its repeated contents and its queue entries.
  // A seal leaves for the server only once a power cut can no longer make
  // the program forget it, and the first batch is on its way while the
  // next ones are signed. Seals prepared before a failure are stored and
  // queued too, so no queued proof lacks its queue entry.
  const size_t n = groups.size();
  const size_t batches = (n + kCommitBatch - 1) / kCommitBatch;
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  std::vector<size_t> left(batches);  // groups of each batch not yet prepared; under ready_mu
  for (size_t c = 0; c < batches; ++c) left[c] = std::min(kCommitBatch, n - c * kCommitBatch);
  size_t workers_running = 0;  // under ready_mu
  std::atomic<size_t> next{0};
  // Quitting stops the job after the groups in hand: what they made is
  // stored, and the program ends without sealing the rest first.
  auto worker = [&] {
    for (size_t i; !stop && !a_.Quitting() && (i = next.fetch_add(1)) < n;) {
      prepare(groups[i], i);
      std::lock_guard lk(ready_mu);
      if (--left[i / kCommitBatch] == 0) ready_cv.notify_all();
    }
    std::lock_guard lk(ready_mu);
    --workers_running;
    ready_cv.notify_all();
  };
  size_t queued = 0;
  bool commit_failed = false;
  auto commit = [&](size_t from, size_t to) {
    std::vector<wire::SubmitItem> envelopes;
    for (size_t i = from; i < to; ++i)
      if (prepared[i]) envelopes.push_back(std::move(*prepared[i]));
    // The proof files were written without a flush each; once the records
    // below are committed they must not come back empty after a power cut.
    // One flush of the file system for the whole batch.
    base::Status saved = a_.Store().FlushProofFiles();
    if (saved) saved = a_.Store().Atomically(
        [&] {
          for (size_t i = from; i < to; ++i)
            if (records[i]) a_.Store().PutProof(std::move(*records[i]), chunk_lists[i]);
          for (size_t i = from; i < to; ++i) {
            if (!touches[i]) continue;
            const Touch& t = *touches[i];
            a_.Store().UpdateProof(hashes[i], [&](store::Proof& p) {
              if (!t.path.empty() && (t.path != p.Path || p.Path.empty())) p.Path = t.path;
              if (p.Name.empty()) p.Name = t.name;
            });
          }
          (void)a_.Store().Enqueue(envelopes);
        },
        /*durable=*/true);
    if (!saved) {
      // None of the batch's new records was stored; nothing more is.
      for (size_t i = from; i < to; ++i)
        if (records[i]) hashes[i].clear();
      commit_failed = true;
      std::lock_guard lk(err_mu);
      if (!stop_error) stop_error = saved.error();
      stop = true;
      return false;
    }
    for (size_t i = from; i < to; ++i) std::vector<std::string>().swap(chunk_lists[i]);
    queued += envelopes.size();
    if (!envelopes.empty()) a_.Queue().Wake();
    return true;
  };
  {
    std::vector<std::jthread> pool;
    const size_t want = std::min<size_t>(static_cast<size_t>(hash_capacity_), n);
    workers_running = want;
    for (size_t k = 0; k < want; ++k) pool.emplace_back(worker);
    size_t c = 0;
    for (; c < batches; ++c) {
      {
        std::unique_lock lk(ready_mu);
        ready_cv.wait(lk, [&] { return left[c] == 0 || workers_running == 0; });
        if (left[c] != 0) break;  // the workers stopped before this batch was done
      }
      if (!commit(c * kCommitBatch, std::min(n, (c + 1) * kCommitBatch))) break;
    }
    pool.clear();
    // What the workers prepared before they stopped.
    if (c < batches && !commit_failed) commit(c * kCommitBatch, n);
  }
  // Groups never reached after a failure have no fingerprint.
  std::erase(hashes, std::string());

  if (stop_error) {
    a_.Log().Printf("job %s: %s", job->ID.c_str(), stop_error->text().c_str());
    a_.Jobs().Update(job, [&](app::Job& j) { j.Hashes = hashes; });
    a_.Jobs().Finish(job, &*stop_error);
    return;
  }
  a_.Jobs().Update(job, [&](app::Job& j) {
    j.Hashes = hashes;
    j.State = "sending";
  });
  a_.Log().Printf("job %s: %zu proofs, %zu queued", job->ID.c_str(), hashes.size(), queued);
  a_.Go([this, job] { awaitSent(job); });
}

void Sealer::awaitSent(const JobPtr& job) {
  const int64_t deadline = a_.Now() + 120000;
  std::vector<std::string> hashes;
  int64_t created;
  a_.Jobs().Read(job, [&](const app::Job& j) {
    hashes = j.Hashes;
    created = j.Created;
  });
  // The seals leave in the order they were queued: each look starts at the
  // first seal still queued at the last one and stops at the next one that
  // is, so a job of many seals, woken once per batch sent, asks about each
  // seal about once instead of once per batch.
  size_t waiting = 0;
  for (;;) {
    const uint64_t seen = a_.Queue().Sent();
    waiting = a_.Store().FirstInStatus(hashes, waiting, "queued");
    int64_t now = a_.Now();
    if (waiting == hashes.size() || now > deadline) break;
    if (!a_.Online() && now - created > 8000) break;
    // Woken when seals leave the queue; the step bounds the wait for the
    // time rules above.
    if (a_.Queue().WaitSent(seen, await_step_)) return;  // quitting: the job stays unfinished
  }
  a_.Jobs().Finish(job);
}

}  // namespace verimo::app
