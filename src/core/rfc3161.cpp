/*
 * Builds time-stamp requests, extracts tokens from replies and checks tokens against a set of root
 * certificates, all through OpenSSL. MakeRequest yields the request and its nonce; TokenFromReply
 * takes the reply with the same imprint, nonce and policy and checks that it answers that request,
 * but not the token's signature. That is left to VerifyToken, while InspectToken reports what a
 * token says without verifying it. Both decode through ParseToken and read their fields through
 * Claims. A TrustStore holds roots only, and OpenSSL's per-thread error queue is emptied after
 * calls that may fill it.
 */
#include "core/rfc3161.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/random.h"
#include "base/strings.h"

namespace verimo::core::rfc3161 {

namespace {

// Binds an OpenSSL free function to unique_ptr at compile time, so the deleter carries no state. F
// must match void(T*) exactly, which is why the BIOs below use BIO_free_all and not BIO_free,
// which returns int.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Freer<T, F>>;

// Frees the stack and drops one reference on each certificate in it, so whatever is pushed must
// bring a reference of its own.
void FreeCertStack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
// Frees the stack alone. The certificates in it are borrowed from a token and would be freed twice
// if they were popped here.
void FreeSignerStack(STACK_OF(X509)* s) { sk_X509_free(s); }
using CertStack = Owned<STACK_OF(X509), FreeCertStack>;

// The code is both the error's code and the start of its message, as "code: detail"; VerifyToken
// relies on that shape when it swaps one code for another.
base::Error TsaErr(std::string_view code, std::string detail = {}) {
  std::string msg(code);
  if (!detail.empty()) msg += ": " + detail;
  return base::CodedErr(std::string(code), msg);
}

// The text of OpenSSL's oldest queued error, with its data; the queue is
// cleared so nothing leaks into the next caller on this thread.
std::string TakeOpensslError() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  if (e) {
    const char* reason = ERR_reason_error_string(e);
    out = reason ? reason : "unknown error";
    // The data string belongs to the error queue, so it is copied into the result before the queue
    // is cleared.
    if (data && *data && (flags & ERR_TXT_STRING)) out += std::string(" (") + data + ")";
  }
  ERR_clear_error();
  return out;
}

// Parses the whole of `der` with a d2i function; empty when it does not
// parse or leaves bytes over.
template <class T, void (*F)(T*)>
Owned<T, F> DecodeOwned(T* (*d2i)(T**, const unsigned char**, long), std::string_view der) {
  if (der.empty()) return Owned<T, F>();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  Owned<T, F> v(d2i(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it consumed. If p stops short of the end, extra bytes follow the
  // structure and the value is dropped.
  if (v && p != end) v.reset();
  ERR_clear_error();
  return v;
}

// The imprint must be SHA-256 over the digest.
bool ImprintMatches(TS_TST_INFO* tst, const Digest& imprint) {
  TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(tst);
  if (!mi) return false;
  X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(mi);
  ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(mi);
  if (!alg || !msg) return false;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  // The algorithm is compared before the bytes, since another 32-byte hash would also pass the
  // length test.
  if (OBJ_obj2nid(oid) != NID_sha256) return false;
  return ASN1_STRING_length(msg) == 32 && std::memcmp(ASN1_STRING_get0_data(msg), imprint.data(), 32) == 0;
}

// The magnitude of a non-negative INTEGER, big-endian without leading zeros.
bool IntegerBytes(const ASN1_INTEGER* v, std::string& out) {
  if (!v) return false;
  Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(v, nullptr));
  if (!bn || BN_is_negative(bn.get())) return false;
  // Zero has no magnitude bytes, so it gives an empty string and still returns true.
  out.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return true;
}

// Lets two big-endian numbers be compared by value: 00 00 2a and 2a both become 2a, and zero
// becomes empty.
std::string_view StripZeros(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  return s;
}

// genTime in Unix ms; -1 when it cannot be read. Fractions of a second
// ("YYYYMMDDHHMMSS.fffZ") are kept to the millisecond.
int64_t GenTimeMs(TS_TST_INFO* tst) {
  const ASN1_GENERALIZEDTIME* t = TS_TST_INFO_get_time(tst);
  // The distance from the epoch, as libcrypto computes it (no timegm on
  // every platform).
  Owned<ASN1_TIME, ASN1_TIME_free> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, daySecs = 0;
  if (!t || !epoch || !ASN1_TIME_diff(&days, &daySecs, epoch.get(), t)) {
    ERR_clear_error();
    return -1;
  }
  // Widened before multiplying, because seconds since 1970 outgrow 32 bits. Times before 1970 are
  // turned away, which keeps -1 free to mean failure.
  int64_t secs = static_cast<int64_t>(days) * 86400 + daySecs;
  if (secs < 0) return -1;
  int64_t ms = 0;
  std::string_view s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<size_t>(ASN1_STRING_length(t)));
  // Fourteen digits of date and time fill indexes 0 to 13, so a fraction has its point at 14 and
  // its first digit at 15. ASN1_TIME_diff works in whole seconds, so the fraction is read from the
  // text here.
  if (s.size() > 15 && s[14] == '.') {
    int scale = 100;
    // The scale runs 100, 10, 1 and then 0, which ends the loop: ".25" gives 200 + 50 = 250 ms,
    // and ".1239" gives 123 because the fourth digit is dropped, not rounded.
    for (size_t i = 15; i < s.size() && s[i] >= '0' && s[i] <= '9' && scale > 0; ++i, scale /= 10)
      ms += (s[i] - '0') * scale;
  }
  return secs * 1000 + ms;
}

// Returns the first subject entry of the given type as UTF-8, whatever string type the certificate
// uses, or an empty string if there is none or it cannot be converted.
std::string NameEntry(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = name ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
  if (i < 0) return {};
  ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = v ? ASN1_STRING_to_UTF8(&utf8, v) : -1;
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The certificate that signed the token, from the certificates it carries.
X509* SignerOf(PKCS7* token) {
  if (!PKCS7_type_is_signed(token) || !token->d.sign) return nullptr;
  // No extra certificates are passed, so the signer must be among those the token carries;
  // MakeRequest asks the authority to include them. A token with several signers gives null, as
  // there would be no single authority to name.
  Owned<STACK_OF(X509), FreeSignerStack> signers(PKCS7_get0_signers(token, nullptr, 0));
  ERR_clear_error();
  if (!signers || sk_X509_num(signers.get()) != 1) return nullptr;
  return sk_X509_value(signers.get(), 0);  // owned by the token
}

std::string Pem(X509* cert) {
  Owned<BIO, BIO_free_all> b(BIO_new(BIO_s_mem()));
  if (!b || !PEM_write_bio_X509(b.get(), cert)) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // The data pointer is into the BIO's own buffer, so the text is copied out before b is released.
  return std::string(data, static_cast<size_t>(n));
}

// The policy OID, dotted; "" when absent or absurdly long.
std::string PolicyOf(TS_TST_INFO* tst) {
  const ASN1_OBJECT* policy = TS_TST_INFO_get_policy_id(tst);
  char buf[128];
  // The last argument forces dotted digits even for an OID OpenSSL has a name for. The return
  // value is the full text length even when the buffer was too small, so n >= 128 reveals a
  // truncated policy.
  int n = policy ? OBJ_obj2txt(buf, sizeof buf, policy, 1) : -1;
  return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf) : std::string();
}

// Collects what the token says about itself, with nothing verified. Only an unreadable genTime is
// an error; a missing serial, policy or signer leaves its field at its default or empty.
base::Result<TokenInfo> Claims(PKCS7* token, TS_TST_INFO* tst) {
  TokenInfo info;
  info.GenTimeMs = GenTimeMs(tst);
  if (info.GenTimeMs < 0) return base::Fail(TsaErr(kErrNotDer, "genTime"));
  info.Policy = PolicyOf(tst);
  std::string serial;
  if (IntegerBytes(TS_TST_INFO_get_serial(tst), serial)) {
    info.Serial = base::HexEncode(serial.data(), serial.size());
    size_t nz = info.Serial.find_first_not_of('0');
    // Hex has two digits a byte, so a serial of 0x0a arrives as "0a" and becomes "a". A serial of
    // zero arrives as an empty string and becomes "0".
    info.Serial = nz == std::string::npos ? "0" : info.Serial.substr(nz);
  }
  X509* signer = SignerOf(token);
  if (signer) {
    info.Authority = NameEntry(signer, NID_commonName);
    if (info.Authority.empty()) info.Authority = NameEntry(signer, NID_organizationName);
    info.ChainPem = Pem(signer);
  }
  // The signer is already first in ChainPem, and the others follow in token order. Comparing
  // pointers is enough to skip it, because SignerOf returns an element of this same stack. With no
  // stack, sk_X509_num gives -1 and the loop does not run.
  STACK_OF(X509)* certs = PKCS7_type_is_signed(token) && token->d.sign ? token->d.sign->cert : nullptr;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    if (c != signer) info.ChainPem += Pem(c);
  }
  return info;
}

// The two decoded forms of one token. A signer found through SignerOf points into token, so it
// must not outlive this struct.
struct Parsed {
  Owned<PKCS7, PKCS7_free> token;
  Owned<TS_TST_INFO, TS_TST_INFO_free> tst;
};

base::Result<Parsed> ParseToken(std::string_view der) {
  // Checked before decoding, so oversized input never reaches the ASN.1 parser; it also keeps the
  // length within the long that d2i takes.
  if (der.size() > kMaxReplySize) return base::Fail(TsaErr(kErrTooLarge));
  Parsed p;
  p.token = DecodeOwned<PKCS7, PKCS7_free>(d2i_PKCS7, der);
  if (!p.token) return base::Fail(TsaErr(kErrNotDer));
  // A PKCS7 of another content type decodes without trouble above; this is where it is refused.
  // The result is a separate object with its own owner.
  p.tst.reset(PKCS7_to_TS_TST_INFO(p.token.get()));
  ERR_clear_error();
  if (!p.tst) return base::Fail(TsaErr(kErrNotDer, "not a time-stamp token"));
  return p;
}

// The signer certificate must be for time-stamping only, and say so in a
// critical extension: a certificate whose usage is only advisory could be
// any server's.
bool HasCriticalTimeStampingOnly(X509* cert) {
  int i = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  if (i < 0 || !X509_EXTENSION_get_critical(X509_get_ext(cert, i))) return false;
  // Equality rather than a bit test: a certificate that also allows server authentication has a
  // further bit set and fails.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && X509_get_extended_key_usage(cert) == XKU_TIMESTAMP;
}

// Names the refusals for the error text. TokenFromReply lets 0 and 1 through, so they need no name
// here; a reply without status info comes out as "status -1".
std::string StatusName(long s) {
  switch (s) {
    case 2: return "rejection";
    case 3: return "waiting";
    case 4: return "revocation warning";
    case 5: return "revocation notification";
  }
  return base::Sprintf("status %ld", s);
}

}  // namespace

// ---------------------------------------------------------------------------

Request MakeRequest(const Digest& imprint, std::string_view policy) {
  // Returns the DER request with the nonce that TokenFromReply later needs. Any failure before
  // encoding returns an empty Request, so no nonce is handed out for a request that was not built.
  Request out;
  unsigned char nonce[8];
  base::RandomBytes(nonce, sizeof nonce);
  // For example 0x80 becomes 0x01 and 0xff becomes 0x7f. A set top bit would make DER add a zero
  // byte in front, so this keeps the encoded nonce at exactly eight bytes.
  nonce[0] = static_cast<unsigned char>((nonce[0] & 0x7f) | 0x01);  // positive, no leading zero
  out.Nonce.assign(reinterpret_cast<char*>(nonce), sizeof nonce);

  Owned<TS_REQ, TS_REQ_free> req(TS_REQ_new());
  Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> mi(TS_MSG_IMPRINT_new());
  Owned<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> n(ASN1_INTEGER_new());
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(nonce, sizeof nonce, nullptr));
  // Allocation failures leave nothing sensible to send; the caller sees an
  // empty request, which no authority grants.
  if (!req || !mi || !alg || !n || !bn || !BN_to_ASN1_INTEGER(bn.get(), n.get())) return {};
  if (!X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr)) return {};
  // The TS setters copy what they are given, so the local owners still free their own objects. The
  // final flag asks for the signing certificate inside the token, without which SignerOf finds no
  // signer.
  if (!TS_MSG_IMPRINT_set_algo(mi.get(), alg.get()) ||
      !TS_MSG_IMPRINT_set_msg(mi.get(), const_cast<unsigned char*>(imprint.data()), 32) ||
      !TS_REQ_set_version(req.get(), 1) || !TS_REQ_set_msg_imprint(req.get(), mi.get()) ||
      !TS_REQ_set_nonce(req.get(), n.get()) || !TS_REQ_set_cert_req(req.get(), 1))
    return {};
  if (!policy.empty()) {
    // The 1 accepts dotted notation only, so a policy given by name fails here. PolicyOf writes
    // the same notation, which lets TokenFromReply compare the two as strings.
    Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(std::string(policy).c_str(), 1));
    if (!oid || !TS_REQ_set_policy_id(req.get(), oid.get())) {
      ERR_clear_error();
      return {};
    }
  }
  unsigned char* der = nullptr;
  int len = i2d_TS_REQ(req.get(), &der);
  if (len > 0) out.Der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> TokenFromReply(std::string_view replyDer, const Digest& imprint,
                                         std::string_view nonce, std::string_view policy) {
  if (replyDer.size() > kMaxReplySize) return base::Fail(TsaErr(kErrTooLarge));
  auto resp = DecodeOwned<TS_RESP, TS_RESP_free>(d2i_TS_RESP, replyDer);
  if (!resp) return base::Fail(TsaErr(kErrNotDer));
  TS_STATUS_INFO* si = TS_RESP_get_status_info(resp.get());
  long status = si ? ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(si)) : -1;
  // 0 is granted and 1 is granted with modifications; both carry a token. Since the authority may
  // have changed something, the imprint, nonce and policy are still compared below.
  if (status != 0 && status != 1) {
    std::string detail = StatusName(status);
    const STACK_OF(ASN1_UTF8STRING)* text = si ? TS_STATUS_INFO_get0_text(si) : nullptr;
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(text); ++i) {
      const ASN1_UTF8STRING* t = sk_ASN1_UTF8STRING_value(text, i);
      // The first text follows the status name after a comma and later ones after semicolons, as
      // in "rejection, first text; second text".
      detail += (i ? "; " : ", ") +
                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                            static_cast<size_t>(ASN1_STRING_length(t)));
    }
    return base::Fail(TsaErr(kErrStatus, base::QuoteText(detail)));
  }
  PKCS7* token = TS_RESP_get_token(resp.get());
  TS_TST_INFO* tst = TS_RESP_get_tst_info(resp.get());
  if (!token || !tst) return base::Fail(TsaErr(kErrNotDer, "no token"));
  if (GenTimeMs(tst) < 0) return base::Fail(TsaErr(kErrNotDer, "genTime"));
  if (!ImprintMatches(tst, imprint)) return base::Fail(TsaErr(kErrImprint));
  std::string got;
  // A token without a nonce fails too, since IntegerBytes returns false for null. Zeros are
  // stripped because an INTEGER does not keep the leading zeros a caller's nonce may have.
  if (!IntegerBytes(TS_TST_INFO_get_nonce(tst), got) || StripZeros(got) != StripZeros(nonce))
    return base::Fail(TsaErr(kErrNonce));
  // An empty policy means the caller asked for none, so whatever the authority chose is accepted.
  if (!policy.empty() && PolicyOf(tst) != policy) return base::Fail(TsaErr(kErrPolicy, PolicyOf(tst)));
  // token belongs to resp, so it is encoded into a string of its own, without the reply's status
  // wrapper, in the form ParseToken reads.
  unsigned char* der = nullptr;
  int len = i2d_PKCS7(token, &der);
  if (len <= 0) {
    ERR_clear_error();
    return base::Fail(TsaErr(kErrNotDer, "token"));
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// ---------------------------------------------------------------------------

// The roots as certificates; every check builds its own X509_STORE from
// them so that the check time (the token's genTime) is never shared
// between threads.
struct TrustStore::Impl {
  CertStack roots{sk_X509_new_null()};
};

TrustStore::TrustStore() : impl_(std::make_shared<Impl>()) {}
TrustStore::~TrustStore() = default;
// Copies share one Impl and so the same roots. The factories below fill the stack before they
// return the store, and nothing in this code changes it afterwards.
TrustStore::TrustStore(const TrustStore&) = default;
TrustStore& TrustStore::operator=(const TrustStore&) = default;

namespace {

// Every certificate PEM_read finds in `b`; "" when it found some, else why not.
std::string ReadRoots(BIO* b, STACK_OF(X509)* into) {
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) sk_X509_push(into, c);
  // Reaching the end of the input is itself an error to PEM_read, so the queue holds an entry even
  // after a successful read.
  ERR_clear_error();
  return sk_X509_num(into) == 0 ? "no certificate" : "";
}

}  // namespace

base::Result<TrustStore> TrustStore::FromPem(std::string_view pem) {
  // The cap of 64 MiB also keeps the size within the int that BIO_new_mem_buf takes.
  if (pem.size() > (64u << 20)) return base::Fail(TsaErr(kErrTrust, "too large"));
  Owned<BIO, BIO_free_all> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  TrustStore t;
  std::string why = b ? ReadRoots(b.get(), t.impl_->roots.get()) : "out of memory";
  if (!why.empty()) return base::Fail(TsaErr(kErrTrust, why));
  return t;
}

base::Result<TrustStore> TrustStore::FromPemFile(const std::string& path) {
  Owned<BIO, BIO_free_all> b(BIO_new_file(path.c_str(), "r"));
  if (!b) {
    ERR_clear_error();
    return base::Fail(TsaErr(kErrTrust, "cannot open " + path));
  }
  TrustStore t;
  std::string why = ReadRoots(b.get(), t.impl_->roots.get());
  if (!why.empty()) return base::Fail(TsaErr(kErrTrust, why + " in " + path));
  return t;
}

base::Result<TrustStore> TrustStore::System() {
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  if (!store || !X509_STORE_set_default_paths(store.get())) {
    ERR_clear_error();
    return base::Fail(TsaErr(kErrTrust, "no system trust store"));
  }
  ERR_clear_error();
  TrustStore t;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    // The object may be a CRL, for which c is null. The store frees its certificates when this
    // function returns, so each one kept needs a reference of its own.
    if (c && X509_up_ref(c)) sk_X509_push(t.impl_->roots.get(), c);
  }
  if (sk_X509_num(t.impl_->roots.get()) == 0) return base::Fail(TsaErr(kErrTrust, "no system trust store"));
  return t;
}

// Lends the STACK_OF(X509) as a void pointer, and VerifyToken casts it back. The TrustStore keeps
// ownership, so the pointer must not be freed or outlive it.
void* TrustStore::Native() const { return impl_->roots.get(); }

// ---------------------------------------------------------------------------

base::Result<TokenInfo> InspectToken(std::string_view tokenDer) {
  auto p = ParseToken(tokenDer);
  if (!p) return base::Fail(p.error());
  return Claims(p->token.get(), p->tst.get());
}

// The cheap checks come first and give precise errors: imprint, a single signer, its key usage.
// Only then does OpenSSL check signature and chain, once at genTime and, if the chain is refused,
// once more without dates to tell an untrusted authority from a certificate outside its validity.
base::Result<TokenInfo> VerifyToken(std::string_view tokenDer, const Digest& imprint, const TrustStore& trust) {
  auto p = ParseToken(tokenDer);
  if (!p) return base::Fail(p.error());
  auto info = Claims(p->token.get(), p->tst.get());
  if (!info) return base::Fail(info.error());
  if (!ImprintMatches(p->tst.get(), imprint)) return base::Fail(TsaErr(kErrImprint));
  X509* signer = SignerOf(p->token.get());
  if (!signer) return base::Fail(TsaErr(kErrSignature, "no signer certificate in the token"));
  if (!HasCriticalTimeStampingOnly(signer)) return base::Fail(TsaErr(kErrEku));

  // One run of OpenSSL's check of the token against `trust`: at the token's
  // genTime, or (at_gen_time false) with no certificate's validity judged.
  auto check = [&](bool at_gen_time) -> base::Status {
    Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    if (!store) return base::Fail(TsaErr(kErrTrust, "out of memory"));
    auto* roots = static_cast<STACK_OF(X509)*>(trust.Native());
    // Adding takes a reference for the new store, so the shared roots are left as they are for
    // other checks.
    for (int i = 0; i < sk_X509_num(roots); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(roots, i));
    // Judge every certificate's validity at the token's genTime: a token made
    // while the authority's certificate was valid stays good after it expires.
    if (at_gen_time) {
      // The division drops milliseconds, as certificate validity is in whole seconds:
      // 1700000000250 is judged at 1700000000.
      X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(info->GenTimeMs / 1000));
    } else {
      X509_VERIFY_PARAM_set_flags(X509_STORE_get0_param(store.get()), X509_V_FLAG_NO_CHECK_TIME);
    }
    Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free> ctx(TS_VERIFY_CTX_new());
    // The context releases the imprint with OPENSSL_free, so it needs a buffer from OPENSSL_malloc
    // and not a pointer to the caller's digest.
    unsigned char* copy = static_cast<unsigned char*>(OPENSSL_malloc(32));
    if (!ctx || !copy) {
      OPENSSL_free(copy);
      return base::Fail(TsaErr(kErrTrust, "out of memory"));
    }
    std::memcpy(copy, imprint.data(), 32);
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
    TS_VERIFY_CTX_set_imprint(ctx.get(), copy, 32);  // the context frees it
    TS_VERIFY_CTX_set_store(ctx.get(), store.release());  // and the store
    ERR_clear_error();
    if (TS_RESP_verify_token(ctx.get(), p->token.get()) == 1) return {};
    // Peeked first, because TakeOpensslError empties the queue and the code decides which error is
    // returned. Both look at the oldest entry, so code and text belong together.
    unsigned long e = ERR_peek_error();
    std::string why = TakeOpensslError();
    if (ERR_GET_LIB(e) == ERR_LIB_TS && ERR_GET_REASON(e) == TS_R_CERTIFICATE_VERIFY_ERROR)
      return base::Fail(TsaErr(kErrUntrusted, why));
    if (ERR_GET_LIB(e) == ERR_LIB_TS && ERR_GET_REASON(e) == TS_R_MESSAGE_IMPRINT_MISMATCH)
      return base::Fail(TsaErr(kErrImprint));
    return base::Fail(TsaErr(kErrSignature, why));
  };
  auto at_gen_time = check(true);
  if (at_gen_time) return *info;
  // Only a refused chain can be a matter of dates. A bad signature or a wrong imprint is returned
  // as it is, without a second run.
  if (at_gen_time.error().code != kErrUntrusted) return base::Fail(at_gen_time.error());
  // A chain that holds once time is left out was refused for its dates: a
  // trusted authority's token dated outside its certificate's validity.
  if (check(false)) {
    std::string why = at_gen_time.error().message;
    // Takes off the old code and the two characters of ": ", so the new message does not carry two
    // codes in a row.
    if (base::HasPrefix(why, std::string(kErrUntrusted) + ": ")) why.erase(0, kErrUntrusted.size() + 2);
    return base::Fail(TsaErr(kErrValidity, why));
  }
  // The chain fails even with dates ignored, so the first run's untrusted error stands.
  return base::Fail(at_gen_time.error());
}

}  // namespace verimo::core::rfc3161
