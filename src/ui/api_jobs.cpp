// Job endpoints: dialogs, seal and verification jobs, browser uploads.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/upload.h"
#include "app/verify.h"
#include "base/strings.h"
#include "platform/shell.h"
#include "ui/api.h"
#include "ui/api_bodies.h"
#include "ui/api_stream.h"

namespace verimo::ui {

// ---- Streaming a request body ---------------------------------------------------------

namespace {

// Hands the pieces of a pushed body to a reader that pulls. A piece belongs
// to the HTTP layer only while its sink call lasts, so the sink waits until
// the reader has taken all of it (or has stopped reading).
class BodyPipe final : public core::Reader {
 public:
  // The view is kept without a copy, so this call must not return while Read may still use it. The
  // result false means the consumer has finished; StreamBody passes it on as the sign to stop
  // reading.
  bool Push(std::string_view piece) {
    std::unique_lock lk(mu_);
    piece_ = piece;
    cv_.notify_all();
    // Waiting releases mu_, so that Read can work. Without the test of stopped_, a consumer that
    // returned with bytes left would block this thread for good.
    cv_.wait(lk, [&] { return piece_.empty() || stopped_; });
    return !stopped_;
  }
  // Must follow the last Push. Without it a Read that waits for the next piece would never wake.
  void End(std::optional<base::Error> err) {
    std::lock_guard lk(mu_);
    ended_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Gives up to n bytes of the current piece, 0 at the end of the body, or the error handed to
  // End. With a piece of 10 bytes and n = 4, three calls give 4, 4 and 2 bytes, and only the third
  // wakes Push.
  base::Result<size_t> Read(void* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !piece_.empty() || ended_; });
    if (piece_.empty()) {
      if (err_) return base::Fail(*err_);
      return size_t{0};
    }
    const size_t k = std::min(n, piece_.size());
    std::memcpy(buf, piece_.data(), k);
    piece_.remove_prefix(k);
    if (piece_.empty()) cv_.notify_all();
    return k;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view piece_;
  bool ended_ = false;
  bool stopped_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

// The calling thread reads the request while the new one consumes it. `result` is written by the
// consumer and read only after join, so it needs no lock.
base::Status StreamBody(Request& r, const std::function<base::Status(core::Reader&)>& consume) {
  BodyPipe pipe;
  base::Status result;
  std::thread consumer([&] {
    result = consume(pipe);
    pipe.Stop();
  });
  // An empty piece counts as taken without reaching the pipe, where an empty piece_ means that
  // nothing is waiting.
  auto read = r.ReadBody([&](std::string_view piece) { return piece.empty() || pipe.Push(piece); });
  // Has to come before join, because the consumer may still be waiting in Read.
  pipe.End(read ? std::nullopt : std::optional<base::Error>(read.error()));
  consumer.join();
  return result;
}

// ---- Handlers -------------------------------------------------------------------------------

namespace {

void WriteJob(Response& w, const std::string& id) {
  base::JsonWriter v;
  v.BeginObject().Field("job", id).EndObject();
  writeJSON(w, v);
}

}  // namespace

// An unreadable body leaves the kind empty, and an empty or unknown kind falls to the last branch.
// The reply holds a list even for a single file or folder.
void API::hPick(Request& r, Response& w) {
  PickBody b;
  if (auto j = readBody(r))
    if (auto d = DecodePick(*j)) b = *d;
  base::Result<std::vector<std::string>> paths = std::vector<std::string>{};
  if (b.Kind == "file") {
    paths = platform::PickFiles(app_->T("btn.files"), false, "");
  } else if (b.Kind == "proof") {
    paths = platform::PickFiles(app_->T("v.proofFile"), false, "Verimo (*.verimo)|*.verimo|*.*|*.*");
  } else if (b.Kind == "folder") {
    auto dir = platform::PickFolder(app_->T("watch.choose"));
    if (dir) paths = std::vector<std::string>{*dir};
    else paths = std::unexpected(dir.error());
  } else {
    paths = platform::PickFiles(app_->T("btn.files"), true, "");
  }
  if (!paths) return apiErr(w, paths.error());
  base::JsonWriter v;
  v.BeginObject().StringList("paths", *paths).EndObject();
  writeJSON(w, v);
}

void API::hSeal(Request& r, Response& w) {
  auto j = readBody(r);
  if (!j) return apiErr(w, j.error());
  auto b = DecodeSeal(*j);
  if (!b) return apiErr(w, b.error());
  app::SealOptions o;
  o.Mode = b->Mode;
  // "Each file separately" on the page means the files of a folder too.
  o.Each = b->Each || b->Mode == "each";
  o.Label = std::string(base::TrimSpace(b->Label));
  o.Prev = b->Prev;
  o.Source = "manual";
  auto id = app_->Sealer().SealPaths(b->Paths, o);
  if (!id) return apiErr(w, id.error());
  WriteJob(w, *id);
}

void API::hNewJob(Request& r, Response& w) {
  auto j = readBody(r);
  if (!j) return apiErr(w, j.error());
  auto b = DecodeNewJob(*j);
  if (!b) return apiErr(w, b.error());
  app::SealOptions o;
  o.Mode = b->Mode;
  o.Each = b->Mode == "each";
  o.Label = std::string(base::TrimSpace(b->Label));
  o.Prev = b->Prev;
  o.Compare = b->Proof;
  auto id = app::NewUploadJob(*app_, b->Kind, b->Files, o);
  if (!id) return apiErr(w, id.error());
  WriteJob(w, *id);
}

void API::hUpload(Request& r, Response& w) {
  // Text such as "3x", or a number beyond 64 bits, counts as missing and is refused before the
  // body is read.
  auto index = ParseDecimal(r.Query("i"));
  if (!index) return writeErr(w, 400, "bad_json", "i missing");
  const std::string job = r.Query("job");
  // The lambda runs on the consumer thread. Its references stay valid because StreamBody joins
  // that thread before it returns.
  auto st = StreamBody(r, [&](core::Reader& body) { return app::Upload(*app_, job, *index, body); });
  if (!st) return apiErr(w, st.error());
  writeOK(w);
}

void API::hJob(Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  for (const auto& head : app_->Jobs().Heads(app::kMaxJobs)) {
    if (head.ID != id) continue;
    base::JsonWriter v;
    job_views_.Write(v, *app_, head, true);
    return writeJSON(w, v);
  }
  writeErr(w, 404, "not_found", "unknown job");
}

void API::hJobProofs(Request& r, Response& w) {
  // The casts cannot wrap: a negative offset has become 0 and the limit lies between 1 and 500, so
  // limit=1000 arrives as 100.
  const auto offset = static_cast<size_t>(ProofsOffset(r.Query("offset")));
  const auto limit = static_cast<size_t>(ProofsLimit(r.Query("limit")));
  const std::string id = r.PathValue("id");
  // Only the asked page is read, however large the job; the total is the
  // one of the job's card.
  auto page = app_->Jobs().Proofs(id, offset, limit);
  if (!page) return writeErr(w, 404, "not_found", "unknown job");
  // The page's own total remains only when the job is not among the heads.
  int64_t total = static_cast<int64_t>(page->Total);
  for (const auto& head : app_->Jobs().Heads(app::kMaxJobs))
    if (head.ID == id) total = job_views_.Total(*app_, head);
  base::JsonWriter v;
  v.BeginObject().Key("items").BeginArray();
  for (const auto& rec : page->Records) v.Raw(rec);
  v.EndArray().Field("total", total).EndObject();
  writeJSON(w, v);
}

void API::hAbandonJob(Request& r, Response& w) {
  // The reason is optional. With an unreadable body or an `error` that is not a string it stays
  // empty, and the upload is abandoned all the same.
  std::string why;
  if (auto j = readBody(r); j && j->is_object())
    if (auto it = j->find("error"); it != j->end() && it->is_string()) why = it->get<std::string>();
  // A reason from the page goes into the job's error line and the log.
  if (why.size() > 300) {
    // Byte n is the first one dropped. If a three-byte character lies at 298 to 300, n moves back
    // from 300 to 298 and the character goes as a whole.
    size_t n = 300;
    while (n > 0 && (static_cast<unsigned char>(why[n]) & 0xC0) == 0x80) --n;  // whole characters only
    why.resize(n);
  }
  // Line breaks and tabs become spaces, so the reason stays on one line. Without the cast, a
  // signed char would make the bytes of non-ASCII characters negative and blank them too.
  for (char& c : why)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (auto st = app::AbandonUpload(*app_, r.PathValue("id"), why); !st) return apiErr(w, st.error());
  writeOK(w);
}

// The user stops a running job from its card. Proofs already handed to the
// queue stay; files not yet fingerprinted are never sent.
void API::hCancelJob(Request& r, Response& w) {
  // The 404 has to come from here, as no outcome of Cancel is looked at.
  if (!app_->Jobs().Find(r.PathValue("id"))) return writeErr(w, 404, "not_found", "unknown job");
  app_->Jobs().Cancel(r.PathValue("id"), "canceled by the user");
  writeOK(w);
}

void API::hVerify(Request& r, Response& w) {
  PathsBody b;
  if (auto j = readBody(r))
    if (auto d = DecodePaths(*j)) b = *d;
  auto id = !b.Proof.empty()      ? app_->Verifier().VerifyWithSealed(b.Paths, b.Proof, "manual")
            : b.ProofJob.empty() ? app_->Verifier().VerifyPaths(b.Paths, "manual")
                                 : app_->Verifier().VerifyWithProofOf(b.Paths, b.ProofJob, "manual");
  if (!id) return apiErr(w, id.error());
  WriteJob(w, *id);
}

}  // namespace verimo::ui
