// Certificates of the local proofs: the certificate record of one proof, its
// PDF, and saving that PDF into the certificate folder.
//
//   auto pdf = app::CertificatePDF(*app, api::Context::WithTimeout(12s), hash);
//   auto path = app::SaveCertificate(*app, ctx, hash);  // .../Verimo/Verimo_0123456789ab_de.pdf
#pragma once

#include <string>
#include <string_view>

#include "api/client.h"
#include "app/app.h"
#include "base/error.h"
#include "certificate/certificate.h"

namespace verimo::app {

// Where certificates (and by default backups) go: the documents folder
// joined with "Verimo", or the data folder's "certificates" folder when
// there is no documents folder.
std::string CertDir();

// "Verimo_" + the first 12 characters of the hash + "_" + the language + ".pdf":
// certificates of one proof in several languages live side by side.
std::string CertFileName(std::string_view hash, std::string_view lang);

// The certificate record of a local proof ("unknown proof" when there is
// none). The proof is refreshed from the server first, within `ctx`, and
// its proof file is then verified as anyone's would be: a certificate is
// drawn only when that verification is positive and rests on checked
// evidence. Otherwise the error's code says why none can be made
// (cert_mismatch, cert_offline, cert_unknown, cert_revoked, cert_unchecked).
// The signer, the anchoring and the issuer come from the server's checked
// record only, never from this computer's settings. The store is changed
// only by the refresh.
base::Result<certificate::CertData> CertificateRecord(App& a, const api::Context& ctx, std::string_view hash);

// The certificate of a local proof as PDF bytes.
base::Result<std::string> CertificatePDF(App& a, const api::Context& ctx, std::string_view hash);

// Writes the certificate to CertDir()/CertFileName(hash, language), replacing
// an earlier one, and returns the file's path. File and folder are the
// user's alone (0600 in 0700), like backups.
base::Result<std::string> SaveCertificate(App& a, const api::Context& ctx, std::string_view hash);

}  // namespace verimo::app
