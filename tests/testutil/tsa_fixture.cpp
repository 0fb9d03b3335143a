/*
 * Builds a small certificate world in a temporary folder by running the openssl program, then
 * makes RFC 3161 time-stamp replies and tokens with it. One table of signers drives everything:
 * each row yields a key, a certificate and a configuration section. The constructor writes the
 * configurations and empty CA databases first, then issues the roots, then the signers under them;
 * later calls only use these and add freshly numbered files. Reply and Token run `openssl ts` one
 * at a time, while TokenAt assembles the signed data in-process with libcrypto. Failures surface
 * as std::runtime_error, and the folder goes away with the fixture.
 */
#include "testutil/tsa_fixture.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/strings.h"
#include "testutil/subprocess.h"

namespace verimo::testutil {

namespace {

// One row per signer. `name` ties the pieces together: "good" leads to good.key, good.csr,
// good.pem and the section tsa_good.
struct SignerSpec {
  const char* name;       // file stem and section suffix
  const char* cn;
  const char* ca;         // "root" or "other"
  const char* ext;        // extension section of ca.cnf
  const char* start;      // validity
  const char* end;
};

// The enumerator's value is the row index, so the rows must stand in the enum's order; a new
// signer needs its row here and its entry in kAll.
const SignerSpec& Spec(TsaFixture::Signer s) {
  // Apart from the names, each row departs from "good" in one way: the CA, the extension section
  // or the validity dates. A test that sees a different result can thus blame that one property.
  static const SignerSpec specs[] = {
      {"good", "Verimo Test TSA", "root", "v3_tsa", "20190101000000Z", "20990101000000Z"},
      {"untrusted", "Verimo Untrusted TSA", "other", "v3_tsa", "20190101000000Z", "20990101000000Z"},
      {"lax", "Verimo Lax TSA", "root", "v3_tsa_lax", "20190101000000Z", "20990101000000Z"},
      {"expired", "Verimo Expired TSA", "root", "v3_tsa", "20200101000000Z", "20210101000000Z"},
      {"future", "Verimo Future TSA", "root", "v3_tsa", "20900101000000Z", "20910101000000Z"},
  };
  return specs[static_cast<int>(s)];
}

// TsConfig and the constructor both loop over this list; a signer absent from it would have a row
// but no key, certificate or section.
constexpr TsaFixture::Signer kAll[] = {TsaFixture::Signer::Good, TsaFixture::Signer::UntrustedCA,
                                       TsaFixture::Signer::EkuNotCritical, TsaFixture::Signer::Expired,
                                       TsaFixture::Signer::NotYetValid};

// Binary mode keeps DER bytes as they are. An empty file gives an empty string; one that cannot be
// opened throws.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("tsa fixture: cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // This also catches a failed open, since writing to a stream that did not open leaves it failed.
  if (!f) throw std::runtime_error("tsa fixture: cannot write " + path);
}

// Proc starts its child with execve, which does not search PATH, so the program's path is worked
// out here.
std::string FindOpenssl() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "/usr/bin:/bin", ':')) {
    // An empty PATH entry stands for the current folder, as in a POSIX shell.
    std::string p = (dir.empty() ? std::string(".") : dir) + "/openssl";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  throw std::runtime_error("tsa fixture: no openssl on PATH");
}

// The CA configuration: two databases (root and other), the root's
// extensions and the TSA certificates' (critical and lax EKU).
std::string CaConfig(const std::string& dir) {
  std::string cfg;
  // The section names root_ca and other_ca are what Issue passes as -name, and the file names are
  // those that Key and Issue write.
  for (const char* ca : {"root", "other"}) {
    cfg += base::Sprintf(
        "[ %s_ca ]\n"
        "database = %s/%s-db/index.txt\n"
        "new_certs_dir = %s/%s-db\n"
        "serial = %s/%s-db/serial\n"
        "certificate = %s/%s.pem\n"
        "private_key = %s/%s.key\n"
        "default_md = sha256\n"
        "policy = policy_any\n"
        "unique_subject = no\n"
        "email_in_dn = no\n\n",
        ca, dir.c_str(), ca, dir.c_str(), ca, dir.c_str(), ca, dir.c_str(), ca, dir.c_str(), ca);
  }
  // The two TSA sections differ only in "critical" on extendedKeyUsage, which RFC 3161 requires
  // for a time-stamping certificate.
  cfg +=
      "[ policy_any ]\n"
      "commonName = supplied\n"
      "organizationName = optional\n\n"
      "[ v3_root ]\n"
      "basicConstraints = critical,CA:true\n"
      "keyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n\n"
      "[ v3_tsa ]\n"
      "basicConstraints = critical,CA:false\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = critical,timeStamping\n"
      "subjectKeyIdentifier = hash\n"
      "authorityKeyIdentifier = keyid\n\n"
      "[ v3_tsa_lax ]\n"
      "basicConstraints = critical,CA:false\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = timeStamping\n"
      "subjectKeyIdentifier = hash\n"
      "authorityKeyIdentifier = keyid\n";
  return cfg;
}

// The `openssl ts -reply` configuration: one section per signer.
std::string TsConfig(const std::string& dir) {
  std::string cfg = "[ tsa ]\ndefault_tsa = tsa_good\n\n";
  // The configuration holds only paths, so it can be written before the keys and certificates
  // exist. The sections share a single serial file, which is why Impl has a mutex.
  for (auto s : kAll) {
    const auto& sp = Spec(s);
    cfg += base::Sprintf(
        "[ tsa_%s ]\n"
        "serial = %s/tsaserial\n"
        "crypto_device = builtin\n"
        "signer_cert = %s/%s.pem\n"
        "signer_key = %s/%s.key\n"
        "signer_digest = sha256\n"
        "default_policy = 1.3.6.1.4.1.57264.1.1\n"
        "other_policies = 1.3.6.1.4.1.57264.1.2\n"
        "digests = sha256, sha384, sha512\n"
        "accuracy = secs:1\n"
        "clock_precision_digits = 3\n"
        "ordering = no\n"
        "tsa_name = no\n"
        "ess_cert_id_chain = no\n"
        "ess_cert_id_alg = sha256\n\n",
        sp.name, dir.c_str(), dir.c_str(), sp.name, dir.c_str(), sp.name);
  }
  return cfg;
}

// A stateless deleter with the freeing function as a template argument. The function must return
// void, which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Freer<T, F>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tsa fixture: ") + what);
}

}  // namespace

struct TsaFixture::Impl {
  // The folder lives as long as the fixture, so paths handed out by the accessors are valid only
  // until then.
  TempDir tmp;
  std::string dir;
  std::string openssl;
  std::mutex mu;  // one openssl ts at a time: they share the serial file
  // Atomic because TokenAt takes numbers without holding the mutex. File names and TokenAt's
  // serials draw on the same count: on a new fixture, Token uses query-0.tsq and token-1.der, and
  // a following TokenAt gets serial 5002.
  std::atomic<int> counter{0};

  // The empty environment leaves the child only PATH, so OpenSSL settings in the caller's
  // environment do not reach it. No shell is involved, so a subject with spaces stays one
  // argument. A child killed by a signal has a negative code and throws as well.
  std::string Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{openssl};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProc(argv, {});
    if (r.code != 0) {
      std::string cmd;
      for (const auto& a : args) cmd += " " + a;
      throw std::runtime_error("tsa fixture: openssl" + cmd + " failed: " + r.err + r.out);
    }
    return r.out;
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  // Only makes up a name; nothing is created, and callers append the file ending.
  std::string Fresh(const char* stem) { return Path(base::Sprintf("%s-%d", stem, counter++)); }

  void Key(const std::string& name) {
    Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Path(name + ".key")});
  }

  // Issues <name>.pem from <name>.key with `ca`'s database.
  void Issue(const std::string& name, const std::string& subject, const std::string& ca, const std::string& ext,
             const std::string& start, const std::string& end, bool selfsign) {
    // Needs <name>.key to exist already. The request carries the subject and public key; `openssl
    // ca` then sets the dates, which is how expired and not yet valid certificates come about.
    Run({"req", "-new", "-key", Path(name + ".key"), "-subj", subject, "-out", Path(name + ".csr")});
    std::vector<std::string> args{"ca", "-batch", "-notext", "-config", Path("ca.cnf"), "-name", ca + "_ca",
                                  "-extensions", ext, "-startdate", start, "-enddate", end,
                                  "-in", Path(name + ".csr"), "-out", Path(name + ".pem")};
    // A root signs its own request with its own key, because the CA certificate named in ca.cnf is
    // the very file this call produces.
    if (selfsign) {
      args.insert(args.end(), {"-selfsign", "-keyfile", Path(name + ".key")});
    }
    Run(args);
  }
};

TsaFixture::TsaFixture() : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.dir = m.tmp.path();
  if (m.dir.empty()) throw std::runtime_error("tsa fixture: no temporary folder");
  m.openssl = FindOpenssl();
  WriteAll(m.Path("ca.cnf"), CaConfig(m.dir));
  WriteAll(m.Path("tsa.cnf"), TsConfig(m.dir));
  WriteAll(m.Path("tsaserial"), "01\n");
  // `openssl ca` expects its database and serial file to be there; an empty index means nothing
  // has been issued. Serials are hexadecimal: the root takes 1000 itself and its first signer gets
  // 1001, while the other CA counts from 2000.
  for (const char* ca : {"root", "other"}) {
    std::filesystem::create_directory(m.Path(std::string(ca) + "-db"));
    WriteAll(m.Path(std::string(ca) + "-db/index.txt"), "");
    WriteAll(m.Path(std::string(ca) + "-db/serial"), std::string(ca) == "root" ? "1000\n" : "2000\n");
  }
  // Both roots come before the signers, since issuing a signer loads its CA's key and certificate.
  m.Key("root");
  m.Issue("root", "/O=Verimo Tests/CN=Verimo Test Root", "root", "v3_root", "20190101000000Z", "20990101000000Z",
          true);
  m.Key("other");
  m.Issue("other", "/O=Verimo Tests/CN=Verimo Other Root", "other", "v3_root", "20190101000000Z",
          "20990101000000Z", true);
  for (auto s : kAll) {
    const auto& sp = Spec(s);
    m.Key(sp.name);
    m.Issue(sp.name, std::string("/O=Verimo Tests/CN=") + sp.cn, sp.ca, sp.ext, sp.start, sp.end, false);
  }
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TsaFixture::~TsaFixture() = default;

const std::string& TsaFixture::Dir() const { return impl_->dir; }
std::string TsaFixture::RootPemPath() const { return impl_->Path("root.pem"); }
std::string TsaFixture::RootPem() const { return ReadAll(RootPemPath()); }
std::string TsaFixture::OtherRootPemPath() const { return impl_->Path("other.pem"); }
std::string TsaFixture::CertPath(Signer s) const { return impl_->Path(std::string(Spec(s).name) + ".pem"); }
std::string TsaFixture::KeyPath(Signer s) const { return impl_->Path(std::string(Spec(s).name) + ".key"); }
// Must match the section headers that TsConfig writes.
std::string TsaFixture::Section(Signer s) { return std::string("tsa_") + Spec(s).name; }

// Returns the whole time-stamp response, status included, whereas Token returns the bare token.
std::string TsaFixture::Reply(std::string_view queryDer, Signer s) const {
  auto& m = *impl_;
  if (s == Signer::EkuNotCritical)
    throw std::runtime_error("tsa fixture: openssl ts refuses to sign with a lax certificate; use TokenAt");
  // Held until the reply is read. Each openssl process reads and rewrites the serial file, so two
  // at once could issue the same serial.
  std::lock_guard lock(m.mu);
  std::string q = m.Fresh("query") + ".tsq", r = m.Fresh("reply") + ".tsr";
  WriteAll(q, queryDer);
  m.Run({"ts", "-reply", "-config", m.Path("tsa.cnf"), "-section", Section(s), "-queryfile", q, "-out", r});
  return ReadAll(r);
}

std::string TsaFixture::Token(const core::Digest& digest, Signer s) const {
  auto& m = *impl_;
  if (s == Signer::EkuNotCritical)
    throw std::runtime_error("tsa fixture: openssl ts refuses to sign with a lax certificate; use TokenAt");
  std::lock_guard lock(m.mu);
  std::string q = m.Fresh("query") + ".tsq", t = m.Fresh("token") + ".der";
  // -cert asks for the signer's certificate inside the token. The query also carries a random
  // nonce, the default of `openssl ts -query`.
  m.Run({"ts", "-query", "-digest", base::HexEncode(digest.data(), digest.size()), "-sha256", "-cert", "-out", q});
  m.Run({"ts", "-reply", "-config", m.Path("tsa.cnf"), "-section", Section(s), "-queryfile", q, "-token_out",
         "-out", t});
  return ReadAll(t);
}

// What TS_RESP_sign does, with the time and the signer chosen by the caller:
// `openssl ts` (and TS_RESP_CTX) stamp only "now" and refuse a certificate
// whose timeStamping usage is not critical.
std::string TsaFixture::TokenAt(const core::Digest& digest, Signer s, int64_t unixSeconds,
                                std::string_view nonce) const {
  // Takes no lock: it starts no process and writes no file. It first fills the TSTInfo, the
  // statement of what was stamped and when, then wraps it in signed data.
  auto& m = *impl_;
  std::string certPem = ReadAll(CertPath(s)), keyPem = ReadAll(KeyPath(s));
  // A memory BIO reads the string in place without a copy, so certPem and keyPem must outlive it.
  Owned<BIO, BIO_free_all> cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  Owned<X509, X509_free> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Owned<BIO, BIO_free_all> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  Check(cert && key, "cannot read the signer");

  Owned<TS_TST_INFO, TS_TST_INFO_free> tst(TS_TST_INFO_new());
  Check(TS_TST_INFO_set_version(tst.get(), 1), "version");
  // The same policy as default_policy in tsa.cnf. The TS_ setters below copy their arguments, so
  // each local owner still frees its own object.
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj("1.3.6.1.4.1.57264.1.1", 1));
  Check(policy && TS_TST_INFO_set_policy_id(tst.get(), policy.get()), "policy");
  Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> mi(TS_MSG_IMPRINT_new());
  Owned<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
  Check(mi && alg && X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr), "algorithm");
  Check(TS_MSG_IMPRINT_set_algo(mi.get(), alg.get()), "algorithm");
  Check(TS_MSG_IMPRINT_set_msg(mi.get(), const_cast<unsigned char*>(digest.data()), 32), "imprint");
  Check(TS_TST_INFO_set_msg_imprint(tst.get(), mi.get()), "imprint");
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
  Check(serial && ASN1_INTEGER_set(serial.get(), 5000 + m.counter++), "serial");
  Check(TS_TST_INFO_set_serial(tst.get(), serial.get()), "serial");
  // The time need not be the present: 1600000000 becomes 20200913122640Z, which lies inside the
  // expired signer's validity.
  Owned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> when(
      ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(unixSeconds)));
  Check(when && TS_TST_INFO_set_time(tst.get(), when.get()), "time");
  // The nonce is read as an unsigned big-endian number: bytes 01 00 give 256, and leading zero
  // bytes are lost. An empty nonce leaves the optional field out.
  if (!nonce.empty()) {
    Owned<BIGNUM, BN_free> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(nonce.data()),
                                        static_cast<int>(nonce.size()), nullptr));
    Owned<ASN1_INTEGER, ASN1_INTEGER_free> n(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    Check(n && TS_TST_INFO_set_nonce(tst.get(), n.get()), "nonce");
  }

  Owned<PKCS7, PKCS7_free> p7(PKCS7_new());
  Check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed), "signed data");
  // PKCS7_set_type sets version 1; CMS calls for 3 when the signed content is not plain data.
  Check(ASN1_INTEGER_set(p7->d.sign->version, 3), "signed data version");
  Check(PKCS7_add_certificate(p7.get(), cert.get()), "certificate");
  // The signer info belongs to p7 and must not be freed here. The signer has to be added before
  // PKCS7_dataInit, which sets up the digests the signers need.
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), cert.get(), key.get(), EVP_sha256());
  Check(si != nullptr, "signer info");
  // Signed attributes must be in place before PKCS7_dataFinal, because the signature is computed
  // over them.
  Check(PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_id_smime_ct_TSTInfo)),
        "content type");
  // Binds the signature to this certificate by its SHA-256 hash. No chain and no issuer serial are
  // included.
  Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> sc(
      OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), cert.get(), nullptr, 0));
  Check(sc != nullptr, "signing certificate");
  unsigned char* scDer = nullptr;
  int scLen = i2d_ESS_SIGNING_CERT_V2(sc.get(), &scDer);
  Check(scLen > 0, "signing certificate");
  // The attribute's value is the finished DER, embedded as a SEQUENCE. The buffer passes to seq,
  // and seq passes to the signer info when adding succeeds, so it is freed here only on failure.
  ASN1_STRING* seq = ASN1_STRING_new();
  ASN1_STRING_set0(seq, scDer, scLen);
  if (!PKCS7_add_signed_attribute(si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, seq)) {
    ASN1_STRING_free(seq);
    Check(false, "signing certificate");
  }

  // The inner content: an OCTET STRING of type id-ct-TSTInfo, filled by
  // PKCS7_dataFinal from what is written to the data BIO.
  PKCS7* inner = PKCS7_new();
  inner->d.other = ASN1_TYPE_new();
  // The type is set by hand because PKCS7_set_type does not accept TSTInfo as a content type.
  inner->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
  ASN1_TYPE_set(inner->d.other, V_ASN1_OCTET_STRING, ASN1_OCTET_STRING_new());
  // On success p7 owns inner, so only the failure path frees it.
  if (!PKCS7_set_content(p7.get(), inner)) {
    PKCS7_free(inner);
    Check(false, "content");
  }
  Owned<BIO, BIO_free_all> data(PKCS7_dataInit(p7.get(), nullptr));
  // The order matters: writing the TSTInfo feeds the digest, and PKCS7_dataFinal then stores the
  // content and signs.
  Check(data && i2d_TS_TST_INFO_bio(data.get(), tst.get()) && PKCS7_dataFinal(p7.get(), data.get()), "sign");

  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7.get(), &out);
  Check(n > 0, "encode");
  // The length is passed explicitly because DER may contain zero bytes. The string holds a copy,
  // so OpenSSL's buffer can be freed.
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

core::Digest DigestOf(const std::string& hex) {
  std::string raw;
  core::Digest d{};
  // The length check keeps the copy below within d: "abcd" is valid hex but decodes to two bytes,
  // so it throws.
  if (!base::HexDecode(hex, raw) || raw.size() != d.size()) throw std::runtime_error("not a SHA-256 in hex: " + hex);
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

}  // namespace verimo::testutil
