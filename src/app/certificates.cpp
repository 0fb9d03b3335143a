#include "app/certificates.h"

#include <optional>

#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/seal_record.h"
#include "platform/folders.h"
#include "platform/files.h"
#include "wire/records.h"

namespace verimo::app {
namespace {

// The bundle kept in the proof file, if it is there and readable.
std::optional<wire::Bundle> StoredBundle(const std::optional<store::ProofFile>& pf) {
  if (!pf) return std::nullopt;
  std::string_view raw = base::TrimSpace(pf->Proof);
  if (raw.empty() || raw == "null") return std::nullopt;
  auto b = wire::ParseBundle(raw);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// Writes through a temporary file of its own (created exclusively, never
// through a planted link), so an earlier certificate is only replaced by a
// complete one. Certificates are documents for the user's viewers and mail
// programs, hence readable like any other document the user saves.
base::Status WriteReplacing(const std::string& path, std::string_view data, unsigned mode) {
  return platform::WriteFileAtomic(path, data, platform::Durability::kRenameOnly, mode);
}

}  // namespace

std::string CertDir() {
  if (auto docs = platform::DocumentsDir(); !docs.empty()) return base::JoinPath({docs, "Verimo"});
  return base::JoinPath({platform::DataDir(), "certificates"});
}

std::string CertFileName(std::string_view hash) {
  return "Verimo_" + std::string(hash.substr(0, 12)) + ".pdf";
}

base::Result<certificate::CertData> CertificateRecord(App& a, const api::Context& ctx, std::string_view hash) {
  // Every local proof is stored under 64 hex digits; anything else cannot
  // name one, and must not reach the file names built from it.
  if (!core::IsHashText(hash, core::HexCase::kEither)) return base::Fail("unknown proof");
  auto proof = a.Store().GetProof(hash);
  if (!proof) return base::Fail("unknown proof");

  // A failed or empty refresh is no error: the certificate shows what is stored.
  std::optional<wire::Bundle> bundle;
  if (auto r = a.Poll().RefreshProof(ctx, hash); r && *r) {
    bundle = std::move(**r);
    if (auto again = a.Store().GetProof(hash)) proof = std::move(again);
  }
  std::optional<store::ProofFile> pf;
  if (auto f = a.Store().LoadProofFile(hash)) pf = std::move(*f);
  if (!bundle) bundle = StoredBundle(pf);

  const store::Proof& p = *proof;
  certificate::CertData d;
  d.Lang = a.Lang();
  d.Name = p.Name;
  d.Mime = p.Mime;
  d.Size = p.Size;
  d.Files = p.Files;
  d.Hash = p.Hash;
  d.Label = p.Label;
  d.Status = p.Status;
  d.DeviceID = p.DeviceID;
  d.Network = p.Network;
  d.VerifyURL = p.VerifyURL;
  d.Prev = p.Prev;
  d.Next = p.Next;
  d.CategoryLabel = a.T("cat." + core::Category(p.Mime, p.Name));
  d.SealedAt = p.CapturedAt;
  d.ChunkRoot = p.Hash;
  if (d.VerifyURL.empty()) d.VerifyURL = a.Sealer().VerifyURL(p.Hash);
  if (pf && !pf->File.ChunkRoot.empty()) d.ChunkRoot = pf->File.ChunkRoot;

  if (bundle) {
    if (bundle->Signer) {
      d.SignerName = bundle->Signer->Name;
      d.SignerDomain = bundle->Signer->Domain;
      d.SignerVerified = bundle->Signer->Verified;
    }
    d.Root = bundle->Root;
    if (bundle->ChunkRoot && !bundle->ChunkRoot->empty()) d.ChunkRoot = *bundle->ChunkRoot;
    if (bundle->Batch) {
      d.BlockHeight = bundle->Batch->BlockHeight;
      d.TxHash = bundle->Batch->TxHash;
      d.TxURL = bundle->Batch->TxURL;
      d.ContractHash = bundle->Batch->ContractHash;
      if (bundle->Batch->AnchoredAt > 0) d.AnchoredAt = bundle->Batch->AnchoredAt;
    }
    if (d.Network.empty()) d.Network = bundle->Network;
  } else if (!p.Foreign) {
    auto s = a.Store().Settings();
    if (!s.SignerName.empty()) {
      d.SignerName = s.SignerName;
      d.SignerDomain = s.SignerDomain;
      d.SignerVerified = s.SignerVerified;
    }
  }

  if (d.Status == "queued" || d.Status == "failed") d.Status = "sealed";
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
  if (auto s = platform::MakeDirs(dir, 0755); !s) return std::unexpected(s.error());
  const std::string path = base::JoinPath({dir, CertFileName(hash)});
  if (auto s = WriteReplacing(path, *pdf, 0644); !s) return std::unexpected(s.error());
  a.Log().Printf("certificate %s", path.c_str());
  return path;
}

}  // namespace verimo::app
