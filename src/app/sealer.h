// The sealer: paths become files, files become fingerprints, fingerprints
// become signed seals, local proofs and queued envelopes. A seal job ends
// once its seals have left the send queue.
//
//   auto id = app.Sealer().SealPaths({"/home/me/report.pdf"}, {});
//   auto view = app.Jobs().Wait(api::Context::Background(), *id);
//
// Files are read and hashed by a few threads at a time in the whole
// process: whoever reads a file to fingerprint it holds a HashSlot.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs.h"
#include "base/error.h"
#include "core/fingerprint.h"
#include "imaging/imaging.h"

namespace verimo::app {

class App;

// One file found by expanding the given paths.
struct Input {
  std::string Rel;   // the name it is sealed under, "/" separated
  std::string Path;  // full path on disk
  int64_t Size = 0;
  int64_t Mod = 0;   // Unix ms
};

// One file with its fingerprint.
struct Hashed {
  std::string Rel;
  std::string Path;  // empty for uploaded files
  core::Fingerprint FP;
  std::string Mime;
  std::optional<imaging::Result> Img;
  int64_t Mod = 0;
  std::string raw;  // the bytes of a proof file that is verified
};

// One future seal.
struct Group {
  bool pkg = false;
  std::string name;
  std::string path;
  std::vector<Hashed> files;
};

// The name a folder is sealed under: its last path element, or "Folder" for
// a root or a name that says nothing.
std::string FolderName(std::string_view cleaned_path);

class Sealer {
 public:
  // `processors` (0: the machine's) sets how many files are hashed at once,
  // 2 to 4; `await_step` is the real-time pause between two checks of a job
  // waiting for its seals.
  Sealer(App& app, int processors, std::chrono::milliseconds await_step);
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // Starts a seal job for files and folders; returns its ID once registered.
  base::Result<std::string> SealPaths(const std::vector<std::string>& paths, SealOptions opts);
  // Builds, signs, stores and queues the seals of hashed files, then waits
  // (in a thread of the application's) until they have been sent.
  void SealHashed(const JobPtr& job, std::vector<Hashed> files);

  // The files of the given paths (folders walked depth first, names sorted).
  static base::Result<std::vector<Input>> Expand(const std::vector<std::string>& paths);
  // Fingerprints of the inputs, in input order, or the first error in time.
  base::Result<std::vector<Hashed>> HashInputs(const JobPtr& job, const std::vector<Input>& inputs);
  // The title of a job over `paths` that found `count` files.
  std::string TitleFor(const std::vector<std::string>& paths, size_t count) const;
  // The seals the files make: a package per top folder, then the loose
  // files, one seal each or (mode "package") one package together; `each`
  // makes every file its own seal.
  static std::vector<Group> GroupHashed(const std::vector<Hashed>& files, std::string_view mode, bool each);
  // The address at which anybody can check the seal of `hash`.
  std::string VerifyURL(std::string_view hash) const;

  // Holds one of the process's hashing places while it lives: at most 2 to
  // 4 files are read and hashed at once.
  class HashSlot {
   public:
    explicit HashSlot(Sealer& s) : s_(s) { s_.hash_sem_.acquire(); }
    ~HashSlot() { s_.hash_sem_.release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;

   private:
    Sealer& s_;
  };
  int HashCapacity() const { return hash_capacity_; }

  // Called on the hashing thread with a file's path once its bytes have
  // been read and before it is looked at again (tests change files here).
  void SetReadHook(std::function<void(const std::string& path)> hook) { read_hook_ = std::move(hook); }

 private:
  // Ends a seal job once its seals have left the queue (or after 120 s, or
  // 8 s when the server is known to be offline).
  void awaitSent(const JobPtr& job);
  // One reading of a file; `settled` tells whether the file stayed as it
  // was from opening to the end of the read.
  base::Result<core::Fingerprint> hashOnce(const JobPtr& job, const Input& in, bool& settled);
  // The fingerprint of a file that did not change while it was read (read
  // twice at most); else the error "changed while being read".
  base::Result<core::Fingerprint> hashSettled(const JobPtr& job, const Input& in);

  App& a_;
  const std::chrono::milliseconds await_step_;
  const int hash_capacity_;
  std::counting_semaphore<64> hash_sem_;
  std::function<void(const std::string&)> read_hook_;
};

}  // namespace verimo::app
