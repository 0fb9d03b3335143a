#include "app/certificates.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/seal_record.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/files.h"
#include "app/verify.h"
#include "wire/records.h"

namespace verimo::app {
namespace {

// The first space-separated field of an evidence detail.
std::string firstField(std::string_view detail) { return std::string(detail.substr(0, detail.find(' '))); }

// Evidence as a certificate words it: the transaction has a row of its own
// with the full hash, so its sentence names it short, and the network as
// people call it.
Evidence ForPage(Evidence e) {
  if (e.Kind != "anchor") return e;
  std::vector<std::string> f;
  for (std::string_view d = e.Detail; f.size() < 3;) {
    size_t sp = f.size() < 2 ? d.find(' ') : std::string_view::npos;
    f.emplace_back(d.substr(0, sp));
    if (sp == std::string_view::npos) break;
    d.remove_prefix(sp + 1);
  }
  if (f.size() != 3) return e;
  if (f[1] == "casper") f[1] = "Casper";
  else if (f[1] == "casper-test") f[1] = "Casper Testnet";
  if (f[2].size() > 16) f[2] = f[2].substr(0, 16) + "\xE2\x80\xA6";
  e.Detail = f[0] + " " + f[1] + " " + f[2];
  return e;
}

// Why no certificate can be drawn from a verification with this verdict.
base::Error NoCertificate(const VerifyResult& r) {
  std::string code = "cert_unchecked";
  if (r.Verdict == "mismatch") code = "cert_mismatch";
  else if (r.Verdict == "offline") code = "cert_offline";
  else if (r.Verdict == "none" || r.Verdict == "notRegistered") code = "cert_unknown";
  else if (r.Verdict == "revoked") code = "cert_revoked";
  std::string why = "no certificate: the proof's verification gave \"" + r.Verdict + "\"";
  if (!r.Error.empty()) why += " (" + r.Error + ")";
  return base::CodedErr(code, why, 409);
}

// The strongest piece of checked evidence first: a confirmed Bitcoin block,
// an authority's time stamp, the server's record of its anchoring, the
// server's record alone.
int Strength(const Evidence& e) {
  if (!e.Checked) return 0;
  if (e.Kind == "bitcoin") return 5;
  if (e.Kind == "rfc3161") return 4;
  if (e.Kind == "anchor") return 3;
  if (e.Kind == "server") return 1;
  return 0;
}

// Writes through a temporary file of its own (created exclusively, never
// through a planted link), so an earlier certificate is only replaced by a
// complete one. A certificate names the file, its label and its signer:
// like a backup, it is for this account alone until the user passes it on.
base::Status WritePrivate(const std::string& path, std::string_view data) {
  return platform::WriteFileAtomic(path, data, platform::Durability::kRenameOnly, 0600);
}

}  // namespace

std::string CertDir() {
  if (auto docs = platform::DocumentsDir(); !docs.empty()) return base::JoinPath({docs, "Verimo"});
  return base::JoinPath({platform::DataDir(), "certificates"});
}

std::string CertFileName(std::string_view hash, std::string_view lang) {
  return "Verimo_" + std::string(hash.substr(0, 12)) + "_" + std::string(i18n::Norm(lang)) + ".pdf";
}

base::Result<certificate::CertData> CertificateRecord(App& a, const api::Context& ctx, std::string_view hash) {
  // Every local proof is stored under 64 hex digits; anything else cannot
  // name one, and must not reach the file names built from it.
  if (!core::IsHashText(hash, core::HexCase::kEither)) return base::Fail("unknown proof");
  auto proof = a.Store().GetProof(hash);
  if (!proof) return base::Fail("unknown proof");

  // The server is asked first, so that the proof file holds its newest
  // record; a failed refresh is no error, the verification below decides.
  if (auto r = a.Poll().RefreshProof(ctx, hash); r && *r) {
    if (auto again = a.Store().GetProof(hash)) proof = std::move(again);
  }
  const store::Proof& p = *proof;
  auto raw = platform::ReadFile(a.Store().ProofPath(p.Hash));
  if (!raw) return base::Fail(base::CodedErr("cert_unknown", "no certificate: the proof file cannot be read", 409));

  // A certificate states what this computer checked, as a verification of
  // the proof file finds it, and nothing the proof file only claims.
  VerifyItem item;
  item.proofFile = true;
  item.item.Rel = p.Hash + ".verimo";
  item.item.raw = std::move(*raw);
  const VerifyResult r = a.Verifier().VerifyItems(ctx, {item});
  const bool positive = r.Verdict == "anchored" || r.Verdict == "sealed" || r.Verdict == "test";
  if (!positive || !base::EqualFoldAscii(r.Hash, p.Hash) || std::ranges::none_of(r.Evidence, Decisive))
    return base::Fail(NoCertificate(r));
  std::optional<wire::Bundle> bundle;
  if (!r.Proof.empty())
    if (auto b = wire::ParseBundle(r.Proof)) bundle = std::move(*b);

  std::optional<store::ProofFile> pf;
  if (auto f = a.Store().LoadProofFile(p.Hash)) pf = std::move(*f);

  certificate::CertData d;
  d.Lang = a.Lang();
  d.Name = p.Name;
  d.Mime = p.Mime;
  d.Size = p.Size;
  d.Files = p.Files;
  d.Hash = p.Hash;
  d.Label = p.Label;
  d.Status = r.Verdict;
  d.DeviceID = p.DeviceID;
  d.Prev = p.Prev;
  d.Next = p.Next;
  d.CategoryLabel = a.T("cat." + core::Category(p.Mime, p.Name));
  d.SealedAt = p.CapturedAt;
  d.ChunkRoot = p.Hash;
  d.ProvenAt = r.ProvenAt;
  if (pf && !pf->File.ChunkRoot.empty()) d.ChunkRoot = pf->File.ChunkRoot;
  if (pf && pf->File.Manifest) {
    for (const auto& m : pf->File.Manifest->Files) {
      if (d.Members.size() == certificate::kMaxListedMembers) break;
      d.Members.push_back({m.P, m.S});
    }
  }

  // Evidence, strongest first; the signer has a row of its own.
  std::vector<const Evidence*> checked;
  bool serverChecked = false, signerChecked = false;
  for (const auto& e : r.Evidence) {
    if (!e.Checked) continue;
    if (e.Kind == "server") {
      serverChecked = true;
      d.Issuer = e.Detail;
    }
    if (e.Kind == "signer") signerChecked = true;
    if (e.Kind == "test") d.Status = "test";
    if (e.Kind != "signer" && e.Kind != "device_clock") checked.push_back(&e);
  }
  std::ranges::stable_sort(checked, [](const Evidence* x, const Evidence* y) { return Strength(*x) > Strength(*y); });
  for (const Evidence* e : checked) d.Evidence.push_back(EvidenceSentence(d.Lang, ForPage(*e)));
  if (!checked.empty() && Strength(*checked.front()) > 0) {
    const Evidence& top = *checked.front();
    d.Headline = top.Kind;
    if (top.Kind == "rfc3161") d.HeadlineDetail = top.Detail;
    if (top.Kind == "bitcoin") d.BitcoinHeight = std::strtoll(firstField(top.Detail).c_str(), nullptr, 10);
  }
  if (d.Status == "test" && d.Headline != "bitcoin" && d.Headline != "rfc3161") d.Headline = "test";

  if (bundle) {
    d.Root = bundle->Root;
    if (bundle->ChunkRoot && !bundle->ChunkRoot->empty()) d.ChunkRoot = *bundle->ChunkRoot;
    d.Network = bundle->Network;
    d.VerifyURL = bundle->VerifyURL;
    // Only the server's own record says who signed and where the seal is
    // anchored; a proof file checked without it vouches for neither.
    if (serverChecked && bundle->Batch) {
      d.BlockHeight = bundle->Batch->BlockHeight;
      d.TxHash = bundle->Batch->TxHash;
      d.TxURL = bundle->Batch->TxURL;
      d.ContractHash = bundle->Batch->ContractHash;
      if (bundle->Batch->AnchoredAt > 0) d.AnchoredAt = bundle->Batch->AnchoredAt;
      if (d.Network.empty()) d.Network = bundle->Batch->Network;
    }
    if (signerChecked && bundle->Signer) {
      const wire::Signer& s = *bundle->Signer;
      d.SignerName = s.Name;
      d.SignerDomain = s.Domain;
      d.SignerVerified = s.Verified;
      d.SignerAt = s.Verified && s.VerifiedAt > 0 ? s.VerifiedAt : s.DeclaredAt;
      // Both clocks may be a little apart; the later of the two stands
      // for the moment of sealing.
      const int64_t sealed = std::max(bundle->CapturedAt, bundle->ReceivedAt);
      d.SignerLate = s.DeclaredAt > 0 && sealed > 0 && s.DeclaredAt > sealed;
    }
  }
  if (d.VerifyURL.empty()) d.VerifyURL = p.VerifyURL;
  if (d.VerifyURL.empty()) d.VerifyURL = a.Sealer().VerifyURL(p.Hash);
  if (d.Network.empty()) d.Network = p.Network;

  if (p.Thumb) {
    if (auto jpg = platform::ReadFile(a.Store().ThumbPath(p.Hash))) d.ThumbJPEG = std::move(*jpg);
  }
  return d;
}

base::Result<std::string> CertificatePDF(App& a, const api::Context& ctx, std::string_view hash) {
  auto d = CertificateRecord(a, ctx, hash);
  if (!d) return std::unexpected(d.error());
  return certificate::Certificate(*d, a.Clock());
}

base::Result<std::string> SaveCertificate(App& a, const api::Context& ctx, std::string_view hash) {
  auto pdf = CertificatePDF(a, ctx, hash);
  if (!pdf) return std::unexpected(pdf.error());
  const std::string dir = CertDir();
  // The folder is shared with backups, which keep it closed to others.
  if (auto s = platform::MakeDirs(dir, 0700); !s) return std::unexpected(s.error());
  (void)platform::CloseFolderToOthers(dir, false);
  const std::string path = base::JoinPath({dir, CertFileName(hash, a.Lang())});
  if (auto s = WritePrivate(path, *pdf); !s) return std::unexpected(s.error());
  a.Log().Printf("certificate %s", path.c_str());
  return path;
}

}  // namespace verimo::app
