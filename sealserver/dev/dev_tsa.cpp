// verimo-dev-tsa: an RFC 3161 time-stamp authority for development and
// tests on one computer. At its first start in a folder it makes its own
// certificate authority and time-stamping certificate there, both named as
// a development authority of this computer, and then answers
// application/timestamp-query POSTs on a loopback address with tokens
// signed by that certificate (OpenSSL's TS_RESP_CTX). Its tokens prove
// nothing to anyone who does not trust that folder's ca.pem.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/strings.h"

namespace {

using namespace verimo;

constexpr const char* kHelp = R"(Usage: verimo-dev-tsa --dir FOLDER [--listen HOST:PORT]

A time-stamp authority (RFC 3161) for development and tests on this
computer. At its first start in FOLDER it creates its own certificate
authority (ca.pem, ca.key) and time-stamping certificate (tsa.pem, tsa.key),
both named as a development authority of this computer; later starts use
them again. It answers POSTs of application/timestamp-query (any path) with
application/timestamp-reply, signed with tsa.pem, dated by this computer's
clock. Give ca.pem to the seal server with --tsa-ca: nobody else trusts it.

Flags:
  --dir FOLDER        Where the authority's keys and certificates live
                      (created readable by its owner only).
  --listen HOST:PORT  Loopback address to listen on (default 127.0.0.1:0,
                      a free port). The address in use is printed on
                      standard output: "listening on http://127.0.0.1:PORT".
  --help              Show this help.
)";

// A policy of this development authority (an OID from a random UUID, which
// needs no registration).
constexpr const char* kPolicy = "2.25.329800735698586629295641978511506172918";
// The body limit in bytes that main hands to the HTTP server. It also keeps the size_t to int cast
// in Reply within range, since 16384 fits an int.
constexpr size_t kMaxQuery = 16 * 1024;

// Turns a C free function into a deleter type without state. F must return void, which is why the
// BIOs below are held with BIO_free_all: BIO_free returns int and does not match.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
// A unique_ptr does not call its deleter on null, so the result of a failed OpenSSL constructor
// can be stored first and tested afterwards.
template <typename T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Freer<T, F>>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;

// Takes the oldest entry off this thread's OpenSSL error queue and appends its text to `what`.
// With an empty queue the result is just `what`, without a colon.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + (e ? std::string(": ") + buf : "");
}

// The buffer starts zeroed and gethostname is told of one byte less, so a name that is cut to fit
// still ends in a zero byte.
std::string HostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "this computer";
  return name;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds the
// old content or the new, not a half-written file. The mode is set before the first byte goes in,
// so a private key is not first written under the wider mode that the umask may give.
base::Status WriteFile(const std::filesystem::path& path, const std::string& data, mode_t mode) {
  const std::string tmp = path.string() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return base::Fail("cannot write " + tmp);
  ::fchmod(fileno(f), mode);
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose flushes the buffer, so a full disk may show up here rather than at fwrite. It stands
  // first in the condition so that the stream is closed after a short write too.
  if (std::fclose(f) != 0 || !ok) return base::Fail("cannot write " + tmp);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return base::Fail("cannot write " + path.string() + ": " + ec.message());
  return {};
}

// An empty file is not an error here: it gives an empty string, which LoadOrCreate then refuses
// when no PEM block is found in it.
base::Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail("cannot read " + path.string());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The null cipher and password write the key unencrypted; what protects it on disk is the 0600
// mode of its file and the 0700 mode of the folder.
std::string KeyPem(EVP_PKEY* k) {
  Owned<BIO, BIO_free_all> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // `p` points into memory that the BIO owns, so the text is copied into the returned string
  // before `b` is freed.
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string CertPem(X509* c) {
  Owned<BIO, BIO_free_all> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Builds the extension from text in the syntax of OpenSSL's configuration files. The context
// supplies the certificates that "hash" and "keyid:always" refer to: the first is computed from
// the public key of `cert`, the second copies the key identifier of `issuer`, so both must already
// be in place. X509_add_ext stores a copy, and `ext` is freed here.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1);
}

// A certificate for `key` named `cn`, issued by `issuer` (itself when null)
// and signed with `issuerKey`, valid from a day ago for `days`.
base::Result<Cert> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long days,
                            const std::vector<std::pair<int, const char*>>& exts) {
  Cert c(X509_new());
  if (!c) return base::Fail(OpenSSLError("certificate"));
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER form at 16 bytes or fewer: a first byte of 0xff becomes
  // 0x7f, where 0xff would need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get()));
  // This is a pointer into the certificate, not a copy, so the entries added through it change the
  // subject directly.
  X509_NAME* name = X509_get_subject_name(c.get());
  const std::string org = "Verimo development authority on this computer";
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // This copies the name as it stands now. For a self-issued certificate the source is its own
  // subject, so it has to come after the O and CN entries, or the issuer would be empty.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -86400);
  // Ten years as used below is 3650 * 86400 = 315360000 seconds, which fits even a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400);
  // The key must be set before the extensions, because the subject key identifier "hash" is
  // computed from it.
  X509_set_pubkey(c.get(), key);
  for (const auto& [nid, value] : exts)
    if (!AddExt(c.get(), issuer ? issuer : c.get(), nid, value)) return base::Fail(OpenSSLError("extension"));
  // Signing comes last, since the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  if (!X509_sign(c.get(), issuerKey, EVP_sha256())) return base::Fail(OpenSSLError("sign certificate"));
  return c;
}

// `key` is the private key that belongs to `cert`. The struct owns all three objects and can be
// moved but not copied; main keeps it alive for as long as the request handler refers to it.
struct Authority {
  Key key;
  Cert cert, ca;
};

// The folder's authority, made at its first use.
base::Result<Authority> LoadOrCreate(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  // The presence of tsa.pem alone decides whether the folder is complete. If a first start stops
  // before that file is written, the next start makes new keys and certificates and replaces
  // whatever was left.
  if (!std::filesystem::exists(dir / "tsa.pem")) {
    // caKey signs both certificates and is not needed to answer queries, so later starts do not
    // read ca.key.
    Key caKey(EVP_EC_gen("P-256")), tsaKey(EVP_EC_gen("P-256"));
    if (!caKey || !tsaKey) return base::Fail(OpenSSLError("key"));
    // The fixed text before the host name takes 25 characters for the CA and 26 for the TSA, so at
    // most 39 and 38 characters of the host name remain after the cut to 64.
    const std::string host = HostName();
    // A common name has at most 64 characters.
    auto ca = MakeCert(caKey.get(), ("Verimo development CA on " + host).substr(0, 64), nullptr,
                       caKey.get(), 3650,
                       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
    if (!ca) return base::Fail(ca.error());
    // OpenSSL accepts a certificate as time-stamp signer when timeStamping is its sole extended
    // usage and that extension is critical; otherwise setting the signer in Reply fails.
    // "keyid:always" needs the key identifier that the CA certificate received above.
    auto tsa = MakeCert(tsaKey.get(), ("Verimo development TSA on " + host).substr(0, 64), ca->get(), caKey.get(),
                        3650,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "critical,timeStamping"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"}});
    if (!tsa) return base::Fail(tsa.error());
    // The certificate that marks the folder as made comes last.
    for (const auto& [file, data, mode] :
         {std::tuple<const char*, std::string, mode_t>{"ca.key", KeyPem(caKey.get()), 0600},
          {"ca.pem", CertPem(ca->get()), 0644},
          {"tsa.key", KeyPem(tsaKey.get()), 0600},
          {"tsa.pem", CertPem(tsa->get()), 0644}})
      if (auto st = WriteFile(dir / file, data, mode); !st) return base::Fail(st.error());
  }
  // The files are read back even when they were written a moment ago, so a first start and a later
  // one go through the same loading code.
  Authority a;
  auto read_cert = [&](const char* file) -> base::Result<Cert> {
    auto pem = ReadFile(dir / file);
    if (!pem) return base::Fail(pem.error());
    // BIO_new_mem_buf does not copy its input. `pem` is declared before `b` and therefore outlives
    // it.
    Owned<BIO, BIO_free_all> b(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!c) return base::Fail("cannot read the certificate " + (dir / file).string());
    return c;
  };
  auto cert = read_cert("tsa.pem");
  auto ca = read_cert("ca.pem");
  if (!cert) return base::Fail(cert.error());
  if (!ca) return base::Fail(ca.error());
  auto pem = ReadFile(dir / "tsa.key");
  if (!pem) return base::Fail(pem.error());
  Owned<BIO, BIO_free_all> b(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  a.key.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!a.key) return base::Fail("cannot read the key " + (dir / "tsa.key").string());
  a.cert = std::move(*cert);
  a.ca = std::move(*ca);
  return a;
}

// Called by OpenSSL for the serial number of a token. A random 127-bit number needs no counter
// kept across restarts. The null second argument below makes BN_to_ASN1_INTEGER allocate the
// result, which goes to OpenSSL as a raw pointer.
ASN1_INTEGER* RandomSerial(TS_RESP_CTX*, void*) {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(b, sizeof b, nullptr));
  return BN_to_ASN1_INTEGER(bn.get(), nullptr);
}

// The DER reply to a DER query; every failure of the query is a reply with
// status "rejection", as TS_RESP_create_response gives it.
std::string Reply(const Authority& a, const std::string& query) {
  // The context holds the state of the request being answered, so a new one is made per call. An
  // empty return value means that no reply could be built at all, and main answers 500.
  Owned<TS_RESP_CTX, TS_RESP_CTX_free> ctx(TS_RESP_CTX_new());
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj(kPolicy, 1));
  // SHA-256 is the one digest added, so a query whose hash uses another algorithm is rejected, as
  // is one that asks for a policy other than kPolicy. The context takes its own references to the
  // certificate and key, so freeing it leaves `a` intact.
  if (!ctx || !policy || !TS_RESP_CTX_set_signer_cert(ctx.get(), a.cert.get()) ||
      !TS_RESP_CTX_set_signer_key(ctx.get(), a.key.get()) || !TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) ||
      !TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) || !TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()))
    return "";
  TS_RESP_CTX_set_serial_cb(ctx.get(), RandomSerial, nullptr);
  // The arguments are seconds, milliseconds and microseconds: tokens state an accuracy of one
  // second.
  TS_RESP_CTX_set_accuracy(ctx.get(), 1, 0, 0);
  Owned<BIO, BIO_free_all> in(BIO_new_mem_buf(query.data(), static_cast<int>(query.size())));
  Owned<TS_RESP, TS_RESP_free> resp(TS_RESP_create_response(ctx.get(), in.get()));
  if (!resp) return "";
  unsigned char* out = nullptr;
  // With `out` null, i2d_TS_RESP allocates the buffer itself. It has to be released with
  // OPENSSL_free once the bytes are copied.
  int n = i2d_TS_RESP(resp.get(), &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

bool Loopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// Returns the exit code 2 for a wrong command line, so main can return the call directly; failures
// after the flags are checked exit with 1.
int Usage(const std::string& message) {
  std::fprintf(stderr, "verimo-dev-tsa: %s\nRun verimo-dev-tsa --help for the flags.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, listen = "127.0.0.1:0";
  bool help = false;
  base::FlagSet flags;
  flags.String("dir", &dir);
  flags.String("listen", &listen);
  flags.Bool("help", &help);
  flags.Bool("h", &help);
  if (auto st = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) return Usage(st.error().message);
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!flags.Rest().empty()) return Usage("unexpected argument " + base::QuoteText(flags.Rest()[0]));
  if (dir.empty()) return Usage("--dir is needed");
  // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080", and the brackets
  // are then removed for binding. Without a colon the port text is empty and the check below
  // refuses the address.
  std::string host = listen.substr(0, listen.rfind(':'));
  if (base::HasPrefix(host, "[") && base::HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const std::string port_text = listen.rfind(':') == std::string::npos ? "" : listen.substr(listen.rfind(':') + 1);
  long port = std::strtol(port_text.c_str(), &end, 10);
  // `*end` catches trailing characters as in "80x". A number too large for long comes back as
  // LONG_MAX and fails the range test.
  if (port_text.empty() || *end || port < 0 || port > 65535) return Usage("--listen must be HOST:PORT");
  if (!Loopback(host)) return Usage("--listen must name a loopback host (127.0.0.1, localhost, [::1])");

  auto authority = LoadOrCreate(dir);
  if (!authority) {
    std::fprintf(stderr, "verimo-dev-tsa: %s\n", authority.error().message.c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the signal mask, so this must come before the first thread starts. The signals
  // then stay pending for sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httplib::Server http;
  std::mutex mu;  // one signing at a time: TS_RESP_CTX is made per reply, the key is shared
  http.set_payload_max_length(kMaxQuery);
  http.Post(R"(/.*)", [&](const httplib::Request& q, httplib::Response& r) {
    // The comparison is exact: a type followed by a parameter is answered with 415 too.
    if (q.get_header_value("Content-Type") != "application/timestamp-query") {
      r.status = 415;
      r.set_content("expected application/timestamp-query\n", "text/plain");
      return;
    }
    std::string reply;
    {
      std::lock_guard lock(mu);
      reply = Reply(*authority, q.body);
    }
    if (reply.empty()) {
      r.status = 500;
      return;
    }
    r.set_content(reply, "application/timestamp-reply");
  });
  // Binding happens before the address is printed, so the line can name the port the system
  // picked. Both branches report failure as -1.
  const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, static_cast<int>(port))
                                                                     ? static_cast<int>(port)
                                                                     : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "verimo-dev-tsa: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::thread serve([&] { http.listen_after_bind(); });
  std::printf("listening on http://%s:%d\n", host == "::1" ? "[::1]" : host.c_str(), bound);
  // Standard output is fully buffered when it is a pipe; without the flush a test waiting for this
  // line would hang.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // stop makes listen_after_bind return, which lets the join finish. The join must come before
  // main returns, because the handler refers to main's local variables and destroying a joinable
  // std::thread terminates the process.
  http.stop();
  serve.join();
  return 0;
}
