/*
 * Turns streamed request bodies into the Hashed records that sealing and verification take.
 * NewUploadJob lays out one slot per announced file, Upload fills a slot by hashing its body
 * through TeeReader, and the upload that completes the set moves all records into a new thread.
 * The slots and the failed flag are shared between requests under UploadState::mu, which is not
 * held during hashing. Whoever first sets the flag, Upload or AbandonUpload, ends the job, so a
 * failure before the hand-over calls Finish once.
 */
#include "app/upload.h"

#include <optional>

#include "app/verify.h"
#include "base/strings.h"
#include "core/seal_record.h"
#include "imaging/imaging.h"

namespace verimo::app {
namespace {

bool IsImageMime(std::string_view m) { return m == "image/jpeg" || m == "image/png" || m == "image/gif"; }

// Passes the body through to the hasher and copies each piece into the
// buffers that are kept.
class TeeReader final : public core::Reader {
 public:
  TeeReader(core::Reader& in, limitedBuf* img, limitedBuf* proof) : in_(in), img_(img), proof_(proof) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    auto r = in_.Read(buf, n);
    // Only the bytes actually read are copied; errors and the end of the stream pass through
    // unchanged.
    if (r && *r > 0) {
      if (img_) img_->Write(buf, *r);
      if (proof_) proof_->Write(buf, *r);
    }
    return r;
  }

 private:
  core::Reader& in_;
  limitedBuf* img_;
  limitedBuf* proof_;
};

}  // namespace

size_t limitedBuf::Write(const void* data, size_t n) {
  if (over) return n;
  // A total of exactly max is still kept; one byte more drops everything, since a truncated image
  // or proof would be of no use.
  if (b.size() + n <= max) {
    b.append(static_cast<const char*>(data), n);
  } else {
    over = true;
    std::string().swap(b);  // give the memory back now, not when the upload ends
  }
  return n;
}

base::Result<std::string> NewUploadJob(App& app, std::string_view kind, const std::vector<UploadFile>& files,
                                       SealOptions opts) {
  if (files.empty()) return base::Fail("no files");
  if (kind != "seal" && kind != "verify") return base::Fail("bad kind");
  opts.Source = "drop";
  auto job = std::make_shared<app::Job>();
  job->Kind = std::string(kind);
  job->Source = "drop";
  job->State = "reading";
  job->FilesTotal = static_cast<int>(files.size());
  job->opts = opts;
  auto up = std::make_shared<UploadState>();
  up->slots.reserve(files.size());
  for (const auto& f : files) {
    std::string name = f.Path;
    for (char& c : name)
      if (c == '\\') c = '/';
    size_t a = name.find_first_not_of('/');
    if (a == std::string::npos) return base::Fail("bad path");
    name = name.substr(a, name.find_last_not_of('/') - a + 1);
    // The added slashes make this match whole elements only: "a/../b" and ".." are refused, while
    // "..b" passes.
    if (("/" + name + "/").find("/../") != std::string::npos) return base::Fail("bad path");
    UploadSlot s;
    s.Rel = std::move(name);
    s.Size = f.Size;
    job->BytesTotal += f.Size;
    up->slots.push_back(std::move(s));
  }
  bool same = true;
  // The title is the shared top element: "trip/a.jpg" and "trip/b.jpg" give "trip", while
  // "trip/a.jpg" and "c.txt" give the counted title. A single loose file gives its own name.
  const std::string first = up->slots[0].Rel.substr(0, up->slots[0].Rel.find('/'));
  for (const auto& s : up->slots)
    if (s.Rel.substr(0, s.Rel.find('/')) != first) same = false;
  job->Title = same ? first : app.T("job.files", {"n", std::to_string(files.size())});
  // The slots are attached before Add, so an Upload that finds the job by its ID sees the complete
  // list.
  job->up = std::move(up);
  app.Jobs().Add(job);
  app.Log().Printf("job %s: upload %s of %zu files (%lld bytes)", job->ID.c_str(), job->Kind.c_str(), files.size(),
                   static_cast<long long>(job->BytesTotal));
  return job->ID;
}

base::Status Upload(App& app, std::string_view job_id, int64_t index, core::Reader& body) {
  JobPtr job = app.Jobs().Find(job_id);
  if (!job || !job->up) return base::Fail("unknown job");
  UploadState& up = *job->up;
  std::string rel;
  int64_t announced = 0;
  {
    std::lock_guard lk(up.mu);
    if (index < 0 || index >= static_cast<int64_t>(up.slots.size())) return base::Fail("bad index");
    if (up.failed) return base::Fail("upload failed");
    UploadSlot& s = up.slots[static_cast<size_t>(index)];
    if (s.done || s.busy) return base::Fail("bad index");
    s.busy = true;  // a second request for this slot is refused until this one ends
    rel = s.Rel;
    announced = s.Size;
  }
  app.Jobs().Update(job, [](app::Job& j) {
    // Another slot's failure may have ended the job since the lock was released; its final state
    // must stay.
    if (!j.finished) j.State = "hashing";
  });

  const std::string mime = core::MimeOf(rel);
  std::optional<limitedBuf> img, proof;
  // The announced size only decides whether to start keeping bytes; a body that runs longer is
  // still stopped by the buffer's own ceiling.
  if (IsImageMime(mime) && announced <= kMaxUploadImage) img.emplace(static_cast<size_t>(kMaxUploadImage));
  if (job->Kind == "verify" && IsProofFile(rel)) proof.emplace(static_cast<size_t>(kMaxUploadProofFile));
  TeeReader tee(body, img ? &*img : nullptr, proof ? &*proof : nullptr);

  int64_t counted = 0;
  base::Result<core::Fingerprint> fp = base::Fail("canceled");
  {
    // The place is held for the read alone and given back before the image analysis below.
    Sealer::HashSlot slot(app.Sealer());
    fp = core::HashReader(
        tee,
        [&](int64_t n) {
          // Keeps this request's share of BytesDone, so that a failure can take back exactly that
          // much.
          counted += n;
          job->BytesDone.fetch_add(n);
          app.NoteWork();
        },
        [&] { return app.Quitting(); });
  }
  // A file that did not arrive whole ends the job: the page does not send
  // it again, and a job left waiting for it would never end.
  auto fail = [&](base::Error e) -> base::Status {
    job->BytesDone.fetch_sub(counted);
    bool first = false;
    {
      std::lock_guard lk(up.mu);
      up.slots[static_cast<size_t>(index)].busy = false;
      // Several uploads can fail at about the same time; only the one that finds the flag unset
      // logs and finishes the job, after letting go of the lock.
      first = !up.failed;
      up.failed = true;
    }
    if (first) {
      base::Error ended = base::Err(base::Sprintf("upload of %s failed: %s", rel.c_str(), e.text().c_str()));
      app.Log().Printf("job %s: %s", job->ID.c_str(), ended.text().c_str());
      app.Jobs().Finish(job, &ended);
    }
    return base::Fail(std::move(e));
  };
  if (!fp) return fail(fp.error());
  // Catches a body that ends early without a read error: 900 bytes for an announced 1000 fail with
  // "size mismatch (900 != 1000)", and the 900 leave BytesDone again.
  if (fp->Size != announced)
    return fail(base::Err(base::Sprintf("size mismatch (%lld != %lld)", static_cast<long long>(fp->Size),
                                        static_cast<long long>(announced))));

  Hashed rec;
  rec.Rel = rel;
  rec.FP = std::move(*fp);
  rec.Mime = mime;
  if (img && !img->over) {
    // A failed analysis does not fail the upload; the record then has no Img.
    if (auto r = imaging::Analyse(std::string_view(img->b))) rec.Img = std::move(*r);
    img.reset();
  }
  if (proof && !proof->over) rec.raw = std::move(proof->b);

  std::vector<Hashed> all;
  bool last = true;
  {
    std::lock_guard lk(up.mu);
    UploadSlot& s = up.slots[static_cast<size_t>(index)];
    s.item = std::move(rec);
    // Marking the slot and checking the others under one lock makes the hand-over happen once: of
    // two uploads ending together, only the second sees every slot done.
    s.done = true;
    s.busy = false;
    for (const auto& o : up.slots)
      if (!o.done) last = false;
    // Needed after AbandonUpload, which can set the flag while the last slot is still being read;
    // that slot then completes the set of a finished job.
    if (up.failed) last = false;  // the job has ended already
    if (last) {
      // The slots are not needed any more once the job moves on.
      all.reserve(up.slots.size());
      // Records go in announced order, whatever order they arrived in. The emptied slots stay
      // done, so a repeated upload gets "bad index".
      for (auto& o : up.slots) all.push_back(std::move(o.item));
    }
  }
  job->FilesDone.fetch_add(1);
  if (!last) return {};
  app.Log().Printf("job %s: all %zu uploads arrived", job->ID.c_str(), all.size());
  App* a = &app;
  if (job->Kind == "seal")
    app.Go([a, job, all = std::move(all)]() mutable { a->Sealer().SealHashed(job, std::move(all)); });
  else
    app.Go([a, job, all = std::move(all)]() mutable {
      // Compared with a sealed file of this device: its proof file joins
      // the uploads as if it had been dropped with them.
      if (!job->opts.Compare.empty()) {
        // If the proof cannot be had, the job ends with that error and nothing is verified.
        auto pf = a->Verifier().SealedProofItem(job->opts.Compare);
        if (!pf) {
          a->Jobs().Finish(job, &pf.error());
          return;
        }
        all.push_back(std::move(*pf));
      }
      a->Verifier().VerifyHashed(job, std::move(all));
    });
  return {};
}

base::Status AbandonUpload(App& app, std::string_view job_id, std::string_view why) {
  JobPtr job = app.Jobs().Find(job_id);
  if (!job || !job->up) return base::Fail("unknown job");
  {
    std::lock_guard lk(job->up->mu);
    bool all = true;
    for (const auto& s : job->up->slots)
      if (!s.done) all = false;
    // Every file arrived: the job has moved on and ends by itself.
    if (job->up->failed || all) return {};
    // Set under the lock before Finish, so an upload still running can neither end the job a
    // second time nor hand it on. That upload is not interrupted.
    job->up->failed = true;
  }
  base::Error ended = base::Err("upload failed: " + std::string(why));
  app.Log().Printf("job %s: %s", job->ID.c_str(), ended.text().c_str());
  app.Jobs().Finish(job, &ended);
  return {};
}

}  // namespace verimo::app
