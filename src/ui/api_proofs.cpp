// Proof endpoints: the list, one proof's detail, its actions, its
// certificate and its thumbnail.

#include "app/certificates.h"
#include "app/evidence.h"
#include "app/evidence_kit.h"
#include "app/proof_list.h"
#include "base/strings.h"
#include "core/bundle_check.h"
#include "core/fingerprint.h"
#include "platform/shell.h"
#include "platform/files.h"
#include "store/proof.h"
#include "ui/api.h"
#include "ui/api_bodies.h"
#include "wire/records.h"

namespace verimo::ui {

// The page's records come from ProofList as finished JSON text, so Raw puts them into the array
// without parsing them. An empty page still gives an items array and a total.
void API::hProofs(Request& r, Response& w) {
  const long long offset = ProofsOffset(r.Query("offset"));
  const long long limit = ProofsLimit(r.Query("limit"));
  auto page = app::ProofList(*app_, r.Query("q"), r.Query("filter"), offset, limit);
  base::JsonWriter v;
  v.BeginObject().Key("items").BeginArray();
  for (const auto& rec : page.Records) v.Raw(rec);
  v.EndArray().Field("total", static_cast<int64_t>(page.Total)).EndObject();
  writeJSON(w, v);
}

// Only an unknown hash makes this a 404. A record whose proof file cannot be loaded is still
// answered, with proof, proofPath and perhaps versions but none of the members taken from the
// file.
void API::hProof(Request& r, Response& w) {
  app::App& a = *app_;
  store::Store& st = a.Store();
  const std::string hash = PathHash(r);
  auto p = st.GetProof(hash);
  if (!p) return writeErr(w, 404, "not_found", "unknown proof");

  // The members in alphabetical order: bundle, checks, chunks, evidence,
  // file, manifestTotal, proof, proofPath, versions.
  base::JsonWriter v, evidence;
  v.BeginObject();
  if (auto pf = st.LoadProofFile(hash)) {
    const std::string raw(base::TrimSpace(pf->Proof));
    const bool has_bundle = !raw.empty() && raw != "null";
    // The stored text goes out as it is, before it is parsed. A bundle that does not parse, or
    // that names no hash, is therefore still shown, only without checks and evidence.
    if (has_bundle) v.Key("bundle").Raw(raw);
    if (has_bundle) {
      auto b = wire::ParseBundle(raw);
      if (b && !b->Hash.empty()) {
        v.Key("checks");
        core::CheckBundle(wire::FieldsOf(*b)).WriteJson(v);
        // The time stamps the stored bundle carries, checked here; what the
        // server states is in the bundle itself.
        std::vector<app::Evidence> stamps;
        (void)app::CheckTimestamps(api::Context::WithTimeout(kVersionsTimeout, nullptr, r.Done()), *b,
                                   app::EvidenceSources::From(st.Settings()), stamps);
        (void)app::SortEvidence(stamps);
        // The stamps go into a writer of their own because they are ready here, while their place
        // in the reply is after chunks.
        evidence.BeginArray();
        for (const auto& e : stamps) e.WriteJson(evidence);
        evidence.EndArray();
      }
    }
    // Counted before the move and the clear below empty the list; the page gets the number of
    // chunks instead of the chunks.
    v.Field("chunks", static_cast<int64_t>(pf->File.Chunks.size()));
    // A parsed bundle without stamps leaves "[]" here, so the member appears as an empty array. It
    // is missing only when no usable bundle was found.
    if (!evidence.str().empty()) v.Key("evidence").Raw(evidence.str());
    store::FileInfo file = std::move(pf->File);
    file.Chunks.clear();
    size_t total = 0;
    // Only a list longer than the limit is cut, and only then does manifestTotal appear. With a
    // limit of 100, a manifest of 100 files goes out whole and without a total, while one of 101
    // loses its last entry and reports 101. The cut touches this request's copy alone.
    if (file.Manifest && file.Manifest->Files.size() > kManifestShown) {
      total = file.Manifest->Files.size();
      file.Manifest->Files.resize(kManifestShown);
    }
    v.Key("file");
    file.WriteJson(v);
    if (total > 0) v.Field("manifestTotal", static_cast<int64_t>(total));
  }
  std::string versions;
  // The server is asked only on request, and not for proofs that are still queued or have failed.
  if (r.Query("versions") == "1" && p->Status != "queued" && p->Status != "failed") {
    // The chain is a nicety; without an answer in time it is left out.
    auto chain = a.Client()->Versions(api::Context::WithTimeout(kVersionsTimeout, nullptr, r.Done()), hash);
    if (chain) {
      base::JsonWriter c;
      c.BeginArray();
      for (const auto& l : *chain) l.WriteJson(c);
      c.EndArray();
      versions = c.str();
    }
  }
  // Read again: the record may have changed while the server was asked.
  if (auto now = st.GetProof(hash)) p = std::move(now);
  // If the record has gone in the meantime, p still holds the one read at the start.
  v.Key("proof");
  p->WriteJson(v);
  v.Field("proofPath", st.ProofPath(hash));
  if (!versions.empty()) v.Key("versions").Raw(versions);
  v.EndObject();
  writeJSON(w, v);
}

// The proof is looked up before the action, so an unknown hash is a 404 whatever the action. Each
// branch ends in its own reply, and the last line is reached only when no name matched.
void API::hProofAction(Request& r, Response& w) {
  app::App& a = *app_;
  store::Store& st = a.Store();
  const std::string hash = PathHash(r);
  const std::string action = r.PathValue("action");
  auto p = st.GetProof(hash);
  if (!p) return writeErr(w, 404, "not_found", "unknown proof");

  // The address is checked before it reaches the system, also when it comes from a stored record.
  // The reply repeats the link once it was opened.
  auto url_reply = [&](const std::string& link) {
    if (!platform::SafeExternalURL(link)) return apiErr(w, platform::ErrUnsafeURL());
    if (auto o = platform::OpenURL(link); !o) return apiErr(w, o.error());
    base::JsonWriter v;
    v.BeginObject().Field("url", link).EndObject();
    writeJSON(w, v);
  };

  if (action == "cert") {
    auto path = app::SaveCertificate(a, api::Context::WithTimeout(kCertTimeout, nullptr, r.Done()), hash);
    if (!path) return apiErr(w, path.error());
    // The body is optional: when it is missing or does not decode, CertBody keeps its defaults.
    CertBody b;
    if (auto j = readBody(r))
      if (auto d = DecodeCert(*j)) b = *d;
    // The certificate is saved whether or not a program opens it; the page
    // then says where it is.
    std::string open_error;
    if (b.Open)
      if (auto o = platform::OpenPath(*path); !o) open_error = o.error().text();
    base::JsonWriter v;
    v.BeginObject().OmitEmpty("openError", open_error).Field("path", *path).EndObject();
    return writeJSON(w, v);
  }
  if (action == "retry") {
    if (auto s = a.Poll().Retry(hash); !s) return apiErr(w, s.error());
    return writeOK(w);
  }
  if (action == "reveal") {
    (void)platform::Reveal(st.ProofPath(hash));
    return writeOK(w);
  }
  // There is no substitute for a transaction address that fails the check; the request then ends
  // in an error.
  if (action == "open-tx") return url_reply(p->TxURL);
  if (action == "refresh") {
    auto b = a.Poll().RefreshProof(api::Context::WithTimeout(kRefreshTimeout, nullptr, r.Done()), hash);
    if (!b) return apiErr(w, b.error());
    // p dates from before the refresh, so the record is read again and the old one serves only if
    // it has gone.
    auto now = st.GetProof(hash);
    base::JsonWriter v;
    (now ? *now : *p).WriteJson(v);
    return writeJSON(w, v);
  }
  if (action == "version") {
    PathBody b;
    if (auto j = readBody(r))
      if (auto d = DecodePath(*j)) b = *d;
    std::string path = b.Path;
    // Without a path in the body the user picks a file. An empty choice counts as canceled, and of
    // several files only the first is used.
    if (path.empty()) {
      auto chosen = platform::PickFiles(a.T("act.version"), false, "");
      if (!chosen) return apiErr(w, chosen.error());
      if (chosen->empty()) return apiErr(w, platform::ErrCanceled());
      path = chosen->front();
    }
    // Prev ties the new seal to this proof, and the label is carried over from it. The reply names
    // the job and does not wait for its result.
    app::SealOptions o;
    o.Each = true;
    o.Label = p->Label;
    o.Prev = hash;
    o.Source = "manual";
    auto id = a.Sealer().SealPaths({path}, o);
    if (!id) return apiErr(w, id.error());
    base::JsonWriter v;
    v.BeginObject().Field("job", *id).EndObject();
    return writeJSON(w, v);
  }
  if (action == "open-verify") {
    std::string link = p->VerifyURL;
    // A stored link that fails the check is replaced by one built from the configured server and
    // the hash. url_reply checks whichever of the two is used.
    if (!platform::SafeExternalURL(link)) {
      link = wire::VerifyURL(st.Settings().Server, hash);
    }
    return url_reply(link);
  }
  if (action == "reveal-file") {
    if (p->Path.empty()) return writeErr(w, 404, "not_found", "no local path");
    if (auto o = platform::Reveal(p->Path); !o) return apiErr(w, o.error());
    return writeOK(w);
  }
  writeErr(w, 404, "not_found", "unknown action");
}

void API::hCertPDF(Request& r, Response& w) {
  const std::string hash = PathHash(r);
  if (!core::IsHashText(hash, core::HexCase::kEither)) return writeErr(w, 400, "bad_hash", "bad hash");
  auto pdf = app::CertificatePDF(*app_, api::Context::WithTimeout(kCertTimeout, nullptr, r.Done()), hash);
  if (!pdf) return apiErr(w, pdf.error());
  // Status and headers are set only once the PDF exists, so a failure before this point goes out
  // as an ordinary error reply.
  w.status = 200;
  w.SetHeader("Content-Type", "application/pdf");
  w.SetHeader("Content-Disposition", "inline; filename=\"" + app::CertFileName(hash, app_->Lang()) + "\"");
  w.body = std::move(*pdf);
}

// The evidence kit of one of this device's seals, from its proof file: what
// a recipient checks with standard tools.
void API::hEvidenceZip(Request& r, Response& w) {
  // Lowered first, so that a hash typed in capitals passes the lower-case check on the next line.
  const std::string hash = base::AsciiLower(PathHash(r));
  if (!core::IsHashText(hash, core::HexCase::kLower)) return writeErr(w, 400, "bad_hash", "bad hash");
  auto pf = app_->Store().LoadProofFile(hash);
  if (!pf) return writeErr(w, 404, "not_found", "no proof file");
  // raw is a view into pf->Proof, so pf must stay alive and unchanged until the bundle is parsed.
  const std::string_view raw = base::TrimSpace(pf->Proof);
  if (raw.empty() || raw == "null") return writeErr(w, 409, "not_batched", "the seal server has not answered yet");
  auto b = wire::ParseBundle(raw);
  // A bundle that parses but belongs to another hash is refused as well, so a kit cannot be built
  // from a mixed-up proof file.
  if (!b || !base::EqualFoldAscii(b->Hash, hash)) return writeErr(w, 409, "bad_proof", "the proof file's bundle is damaged");
  auto kit = app::BuildEvidenceKit(*b, pf->File.Name, pf->File.Manifest);
  if (!kit) return writeErr(w, 409, "not_batched", kit.error().text());
  auto zip = app::EvidenceKitZip(*kit);
  if (!zip) return apiErr(w, zip.error());
  w.status = 200;
  w.SetHeader("Content-Type", "application/zip");
  // For a hash that starts with 0123456789abcdef the download is called
  // Verimo_0123456789ab_evidence.zip.
  w.SetHeader("Content-Disposition", "attachment; filename=\"Verimo_" + hash.substr(0, 12) + "_evidence.zip\"");
  w.body = std::move(*zip);
}

void API::hThumb(Request& r, Response& w) {
  const std::string hash = PathHash(r);
  // The hash becomes part of a file path, so other text is turned away before the disk is touched.
  if (!core::IsHashText(hash, core::HexCase::kEither)) return writeNotFound(w);
  const std::string path = app_->Store().ThumbPath(hash);
  auto data = platform::ReadFile(path);
  auto info = platform::FileAt(path);
  if (!data || !info || info->kind != platform::FileKind::kFile) return writeNotFound(w);
  // Whole milliseconds, with the rest dropped: 1,999,999 ns becomes 1 ms.
  const int64_t modified_ms = info->mod_ns / 1000000;
  ServeContent(r, w, "image/jpeg", std::move(*data), modified_ms);
  w.SetHeader("Cache-Control", "max-age=3600");
}

}  // namespace verimo::ui
