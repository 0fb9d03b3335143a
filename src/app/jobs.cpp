/*
 * Keeps the shared table of jobs: `jobs_` finds a record by ID, while `job_order_` remembers the
 * order of entry for eviction and newest-first listings. A starter enters its record with Add,
 * changes it through Update and ends it with Finish, which wakes the threads blocked in Wait.
 * Readers get copies made by viewLocked under `mu_`; proofs are fetched from the store only after
 * the lock is released. Stopping is cooperative: Cancel and StopAll only raise the job's stop
 * flag, and the job still ends through Finish.
 */
#include "app/jobs.h"

#include <algorithm>

#include "app/app.h"
#include "app/verify.h"
#include "base/random.h"

namespace verimo::app {

void JobView::WriteHead(base::JsonWriter& w) const {
  w.Field("id", ID)
      .Field("kind", Kind)
      .Field("title", Title)
      .Field("source", Source)
      .Field("state", State)
      .Field("created", Created)
      .OmitEmpty("error", Error)
      .Field("filesTotal", FilesTotal)
      .Field("filesDone", FilesDone)
      .Field("bytesTotal", BytesTotal)
      .Field("bytesDone", BytesDone);
}

void JobView::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  WriteHead(w);
  w.StringList("hashes", Hashes);
  if (Result) {
    w.Key("result");
    WriteVerifyResult(w, *Result);
  }
  w.Key("proofs").BeginArray();
  for (const auto& p : Proofs) p.WriteJson(w);
  w.EndArray().EndObject();
}

Jobs::Jobs(App& app, std::function<void(const JobPtr&)> finished) : a_(app), finished_(std::move(finished)) {}

std::string Jobs::NewID() { return base::RandomHex(8); }

void Jobs::Add(const JobPtr& job) {
  job->ID = NewID();
  job->Created = a_.Now();
  {
    std::lock_guard lk(mu_);
    jobs_[job->ID] = job;
    job_order_.push_back(job->ID);
    // Eviction goes by age of entry, whatever the job's state: the 61st Add drops the first ID.
    // Code still holding the JobPtr can go on using the record, but lookups by that ID then find
    // nothing.
    if (job_order_.size() > kMaxJobs) {
      jobs_.erase(job_order_.front());
      job_order_.erase(job_order_.begin());
    }
  }
  a_.NoteWork();
}

void Jobs::Update(const JobPtr& job, const std::function<void(Job&)>& change) {
  std::lock_guard lk(mu_);
  change(*job);
}

void Jobs::Read(const JobPtr& job, const std::function<void(const Job&)>& read) const {
  std::lock_guard lk(mu_);
  read(*job);
}

void Jobs::Finish(const JobPtr& job, const base::Error* err) {
  {
    std::lock_guard lk(mu_);
    if (err) {
      job->State = "failed";
      // A null `err` does not imply success: a "failed" state set earlier through Update survives.
      job->Error = err->text();
    } else if (job->State != "failed") {
      job->State = "done";
    }
    job->finished = true;
  }
  finished_cv_.notify_all();
  // Called with `mu_` released, so the callback may use the table itself; the mutex is not
  // recursive.
  if (finished_) finished_(job);
  a_.NoteWork();
}

void Jobs::StopAll() {
  finished_cv_.notify_all();
  std::vector<JobPtr> jobs;
  {
    std::lock_guard lk(mu_);
    // The pointers are copied first because request_stop runs registered stop callbacks on this
    // thread, and one that needs `mu_` would deadlock if it were still held.
    for (const auto& [id, j] : jobs_) jobs.push_back(j);
  }
  for (auto& j : jobs) j->Stop.request_stop();
}

// The caller must hold `mu_`. Proofs stays empty here, since filling it needs the store.
JobView Jobs::viewLocked(const Job& j, bool hashes) const {
  JobView v;
  v.ID = j.ID;
  v.Kind = j.Kind;
  v.Title = j.Title;
  v.Source = j.Source;
  v.State = j.State;
  v.Created = j.Created;
  v.Error = j.Error;
  v.FilesTotal = j.FilesTotal;
  v.FilesDone = j.FilesDone.load();
  v.BytesTotal = j.BytesTotal;
  v.BytesDone = j.BytesDone.load();
  if (hashes) v.Hashes = j.Hashes;
  v.HashCount = j.Hashes.size();
  v.Result = j.Result;
  return v;
}

std::optional<JobView> Jobs::Get(std::string_view id) const {
  JobView v;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    v = viewLocked(*it->second);
  }
  v.Proofs = a_.Store().GetProofs(v.Hashes);
  return v;
}

std::optional<store::ProofPage> Jobs::Proofs(std::string_view id, size_t offset, size_t limit) const {
  std::vector<std::string> hashes;
  store::ProofPage page;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    const auto& all = it->second->Hashes;
    page.Total = all.size();
    // Subtracting before adding keeps a huge `limit` from overflowing the sum. With 10 hashes,
    // offset 8 and limit 5, min(5, 2) gives the range 8 to 10. An offset at or past the end yields
    // no records but still the full Total.
    if (offset < all.size())
      hashes.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                    all.begin() + static_cast<std::ptrdiff_t>(offset + std::min(limit, all.size() - offset)));
  }
  page.Records = a_.Store().GetRecords(hashes);
  return page;
}

std::vector<JobView> Jobs::List(size_t n) const {
  std::vector<std::string> order;
  {
    std::lock_guard lk(mu_);
    order = job_order_;
  }
  std::vector<JobView> out;
  // Get locks anew for each ID, so a job evicted since the order was copied is skipped and does
  // not count towards `n`.
  for (auto it = order.rbegin(); it != order.rend() && out.size() < n; ++it)
    if (auto v = Get(*it)) out.push_back(std::move(*v));
  return out;
}

std::vector<JobView> Jobs::Heads(size_t n) const {
  std::lock_guard lk(mu_);
  std::vector<JobView> out;
  for (auto it = job_order_.rbegin(); it != job_order_.rend() && out.size() < n; ++it)
    if (auto j = jobs_.find(*it); j != jobs_.end()) out.push_back(viewLocked(*j->second, false));
  return out;
}

std::optional<std::vector<std::string>> Jobs::Hashes(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->Hashes;
}

int Jobs::Running() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [id, j] : jobs_)
    if (j->State != "done" && j->State != "failed") ++n;
  return n;
}

JobPtr Jobs::Find(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

base::Result<JobView> Jobs::Wait(const api::Context& ctx, std::string_view id) {
  JobPtr job = Find(id);
  if (!job) return base::Fail("unknown job");
  std::unique_lock lk(mu_);
  // `finished` is tested before the context, so a job that has ended is returned even if the
  // context has expired.
  while (!job->finished) {
    if (ctx.Canceled()) return base::Fail("context canceled");
    if (ctx.Expired()) return base::Fail("context deadline exceeded");
    // Cancellation flags cannot wake a condition variable, so look again
    // every so often.
    auto until = std::min(ctx.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    finished_cv_.wait_until(lk, until);
  }
  // Get takes `mu_` itself, so holding it here would deadlock. The job may have been evicted
  // during the wait, hence the second check.
  lk.unlock();
  auto v = Get(id);
  if (!v) return base::Fail("unknown job");
  return *v;
}

void Jobs::Cancel(std::string_view id, std::string_view why) {
  JobPtr job = Find(id);
  // request_stop returns true only for the first request, so repeated cancels log nothing more.
  if (!job || !job->Stop.request_stop()) return;
  bool running;
  {
    std::lock_guard lk(mu_);
    running = !job->finished;
  }
  if (running) a_.Log().Printf("job %s: canceled, %.*s", job->ID.c_str(), static_cast<int>(why.size()), why.data());
}

base::Result<JobView> Jobs::WaitSettled(const api::Context& ctx, std::string_view id, std::chrono::nanoseconds wait) {
  auto settled = [](const std::string& s) { return s == "anchored" || s == "test" || s == "failed"; };
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto view = Get(id);
    if (!view) return base::Fail("unknown job");
    bool all = true;
    for (const auto& h : view->Hashes)
      if (auto p = a_.Store().GetProof(h); p && !settled(p->Status)) all = false;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the proofs have been looked at, so even a zero `wait` gives one full look.
    if (all || now >= until || ctx.Canceled() || ctx.Expired() || a_.Quitting()) return *view;
    auto left = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::seconds(1));
    // Rounding up keeps a remainder below a millisecond from becoming a zero sleep and a busy
    // loop: 0.4 ms left sleeps 1 ms.
    a_.SleepOrQuit(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

}  // namespace verimo::app
