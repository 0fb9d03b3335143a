// A private time-stamp authority for tests, made with the `openssl` command
// in a temporary folder (removed with the fixture), so that tokens come from
// an implementation independent of the project's own code.
//
// What it makes (each certificate's key is an EC P-256 key):
//
//   root.pem          the trusted root CA ("Verimo Test Root"); valid from
//                     2019 to 2099 so that tokens dated in the past chain too
//   other.pem         a second root nobody trusts ("Verimo Other Root")
//   one TSA certificate per Signer below, issued by root.pem except
//   Signer::UntrustedCA, issued by other.pem.
//
// Signer        CN                          validity         timeStamping EKU
// ------------  --------------------------  ---------------  ----------------
// Good          Verimo Test TSA             2019 .. 2099     critical
// UntrustedCA   Verimo Untrusted TSA        2019 .. 2099     critical
// EkuNotCritical Verimo Lax TSA             2019 .. 2099     not critical
// Expired       Verimo Expired TSA          2020-01-01 ..    critical
//                                           2021-01-01
// NotYetValid   Verimo Future TSA           2090 .. 2091     critical
//
// Replies and tokens:
// - Reply(query, signer): the reply `openssl ts -reply` gives to a DER
//   TimeStampReq (e.g. rfc3161::MakeRequest's), genTime now. This is the
//   path the seal server's tests wrap behind a loopback HTTP listener.
// - Token(digest, signer): `openssl ts -query` (SHA-256, nonce, -cert) then
//   `-reply -token_out`: a token of the raw 32-byte digest, genTime now.
// - TokenAt(digest, signer, unixSeconds): a token with a chosen genTime (to
//   show an expired certificate passing for a token made while it was
//   valid), and the only way to a token of Signer::EkuNotCritical:
//   `openssl ts` always stamps "now" and refuses to sign with a certificate
//   whose timeStamping usage is not critical, so this one is built in
//   process with libcrypto (signed data with the signing-certificate
//   attribute, as `openssl ts` makes it; policy 1.3.6.1.4.1.57264.1.1, no
//   nonce).
// The tokens of `openssl ts` have policy 1.3.6.1.4.1.57264.1.1 (a request
// may ask for 1.3.6.1.4.1.57264.1.2; any other policy is rejected, which is
// how a test gets a "rejection" reply), accuracy 1 s, and the signer
// certificate when the request asks for it.
// Every call runs the openssl binary found on PATH; failures throw
// std::runtime_error with openssl's own output, so a test fails loudly.
// Reply and Token throw for Signer::EkuNotCritical (see above). Calls may
// come from several threads at once (one openssl runs at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/fingerprint.h"

namespace verimo::testutil {

class TsaFixture {
 public:
  enum class Signer { Good, UntrustedCA, EkuNotCritical, Expired, NotYetValid };

  // 2020-06-01T00:00:00Z: inside Signer::Expired's validity.
  static constexpr int64_t kInsideExpiredValidity = 1590969600;

  // Creates every certificate (a fraction of a second).
  TsaFixture();
  ~TsaFixture();
  TsaFixture(const TsaFixture&) = delete;
  TsaFixture& operator=(const TsaFixture&) = delete;

  // The folder with every file (root.pem, other.pem, <signer>.pem and
  // <signer>.key, tsa.cnf: the `openssl ts` configuration).
  const std::string& Dir() const;
  // Path and PEM text of the trusted root.
  std::string RootPemPath() const;
  std::string RootPem() const;
  // Path of the root nobody trusts (issuer of Signer::UntrustedCA).
  std::string OtherRootPemPath() const;
  // The signer's certificate and key files (PEM).
  std::string CertPath(Signer s) const;
  std::string KeyPath(Signer s) const;
  // The section of tsa.cnf that signs with `s` (for `openssl ts -reply -section`).
  static std::string Section(Signer s);

  // `openssl ts -reply` to the DER request `queryDer`: the DER reply.
  std::string Reply(std::string_view queryDer, Signer s = Signer::Good) const;
  // A DER TimeStampToken over `digest`, genTime now, signer certificate included.
  std::string Token(const core::Digest& digest, Signer s = Signer::Good) const;
  // A DER TimeStampToken over `digest` dated `unixSeconds`, signer
  // certificate included (signed in process; see above).
  // With `nonce` (raw big-endian bytes) the token carries it, as a reply to
  // a request with that nonce does.
  std::string TokenAt(const core::Digest& digest, Signer s, int64_t unixSeconds,
                      std::string_view nonce = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest whose hex a test holds (a batch root, a file's hash); throws
// on anything but 64 hex digits.
core::Digest DigestOf(const std::string& hex);

}  // namespace verimo::testutil
