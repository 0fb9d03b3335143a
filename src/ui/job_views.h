// The page's view of a job: the job's own fields, how many of its proofs
// are in each status and its first few proofs, never all of them, so the
// state the page polls stays small however many files a job sealed. The
// page asks for a job's proofs page by page when it opens the job's card.
//
// Counting a job's proofs reads every one of its records, so the result is
// kept per job until the store's proof index or the job's list of hashes
// changes; a page polling an idle program then costs no store reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json_writer.h"
#include "store/proof.h"

namespace verimo::ui {

class JobViews {
 public:
  // Proofs carried by a job's view.
  static constexpr size_t kFirstProofs = 6;

  // Writes the view of `head` (a view without hashes, Jobs::Heads): the
  // job's members in order without "hashes", then "counts" (proofs per
  // status), "proofsTotal" and "proofs" (the first kFirstProofs proofs in
  // the job's order). `detailed` (one job asked for) adds "result" and
  // writes the whole proof records; otherwise (the state) each proof has
  // only what a job card shows: hash, name, size, mime, kind, files,
  // status, error, errorMsg and thumb.
  void Write(base::JsonWriter& v, app::App& a, const app::JobView& head, bool detailed);

  // How many of the job's proofs have a record: "proofsTotal" of its view.
  int64_t Total(app::App& a, const app::JobView& head) { return summary(a, head)->total; }

  // Forgets the jobs not among `shown`.
  void Keep(const std::vector<app::JobView>& shown);

 private:
  struct Summary {
    uint64_t stamp = 0;
    size_t hashes = 0;
    int64_t total = 0;
    std::vector<store::Proof> first;
    // The JSON of "counts" and of the brief "proofs", written once.
    std::string counts_json, brief_json;
  };
  std::shared_ptr<const Summary> summary(app::App& a, const app::JobView& head);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Summary>, std::less<>> cache_;
};

}  // namespace verimo::ui
