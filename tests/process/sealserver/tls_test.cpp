// The program against a seal server over HTTPS whose certificate comes from
// a private certificate authority, made with openssl for the test: sealing
// and verifying work when the program is told about the authority, and a
// certificate it cannot trust (another authority's, or expired) is refused
// with a clear error, never accepted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/process.h"
#include "testutil/dev_calendar.h"
#include "testutil/subprocess.h"

namespace verimo::sealserver {
namespace {

using testutil::Proc;
using testutil::RunProc;
using testutil::TempDir;

// Each test makes throwaway authorities and certificates by running openssl, starts a real server
// process with one of them, and writes the URL that server announces into the settings of a
// temporary home. The verimo binary then runs as a child process against that home, and exit
// codes, printed text and, for refusals, the log decide the outcome. The order is fixed: an
// authority's files must exist before it can issue, and the server must have announced its port
// before the settings can name it.
const std::string kVerimo = std::string(VERIMO_BIN_DIR) + "/src/cmd/verimo";
const std::string kServer = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver";

void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A failed command marks the test as failed but does not stop it, and the callers below ignore the
// result. Later steps may then fail for want of a key or certificate, so the first reported
// failure is the telling one. `args` must not be empty, since the message prints `args[0]`.
bool OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::RunChild(argv);
  EXPECT_TRUE(r && r->exit_code == 0) << args[0] << ": " << (r ? r->out : r.error().message);
  return r && r->exit_code == 0;
}

// A certificate authority and server certificates for 127.0.0.1 it signed.
struct Authority {
  std::string dir, name;
  Authority(const std::string& dir, const std::string& name) : dir(dir), name(name) {
    // Key() and Cert() read the members, which the initializer list has already set. `-nodes`
    // leaves the key unencrypted, so openssl never stops to ask for a passphrase.
    OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", Key(),
             "-out", Cert(), "-days", "2", "-subj", "/CN=" + name});
  }
  std::string Key() const { return dir + "/" + name + ".key"; }
  std::string Cert() const { return dir + "/" + name + ".crt"; }
  // Issues a server certificate valid for `days` (negative: expired);
  // its chain and key files.
  std::pair<std::string, std::string> Issue(const std::string& server, int days) const {
    const std::string base = dir + "/" + server;
    // The tests connect by IP address, which is checked against the subject alternative names, so
    // the address must be listed here. It goes in at signing through `-extfile`, as the request
    // carries no such extension.
    Write(base + ".ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    OpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key",
             "-out", base + ".csr", "-subj", "/CN=127.0.0.1"});
    // With `days` at -1 the end date falls one day before now, so the certificate is already
    // expired when issued.
    OpenSSL({"x509", "-req", "-in", base + ".csr", "-CA", Cert(), "-CAkey", Key(), "-CAcreateserial", "-out",
             base + ".crt", "-days", std::to_string(days), "-extfile", base + ".ext"});
    return {base + ".crt", base + ".key"};
  }
};

struct TlsServer {
  // Declared before `proc` so that it is destroyed after it: the server process goes first, then
  // the calendar it was started with.
  testutil::DevCalendar cal;
  std::unique_ptr<Proc> proc;
  std::string url;
  TlsServer(const std::pair<std::string, std::string>& cert, const std::string& db) {
    proc = std::make_unique<Proc>(
        cal.Anchoring({kServer, "--listen", "127.0.0.1:0", "--db", db, "--tls-cert", cert.first, "--tls-key",
                       cert.second, "--batch-interval", "100ms"}),
        std::map<std::string, std::string>{});
    std::string line = proc->ReadLine();
    EXPECT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line;
    if (line.rfind("listening on ", 0) == 0) url = line.substr(13);
  }
};

// An empty `ca` leaves VERIMO_CA_FILE out altogether. The instance name comes from the last part
// of the temporary path, so /tmp/abc gives "tls-abc" and homes with different names get different
// instances.
std::map<std::string, std::string> Env(const TempDir& t, const std::string& ca) {
  std::map<std::string, std::string> env = {{"HOME", t.path()},
                                            {"VERIMO_HOME", t / "data"},
                                            {"XDG_RUNTIME_DIR", t.path()},
                                            {"XDG_DATA_HOME", t / "xdg-data"},
                                            {"XDG_CONFIG_HOME", t / "xdg-config"},
                                            {"VERIMO_INSTANCE", "tls-" + std::filesystem::path(t.path()).filename().string()},
                                            {"VERIMO_NO_BROWSER", "1"}};
  if (!ca.empty()) env["VERIMO_CA_FILE"] = ca;
  return env;
}

void PointAt(const TempDir& t, const std::string& server) {
  // The directory must stay the same as VERIMO_HOME in Env().
  Write(t / "data/settings.json", "{\n  \"server\": \"" + server + "\"\n}");
}

TEST(SealServerTls, ProgramSealsAndVerifiesThroughAPrivateAuthority) {
  TempDir t;
  Authority ca(t.path(), "team-ca");
  TlsServer srv(ca.Issue("seal", 2), t / "seals.db");
  ASSERT_FALSE(srv.url.empty());
  PointAt(t, srv.url);
  const std::string file = t / "report.txt";
  Write(file, "sealed over TLS");

  auto sealed = RunProc({kVerimo, "seal", "--cli", "--wait", "1m", file}, Env(t, ca.Cert()));
  EXPECT_EQ(sealed.code, 0) << sealed.out << sealed.err;
  EXPECT_NE(sealed.out.find("Anchored"), std::string::npos) << sealed.out;
  auto verified = RunProc({kVerimo, "verify", "--cli", file}, Env(t, ca.Cert()));
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("anchored"), std::string::npos) << verified.out;

  // Without the setting the system's authorities are asked, and they do not
  // know this one: the server counts as unreachable.
  auto untrusted = RunProc({kVerimo, "verify", "--cli", file}, Env(t, ""));
  EXPECT_EQ(untrusted.code, 1) << untrusted.out << untrusted.err;
  // The expected text stops at the colon before the port, which differs from run to run.
  EXPECT_NE(untrusted.out.find(": not verified \u2013 the seal server 127.0.0.1:"), std::string::npos) << untrusted.out;
}

TEST(SealServerTls, UntrustedOrExpiredCertificateIsRefused) {
  TempDir t;
  Authority ca(t.path(), "team-ca");
  Authority other(t.path(), "other-ca");
  struct Case {
    std::string name;
    std::pair<std::string, std::string> cert;
    std::string why;  // in curl's words
  };
  // The program is told to trust `ca` in both cases. The first certificate therefore fails on its
  // issuer alone, and the second, signed by the trusted authority, on its date alone.
  const std::vector<Case> cases = {
      {"another authority", other.Issue("foreign", 2), "unable to get local issuer certificate"},
      {"expired", ca.Issue("expired", -1), "certificate has expired"},
  };
  for (const Case& c : cases) {
    TlsServer srv(c.cert, ":memory:");
    ASSERT_FALSE(srv.url.empty()) << c.name;
    // A fresh home for each case keeps the log and queue of one from satisfying the checks of the
    // next.
    TempDir home;
    PointAt(home, srv.url);
    const std::string file = home / "a.txt";
    Write(file, "never sent to an untrusted server");
    // The seal stays queued, and the log says why.
    auto sealed = RunProc({kVerimo, "seal", "--cli", file}, Env(home, ca.Cert()));
    // A queued seal still exits with 0, while the verify below exits with 1 for the same refused
    // connection.
    EXPECT_EQ(sealed.code, 0) << c.name << "\n" << sealed.out << sealed.err;
    EXPECT_NE(sealed.out.find("Queued (No connection to the server)"), std::string::npos) << c.name << sealed.out;
    std::ifstream in(home / "data/verimo.log");
    // The `{}` becomes the end-of-stream iterator, so the whole log is read. If the file is
    // missing the string is empty and the search below fails.
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("SSL certificate problem: " + c.why), std::string::npos) << c.name << "\n" << log;
    auto verified = RunProc({kVerimo, "verify", "--cli", file}, Env(home, ca.Cert()));
    EXPECT_EQ(verified.code, 1) << c.name << "\n" << verified.out << verified.err;
    EXPECT_NE(verified.out.find(": not verified \u2013 the seal server 127.0.0.1:"), std::string::npos) << c.name << verified.out;
  }
}

}  // namespace
}  // namespace verimo::sealserver
