// The jobs: the table of jobs the page lists and the console waits
// for. A job is one unit of user-visible work (sealing or verifying a set of
// files); its starter fills it in and enters it with Add, its fields change
// only through Update and it is ended once by Finish. Only the newest 60 jobs
// are kept.
//
//   auto job = std::make_shared<app::Job>();
//   job->Kind = "seal";
//   app.Jobs().Add(job);                                  // sets ID and Created
//   app.Jobs().Update(job, [](app::Job& j) { j.State = "sending"; });
//   app.Jobs().Finish(job);                               // "done"
//   auto view = app.Jobs().Wait(api::Context::Background(), job->ID);
//
// Locking: mu_ guards the table and every job's fields except the two
// atomic progress counters. It is held for short copies only: no disk,
// store or server call happens under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "store/store.h"

namespace verimo::app {

class App;
struct VerifyResult;  // verify.h
struct UploadState;   // upload.h

// Jobs kept in the table.
inline constexpr size_t kMaxJobs = 60;

// Options of a seal job (never written anywhere).
struct SealOptions {
  std::string Mode;       // "package": loose files become one package
  bool Each = false;      // every file its own seal, also inside folders
  std::string Label;      // public label
  std::string Prev;       // the proof this seal is a new version of
  std::string Source;     // copied to the job and to each proof
  std::string WatchID;    // the watched folder that started the seal
  bool Publish = false;   // publish package manifests whatever the setting
  std::string Compare;    // verify: compare with the proof file of this device's seal
};

struct Job {
  std::string ID;
  std::string Kind;    // "seal" or "verify"
  std::string Title;
  std::string Source;  // "manual", "context", "cli", "drop", "watch"
  std::string State;   // "reading", "hashing", "signing", "sending", "done", "failed"
  int64_t Created = 0;
  std::string Error;
  int FilesTotal = 0;
  std::atomic<int32_t> FilesDone{0};
  int64_t BytesTotal = 0;
  std::atomic<int64_t> BytesDone{0};
  std::vector<std::string> Hashes;
  std::shared_ptr<const VerifyResult> Result;
  SealOptions opts;
  std::shared_ptr<UploadState> up;
  // The proof file a proof-file verification read (its name and bytes), so
  // that a file picked afterwards is compared with this very proof file.
  std::string ProofFileName;
  std::shared_ptr<const std::string> ProofFile;
  bool finished = false;  // under the job table's lock
  // Asked to stop: its starter went away (a console run killed) or the
  // application quits. Hashing and server questions end soon after.
  std::stop_source Stop;
};
using JobPtr = std::shared_ptr<Job>;

// A copy of a job for readers, with the local proofs of its fingerprints.
struct JobView {
  std::string ID, Kind, Title, Source, State;
  int64_t Created = 0;
  std::string Error;
  int FilesTotal = 0;
  int32_t FilesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  std::vector<std::string> Hashes;
  size_t HashCount = 0;  // also set when Hashes is left empty
  std::shared_ptr<const VerifyResult> Result;
  std::vector<store::Proof> Proofs;
  // The job's own members (id to bytesDone), into an object already begun.
  void WriteHead(base::JsonWriter& w) const;
  // The job's members in order, then "proofs"; hashes and proofs are lists
  // even when empty.
  void WriteJson(base::JsonWriter& w) const;
};

class Jobs {
 public:
  // `finished` is called after a job has ended, outside the lock.
  Jobs(App& app, std::function<void(const JobPtr&)> finished);
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // A fresh random ID (jobs, watches).
  static std::string NewID();
  // Registers a job its starter has filled; sets ID and Created.
  void Add(const JobPtr& job);
  // Applies `change` to the job under the lock.
  void Update(const JobPtr& job, const std::function<void(Job&)>& change);
  // Lets `read` look at the job's fields under the lock.
  void Read(const JobPtr& job, const std::function<void(const Job&)>& read) const;
  // Ends the job: "failed" with the error's text, else "done" unless failed.
  void Finish(const JobPtr& job, const base::Error* err = nullptr);

  std::optional<JobView> Get(std::string_view id) const;
  // One page of a job's proofs, in the job's order: `offset` of its hashes
  // skipped, at most `limit` looked up; Total is the job's number of
  // hashes. Nullopt for an unknown job.
  std::optional<store::ProofPage> Proofs(std::string_view id, size_t offset, size_t limit) const;
  // Up to n views, newest first.
  std::vector<JobView> List(size_t n) const;
  // Up to n views, newest first, without hashes and proofs (HashCount tells
  // how many hashes there are): cheap whatever the jobs' sizes.
  std::vector<JobView> Heads(size_t n) const;
  // The job's hashes (nullopt for an unknown job).
  std::optional<std::vector<std::string>> Hashes(std::string_view id) const;
  int Running() const;
  // The job record itself, for the code that works on it.
  JobPtr Find(std::string_view id) const;

  // Waits until the job has finished or the context ends ("unknown job" for
  // an ID that is not registered).
  base::Result<JobView> Wait(const api::Context& ctx, std::string_view id);
  // Asks a running job to stop (see Job::Stop); unknown IDs are ignored.
  void Cancel(std::string_view id, std::string_view why = "its starter went away");
  // After a seal job: waits up to `wait` until every local proof of the job
  // is anchored, on the test network or failed (proofs not found count as
  // settled), looking once a second; ends early when `ctx` ends or the
  // application quits. Returns a fresh view of the job.
  base::Result<JobView> WaitSettled(const api::Context& ctx, std::string_view id, std::chrono::nanoseconds wait);

  // The application quits: wakes the waiters and asks every job to stop.
  void StopAll();

 private:
  JobView viewLocked(const Job& j, bool hashes = true) const;

  App& a_;
  const std::function<void(const JobPtr&)> finished_;
  mutable std::mutex mu_;
  std::condition_variable finished_cv_;
  std::map<std::string, JobPtr, std::less<>> jobs_;
  std::vector<std::string> job_order_;
};

}  // namespace verimo::app
