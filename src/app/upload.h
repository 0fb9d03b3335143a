// Browser uploads: files dropped into the page from a place that gives no
// local path. The page announces the files of one drop, gets a job, then
// sends each file's bytes in a request of its own. The bytes are hashed as
// they stream in and never written to disk; only images (for the thumbnail
// and visual fingerprint) and, in a verification, proof files are kept in
// memory, each within a ceiling. The upload that completes the last slot
// hands the job to sealing or verification, exactly once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "core/fingerprint.h"

namespace verimo::app {

// Images up to this announced size are kept for their analysis.
inline constexpr int64_t kMaxUploadImage = 62914560;
// Proof files up to this size are kept for a verification.
inline constexpr int64_t kMaxUploadProofFile = 67108864;

// One announced file: its name with its folder path inside the drop ("/" or
// "\" separated) and its size as the browser reports it.
struct UploadFile {
  std::string Path;
  int64_t Size = 0;
};

struct UploadSlot {
  std::string Rel;    // the cleaned relative name
  int64_t Size = 0;   // the announced size
  bool done = false;  // arrived and hashed; stays so
  bool busy = false;  // an upload of this slot is under way
  Hashed item;        // once done
};

// Attached to an upload job (Job::up).
struct UploadState {
  std::mutex mu;  // held only to check or update slots
  std::vector<UploadSlot> slots;
  bool failed = false;  // an upload failed and ended the job
};

// A memory buffer with a ceiling. Once the ceiling would be passed the
// buffer lets go of its bytes for good; it never refuses a write, so the
// hashing of the same stream is never disturbed.
struct limitedBuf {
  explicit limitedBuf(size_t max) : max(max) {}
  // Always reports all of `n` as written.
  size_t Write(const void* data, size_t n);

  std::string b;
  size_t max;
  bool over = false;
};

// Creates an upload job of kind "seal" or "verify" for the announced files
// and returns its ID. Errors, with no job registered: "no files",
// "bad kind", "bad path" (empty, only slashes, or a ".." element).
base::Result<std::string> NewUploadJob(App& app, std::string_view kind, const std::vector<UploadFile>& files,
                                       SealOptions opts);

// Reads and hashes one file's bytes for the slot at `index` (from 0, in the
// announced order). Errors: "unknown job"; "bad index" (out of range, done,
// or being uploaded by another request); "upload failed" (an earlier upload
// of the job failed); a read error of `body` as it is; "size mismatch
// (<hashed> != <announced>)". A read error or a size mismatch ends the job
// as failed ("upload of <name> failed: <error>"). Returns once the file is
// hashed; when it was the last one, sealing or verification starts in a
// thread of its own.
base::Status Upload(App& app, std::string_view job_id, int64_t index, core::Reader& body);

// Ends an upload job whose files will not all arrive (the page could not
// send one) as failed with "upload failed: <why>". Error "unknown job" for
// a job that is not an upload; a job that has ended already stays as it is.
base::Status AbandonUpload(App& app, std::string_view job_id, std::string_view why);

}  // namespace verimo::app
