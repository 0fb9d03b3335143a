// Verification of files, folders and proof files.
//
// A verification fingerprints its input locally, asks the seal server and
// re-checks the server's bundle itself. Beyond exact matches it recognises
// a modified copy of a sealed file (chunk by chunk, against a given proof
// file or a local proof of the same name), a member of a sealed package, a
// folder sealed as a whole, and visually similar sealed images. Nothing is
// written to the store.
//
//   auto id = app.Verifier().VerifyPaths({"/home/me/report.pdf"}, "manual");
//   auto view = app.Jobs().Wait(ctx, *id);   // view->Result->Verdict
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "app/candidates.h"
#include "app/jobs.h"
#include "app/sealer.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "core/bundle_check.h"
#include "store/proof.h"

namespace verimo::app {

class App;

// Proof files at least this large are verified as plain files.
inline constexpr int64_t kMaxProofFileBytes = 67108864;
// Every server question of one verification together must end within this.
inline constexpr std::chrono::seconds kVerifyDeadline{120};

// One piece of evidence behind a verdict, with what it proves. Written as
// {"checked","detail","kind","time"}. `checked` is true only for what this
// computer checked itself; everything else is what the proof file or the
// server claims and is shown as a claim. `time` is Unix ms, 0 when none.
// Several values in `detail` are separated by single spaces (host names,
// heights and hex have none; the one free text always comes last).
//
// Its sentence is translation key "ev.<kind>" when checked and
// "ev.<kind>.claim" when not, with these placeholders:
//   kind                 detail                       time       placeholders
//   "server"             server host[:port]           receivedAt {host}
//       checked: the configured seal server's record, every bundle check
//       passing. Claim: the server could not be asked ({host} is the
//       configured server's).
//   "rfc3161"            authority (signer CN, else O) genTime   {authority} {time}
//       checked: token over the batch root, signature, chain to a trusted
//       root at genTime, timeStamping EKU. Claim: no trusted root on this
//       computer for the token's signer (imprint and signature hold).
//   "bitcoin"            "<height> <source host>"      block time {block} {source}
//       checked only: the attestation's merkle root equals the block
//       header's, as the configured Bitcoin source answered, on Bitcoin's
//       main chain.
//   "bitcoin_test"       "<height> <chain> <source host>" block time {block} {chain} {source}
//       checked only, never decisive: the same, on a node of a test chain
//       (regtest, testnet, signet), which proves nothing to anyone else.
//   "bitcoin_unconfirmed" "<height> <merkle root hex>[ <source host>[ <chain>]]"  0
//                                                       {block} {root} [{source} [{chain}]]
//       claim only: a Bitcoin attestation that could not be confirmed;
//       key "ev.bitcoin_unconfirmed.claim" without a source set,
//       "ev.bitcoin_unconfirmed.source.claim" when the source named did not
//       answer, "ev.bitcoin_unconfirmed.chain.claim" when it is a node of a
//       test chain that knows another block at that height.
//   "bitcoin_pending"    calendar host                 0          {host}
//       claim only: the calendar has not reached a block yet.
//   "anchor"             "<height> <network> <tx hash>" anchoredAt {block} {network} {tx}
//       the bundle's anchoring on its own network (Casper, or what the
//       bundle names); checked: the configured server's record states it;
//       claim: only the proof file does. Never confirmed on the chain here.
//   "test"               network name                  0          {network}
//       a seal on a test network: never anchored. checked when the server's
//       record says so.
//   "signer"             "<verified 0|1> <domain or -> <name>"  verifiedAt {name} {domain}
//       the identity the server attached; checked when the configured
//       server's record names it, a claim when only the proof file does.
//       Keys "ev.signer[.claim]" or, for a verified one, "ev.signer.verified[.claim]".
//   "device_clock"       device ID                     capturedAt {time}
//       claim only: the device's own statement of when it captured the file.
// The list is ordered: decisive evidence first (earliest time first), then
// what else was confirmed, then the claims.
struct Evidence {
  bool Checked = false;  // checked
  std::string Detail;    // detail
  std::string Kind;      // kind
  int64_t Time = 0;      // time, Unix ms

  void WriteJson(base::JsonWriter& w) const;
  bool operator==(const Evidence&) const = default;
};

// True for evidence that on its own lets a verdict be positive: the
// configured server's checked record, a checked RFC 3161 token or a
// confirmed Bitcoin attestation.
bool Decisive(const Evidence& e);

// The sentence of one piece of evidence in `lang` (keys and placeholders
// as listed above; times as i18n::DateTime).
std::string EvidenceSentence(std::string_view lang, const Evidence& e);

// One line of a folder verification.
struct FolderFile {
  std::string Path;     // path: the manifest path
  std::string Hash;     // hash
  int64_t Size = 0;     // size
  std::string Status;   // status: the server's status, "package" or "none"
  std::string Package;  // package (omitted when empty): the package covering the file
};

struct VerifyResult {
  std::string Kind;     // "file", "proofFile" or "folder"
  // anchored sealed test revoked partial package mismatch notRegistered none
  // offline error. A positive one (anchored, sealed, test, package) rests on
  // at least one Decisive entry of Evidence; "anchored" without the server
  // needs a confirmed Bitcoin attestation.
  std::string Verdict;
  std::string Name;
  int64_t Size = 0;
  std::string Hash;
  std::string ChunkRoot;  // omitted when empty
  std::string Error;      // code of a failed server query; omitted when empty
  std::string Proof;      // the matching bundle exactly as received; omitted when empty
  std::optional<core::BundleCheck> Checks;
  // evidence (always written, [] when none): what the verdict rests on.
  std::vector<app::Evidence> Evidence;
  // provenAt (omitted when 0): the earliest time of checked evidence, Unix ms.
  int64_t ProvenAt = 0;
  // capturedAt (omitted when 0): the device clock's statement, Unix ms.
  int64_t CapturedAt = 0;
  // mismatch (omitted when empty): the members of a given proof file that
  // its own content or the server's record contradicts ("signature",
  // "root", "txHash", ...).
  std::vector<std::string> Mismatch;
  std::optional<store::Proof> Local;  // this device's record of the matched seal
  std::optional<core::PartialResult> Partial;
  std::string PartialName;
  std::string PartialHash;
  std::string PackageName;
  std::string PackageHash;
  std::vector<FolderFile> Files;
  int FilesSealed = 0;
  std::string FolderHash;
  bool ProofFileOnly = false;
  std::string Vfp;
  std::string SameChunksHint;  // a seal with the same chunk root; a hint, not a proof
  std::vector<wire::Similar> Similar;
  // This device's records of the similar images it sealed itself.
  std::vector<store::Proof> SimilarLocal;
  // candidates (omitted when empty): sealed files of this device sharing
  // chunks with a file that matches no seal, most shared first.
  std::vector<Candidate> Candidates;
};

// The result's members in order; empty optional members are left out.
void WriteVerifyResult(base::JsonWriter& w, const VerifyResult& r);

// The name ends in ".verimo" in any case (the extension after the last "."
// that follows the last "/" or "\").
bool IsProofFile(std::string_view name);

// One item to verify; `proofFile` marks a proof-file candidate whose bytes
// are in item.raw.
struct VerifyItem {
  Hashed item;
  bool proofFile = false;
};

class Verifier {
 public:
  explicit Verifier(App& app) : a_(app) {}
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Starts a verification job for files and folders and returns its ID once
  // registered. `source` is the job's source ("manual" when empty). Errors,
  // with no job started: "nothing to verify", "no files found", or the error
  // of expanding a path.
  base::Result<std::string> VerifyPaths(const std::vector<std::string>& paths, std::string_view source = {});
  // VerifyPaths for `paths` together with the proof file that the earlier
  // proof-file verification `proof_job` read, whatever way that proof file
  // came (chosen, dropped, forwarded). Error "unknown job" when that job is
  // no longer registered or read no proof file.
  base::Result<std::string> VerifyWithProofOf(const std::vector<std::string>& paths, std::string_view proof_job,
                                              std::string_view source = {});
  // VerifyPaths for `paths` together with the proof file of this device's
  // seal `hash` (a candidate's "Compare"). Error "unknown proof" for a hash
  // the store does not hold.
  base::Result<std::string> VerifyWithSealed(const std::vector<std::string>& paths, std::string_view hash,
                                             std::string_view source = {});
  // The proof file of this device's seal `hash` as a verification item
  // (its bytes read). Error "unknown proof" for a hash the store lacks.
  base::Result<Hashed> SealedProofItem(std::string_view hash) const;
  // The job body after hashing: reads proof-file candidates, verifies within
  // the deadline, stores the result and finishes the job. Browser uploads
  // enter here too, with their proof files' bytes already in `raw`.
  void VerifyHashed(const JobPtr& job, std::vector<Hashed> items);
  // Chooses between a proof file, one file and a folder, and verifies.
  VerifyResult VerifyItems(const api::Context& ctx, const std::vector<VerifyItem>& items);

 private:
  VerifyResult verifyItems(const api::Context& ctx, const std::vector<VerifyItem>& items);
  // Starts the verification of `paths`; `given`, when set, is a proof file
  // whose bytes are at hand and which is verified together with them.
  base::Result<std::string> start(const std::vector<std::string>& paths, std::string_view source,
                                  std::optional<Hashed> given);
  // One file given directly, with an optional proof file to compare with
  // first.
  VerifyResult verifyFile(const api::Context& ctx, const Hashed& item, const std::optional<store::ProofFile>& given);
  // A proof file given without its sealed file.
  VerifyResult verifyProofFile(const api::Context& ctx, const store::ProofFile& pf, std::string_view rel);
  // Sets the verdict of `r` (Hash filled in) from a proof file of that hash:
  // its own bundle is checked here and compared with the server's record;
  // with the server unreachable, only time stamps or Bitcoin blocks checked
  // here can give a positive verdict.
  void checkProofFile(const api::Context& ctx, VerifyResult& r, const store::ProofFile& pf);
  // Several files, or files from a folder.
  VerifyResult verifyFolder(const api::Context& ctx, const std::vector<Hashed>& files);
  // Takes the bundle into the result when it names `expected` (any case) and
  // sets the verdict from it; otherwise the verdict is "mismatch" and false
  // is returned.
  // A record whose own members or time stamps do not hold up is "mismatch"
  // too, naming them; one that holds up is evidence "server".
  bool setBundle(const api::Context& ctx, VerifyResult& r, const std::optional<wire::Bundle>& b,
                 std::string_view expected);
  // The newest live package of this device whose manifest lists `hash`.
  std::optional<store::Proof> findInPackages(std::string_view hash);

  App& a_;
};

}  // namespace verimo::app
