// The one-page certificate of authenticity for one proof, as PDF bytes.
//
// Certificate() lays out an A4 page from a CertData record with the PDF
// writer, the QR encoder and the translation table: a header band with the
// product icon, a status badge, a panel describing the file (with its
// thumbnail when there is one), the fact rows, the verification link with its
// QR symbol, and the issue line. A certificate in any language but English
// repeats the main headings in small English text. It never fails: a link too
// long for a QR symbol only leaves the symbol out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "pdf/pdf.h"

namespace verimo::certificate {

// A member of a sealed package, as listed on its certificate.
struct CertMember {
  std::string Path;
  int64_t Size = 0;
};

// Everything the page shows about one proof. Texts are UTF-8; times are Unix
// milliseconds shown in the local time zone. A certificate states only what
// was checked: the caller fills the evidence, the signer and the issuer from
// a verification that passed, never from local settings.
struct CertData {
  std::string Lang;           // language code, normalised here
  std::string Name;           // display name of the file or package; may be empty
  std::string CategoryLabel;  // already translated
  std::string Mime;           // may be empty
  int64_t Size = 0;           // bytes
  int Files = 0;              // files of a sealed package; 0 for a single file
  std::string Hash;           // the seal hash, 64 hex characters
  std::string ChunkRoot;
  std::string Label;          // the user's label; may be empty
  int64_t SealedAt = 0;       // when the file was captured, by the device's clock
  std::string Status;         // "anchored", "test", "sealed", "submitted", ...
  // The strongest checked evidence, which the headline names: "bitcoin",
  // "rfc3161", "anchor" (the seal server's record of its anchoring), "server"
  // or "test". Empty falls back to Status.
  std::string Headline;
  std::string HeadlineDetail;  // the authority's name for "rfc3161"
  int64_t ProvenAt = 0;        // the earliest time that checked evidence proves; 0 when none
  int64_t BitcoinHeight = 0;   // the Bitcoin block of a confirmed attestation
  std::vector<std::string> Evidence;  // one sentence per piece of checked evidence
  std::string SignerName, SignerDomain;  // the identity the seal server attached
  bool SignerVerified = false;
  int64_t SignerAt = 0;        // when that identity was verified, or else declared; 0 when unknown
  bool SignerLate = false;     // declared after the seal was made
  std::string Issuer;          // the seal server's public address (host[:port])
  std::string IssuerName;      // the name its operator declares; may be empty
  std::string DeviceID;
  std::string Network;        // Casper network; may be empty
  int64_t BlockHeight = 0;    // 0 when absent
  int64_t AnchoredAt = 0;     // 0 when absent
  std::string TxHash, TxURL;  // may be empty
  std::string ContractHash;   // may be empty
  std::string Root;           // Merkle root of the batch; may be empty
  // The public verification link. A link to a loopback address is not
  // printed: the certificate then says how else the proof can be checked.
  std::string VerifyURL;
  std::string Prev;           // hash of the previous version; may be empty
  std::vector<std::string> Next;  // hashes of newer versions
  std::string ThumbJPEG;      // JPEG thumbnail; may be empty
  std::vector<CertMember> Members;  // the first files of a package, in manifest order
};

// At most this many package members are listed; the rest are counted.
inline constexpr size_t kMaxListedMembers = 8;

// Whether `url` points to this computer (loopback or unspecified address,
// "localhost"), where no recipient of a certificate can follow it.
bool LocalLink(std::string_view url);

// The certificate as a PDF file. `clock` gives the issue time.
std::string Certificate(const CertData& d, const base::Clock& clock);
std::string Certificate(const CertData& d);

// The certificate as a document, before serialisation (for inspection).
pdf::Doc Layout(const CertData& d, int64_t now_ms);

// The product icon in the square of side `size` whose top-left corner is (x, y).
void DrawIcon(pdf::Page& p, double x, double y, double size);

// A status badge: a filled circle with a white check mark, or clock hands
// when `check` is false.
void seal(pdf::Page& p, bool check, double cx, double cy, double r, pdf::Color colour);

// `text` if it fits into `max_width`, otherwise "…" and as much of its end
// as fits (at least one code point).
std::string ellipsize(int font, std::string_view text, double size, double max_width);

// `n` with the thousands separator of the language: ’ (de), space (fr),
// . (it, es), comma otherwise.
std::string group(int64_t n, std::string_view lang);

// Whether a clickable link may be made for `url`: an https link shorter than
// 2048 bytes without spaces, quotes, angle brackets, backslashes or line
// breaks. Other links are printed but not clickable.
bool safeLink(std::string_view url);

}  // namespace verimo::certificate
