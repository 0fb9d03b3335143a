// RFC 3161 time-stamp tokens through OpenSSL's TS API: asking an authority
// for a token over a digest, accepting its reply, and checking a token later
// against roots this computer trusts.
//
// Every function takes bytes from outside (replies, tokens from proof files)
// and never crashes on them: anything that does not parse or check is an
// error whose code names the reason, so callers can count and log it:
//
//   tsa: not der       the bytes are not a DER reply / token
//   tsa: too large     more than kMaxReplySize bytes
//   tsa: status        the authority did not grant the request (the message
//                      carries the status and its text)
//   tsa: imprint       the token's message imprint is not SHA-256 of the digest
//   tsa: nonce         the reply's nonce is not the request's
//   tsa: policy        the token's policy is not the one asked for
//   tsa: signature     the CMS signature does not verify, or no signer
//                      certificate is in the token
//   tsa: untrusted     the signer's chain does not reach a trusted root
//   tsa: validity      it does, but the genTime lies outside the validity of
//                      a certificate of the chain (expired, not yet valid)
//   tsa: eku           the signer certificate lacks the critical
//                      timeStamping extended key usage
//   tsa: trust         a trust store could not be loaded
//
// The code is Error::code; the message is "<code>: <detail>" or just the code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/fingerprint.h"

namespace verimo::core::rfc3161 {

// The largest reply (and token) accepted, in bytes. A real token with its
// certificate chain is a few KiB.
inline constexpr size_t kMaxReplySize = 64 * 1024;

// Error codes (see above).
inline constexpr std::string_view kErrNotDer = "tsa: not der";
inline constexpr std::string_view kErrTooLarge = "tsa: too large";
inline constexpr std::string_view kErrStatus = "tsa: status";
inline constexpr std::string_view kErrImprint = "tsa: imprint";
inline constexpr std::string_view kErrNonce = "tsa: nonce";
inline constexpr std::string_view kErrPolicy = "tsa: policy";
inline constexpr std::string_view kErrSignature = "tsa: signature";
inline constexpr std::string_view kErrUntrusted = "tsa: untrusted";
inline constexpr std::string_view kErrValidity = "tsa: validity";
inline constexpr std::string_view kErrEku = "tsa: eku";
inline constexpr std::string_view kErrTrust = "tsa: trust";

// A TimeStampReq ready to POST as application/timestamp-query.
struct Request {
  std::string Der;    // the DER request
  std::string Nonce;  // the nonce's raw big-endian bytes (8 random bytes, no leading zero byte)
};

// A version 1 request for `imprint` (the 32 raw bytes of a SHA-256 digest,
// sent as the message imprint with algorithm SHA-256), a fresh random
// nonce, certReq true, and `policy` (dotted OID) when one is given.
Request MakeRequest(const Digest& imprint, std::string_view policy = {});

// Accepts an authority's reply (a DER TimeStampResp) to the request for
// `imprint` with `nonce`: at most kMaxReplySize bytes, DER with nothing
// after it, status granted (or grantedWithMods), a token whose imprint is
// SHA-256 over `imprint`, whose nonce equals `nonce`, whose genTime reads,
// and whose policy is `policy` when one is given (dotted OID). Gives the DER
// TimeStampToken (a CMS ContentInfo). The signature is not checked here:
// VerifyToken does that.
base::Result<std::string> TokenFromReply(std::string_view replyDer, const Digest& imprint,
                                         std::string_view nonce, std::string_view policy = {});

// Roots trusted for time-stamp tokens. Copyable (shares the loaded store);
// safe to use from several threads at once once built.
class TrustStore {
 public:
  // Every certificate of a PEM file (at least one).
  static base::Result<TrustStore> FromPemFile(const std::string& path);
  // Every certificate of PEM text (at least one).
  static base::Result<TrustStore> FromPem(std::string_view pem);
  // OpenSSL's default locations (the system's trust store).
  static base::Result<TrustStore> System();

  TrustStore();
  ~TrustStore();
  TrustStore(const TrustStore&);
  TrustStore& operator=(const TrustStore&);

  // The roots, a STACK_OF(X509)* (for this library's use).
  void* Native() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What a token claims.
struct TokenInfo {
  int64_t GenTimeMs = 0;  // genTime, Unix ms (fractions of a second kept to the ms)
  std::string Authority;  // the signer certificate's commonName, else its organizationName
  std::string Policy;     // the policy OID, dotted
  std::string Serial;     // the serial number, lower-case hex without leading zeros ("0" for 0)
  std::string ChainPem;   // every certificate carried in the token, PEM, signer first
};

// Checks a DER TimeStampToken: at most kMaxReplySize bytes, DER, imprint is
// SHA-256 over `imprint`, the CMS signature verifies with the signer
// certificate carried in the token, that certificate chains to a root of
// `trust` with the validity of every certificate judged at the token's
// genTime, and it has the timeStamping extended key usage marked critical
// (the only purpose allowed). Gives what the token claims.
base::Result<TokenInfo> VerifyToken(std::string_view tokenDer, const Digest& imprint,
                                    const TrustStore& trust);

// What a token claims, nothing checked (for display and evidence kits).
// Errors: kErrTooLarge, kErrNotDer.
base::Result<TokenInfo> InspectToken(std::string_view tokenDer);

}  // namespace verimo::core::rfc3161
