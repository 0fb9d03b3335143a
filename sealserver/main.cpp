// verimo-sealserver: a seal server for development and tests on one machine
// (SQLite, loopback) or for a team (PostgreSQL, TLS, several processes).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/rfc3161.h"
#include "sealserver/faults.h"
#include "sealserver/http_server.h"
#include "sealserver/log.h"
#include "sealserver/well_known.h"

namespace {

// Printed word for word by --help, with kFaultHelp after it. The defaults named here are written
// by hand and set again as initial values in main (8787, 5s, 10s, 40, casper-test), so a changed
// default has to be changed in both places.
constexpr const char* kHelp = R"(Usage: verimo-sealserver [flags]

A seal server for Verimo. It answers the seal-server API and keeps seals,
batches and signer identities in a database, so they survive a restart: an
SQLite file for one process on one machine, or PostgreSQL, which several
server processes (on one or more machines) share.

Anchoring is simulated: after the anchor delay each batch gets a made-up
block height, transaction hash, block hash and contract hash. Nothing is
written to any blockchain; the seals it issues prove nothing to anyone
outside the server's users.

Flags:
  --listen HOST:PORT    Address to listen on (default 127.0.0.1:8787). Without
                        --tls-cert and --tls-key only loopback hosts are
                        accepted: 127.0.0.1, localhost, [::1]; with them any
                        address ("0.0.0.0:8443" or "[::]:8443" for all). Port 0
                        picks a free port. The address in use is printed on
                        standard output as one line:
                        "listening on http://127.0.0.1:PORT".
  --db PATH|URL         SQLite database file (default verimo-sealserver.db in
                        the current folder), created readable by its owner
                        only; ":memory:" keeps everything in memory and loses
                        it at exit. A PostgreSQL URL
                        (postgresql://USER@HOST/DB) uses that database, which
                        several server processes may share; a password is
                        best kept in ~/.pgpass or PGPASSFILE, not on the
                        command line. The schema is created at the first
                        start.
  --tls-cert FILE       PEM certificate chain to serve HTTPS with (needs
                        --tls-key).
  --tls-key FILE        PEM private key of the certificate (needs --tls-cert).
  --max-connections N   Connections served at once (default from the
                        descriptor limit, at most 4096). When all are taken,
                        the connection idle for longest is closed for a new
                        one.
  --idle-timeout D      A connection waiting for its next request is closed
                        after this time (default 5s).
  --batch-interval D    How often the waiting ("sealed") seals are closed into
                        one Merkle batch, which makes them "submitted"
                        (default 5s). A duration is a number with a unit:
                        200ms, 5s, 1m, 1h.
  --anchor-delay D      Time from a batch to its simulated anchoring (default
                        10s). Anchored seals get their final status.
  --network NAME        Network named in bundles and batches (default
                        casper-test). The final status is "test" on
                        casper-test and "anchored" on any other name.
  --similar N           Largest Hamming distance, of the 256 bits of a visual
                        fingerprint, at which sealed images are reported as
                        look-alikes by /api/verify (default 40).
  --rate N              Submissions allowed per device and minute; more are
                        refused with status 429 "rate_limit" (default 0: no
                        limit).
  --rate-per-address N  Submissions allowed per client address and minute,
                        whatever device key they carry (default 0: no limit).
                        Behind a proxy every client has the proxy's address.
  --allow-devices FILE  Only the device IDs in FILE (one a line; blank lines
                        and lines starting with # are skipped) may submit
                        seals and identities; others are refused with status
                        403 "device_not_allowed". SIGHUP re-reads the file (a
                        file that cannot be read keeps the list in use).
  --tsa URL             An RFC 3161 time-stamp authority (http or https); may
                        be given several times. Every closed batch's Merkle
                        root is sent to each one; a token is kept only when
                        it is granted for that root and request, signed by a
                        certificate of --tsa-ca with the critical
                        timeStamping key usage, and dated within 5 minutes of
                        this server's clock. Refused and failed stamps are
                        logged, counted in /metrics and asked again with a
                        growing pause (1s doubling up to 5m). The tokens
                        travel in the bundle's batch.timestamps.
  --tsa-ca FILE         PEM roots the authorities' tokens must chain to
                        (default: the system's trust store).
  --tsa-interval D      Least time between two stamps of one authority by this
                        process (default 0: each batch at its close). Batches
                        closed meanwhile wait; their roots are joined in one
                        Merkle tree whose root is stamped, and each batch's
                        entry carries the path from its root to the stamped
                        one.
  --public-url URL      Base address of verification (/v/HASH) and transaction
                        links in bundles (default the listening address).
  --well-known-url URL  Where domain checks read the signer's file, with
                        "{domain}" standing for the domain (default
                        https://{domain}/.well-known/verimo.txt). Another value
                        must point to a loopback host; it exists for tests.
  --help                Show this help.

Operators: GET /healthz answers 200 while the database answers, else 503;
GET /metrics gives counters in Prometheus' text format. Log lines go to
standard error as key=value pairs. SIGTERM or SIGINT stops the server in
order: no new connections, requests under way are answered, then it exits.
SIGHUP re-reads --allow-devices.
)";

// Reads a whole number from 0 to 1,000,000 and leaves *out untouched on failure, so a default
// there survives. strtol skips leading blanks and takes a plus sign, so " 5" and "+5" pass, while
// "5x" fails because parsing stops before the end of the text.
bool ParseCount(const std::string& text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test, since strtol would return 0 for it with end at the
  // terminator. A number too large for long comes back as LONG_MAX and fails the upper limit,
  // which also makes the cast to int lossless.
  if (text.empty() || *end != '\0' || v < 0 || v > 1'000'000) return false;
  *out = static_cast<int>(v);
  return true;
}

// The device IDs of an --allow-devices file.
verimo::base::Result<std::set<std::string>> ReadDevices(const std::string& path) {
  using namespace verimo;
  // One malformed line fails the whole file, so a caller gets either a complete list or an error
  // and never part of a list. An ID given twice counts once, and a file of only comments gives an
  // empty set, not an error.
  std::ifstream f(path);
  if (!f) return base::Fail("cannot read " + path);
  std::set<std::string> ids;
  std::string line;
  // n counts blank and comment lines too, so the number in the error message is the one an editor
  // shows.
  for (int n = 1; std::getline(f, line); ++n) {
    const std::string id(base::TrimSpace(line));
    if (id.empty() || id[0] == '#') continue;
    if (!core::IsHexText(id, 32, core::HexCase::kLower))
      return base::Fail(base::Sprintf("%s line %d: a device ID is 32 lower-case hex characters", path.c_str(), n));
    ids.insert(id);
  }
  return ids;
}

// Returns the exit status for a wrong command line, so main can end with "return Usage(...)".
// Status 2 stands for bad flags, 1 for a database or server that did not start.
int Usage(const std::string& message) {
  std::fprintf(stderr, "verimo-sealserver: %s\nRun verimo-sealserver --help for the flags.\n", message.c_str());
  return 2;
}

}  // namespace

// Runs in a fixed order: read the flags, check them, block the signals, open the database, start
// the server and, with fault flags, the front before it. Then it waits for signals and stops
// everything. Every flag check comes before Store::Open, so a mistyped flag ends the program
// before the database is touched.
int main(int argc, char** argv) {
  using namespace verimo;
  std::string listen = "127.0.0.1:8787", db = "verimo-sealserver.db", network = "casper-test";
  // The counts are held as text and go through ParseCount after parsing, which gives each one its
  // own range and its own message.
  std::string similar = "40", rate = "0", public_url, well_known(sealserver::kWellKnownURL);
  std::string tls_cert, tls_key, max_connections = "0";
  base::Duration batch_interval = 5 * base::kSecond, anchor_delay = 10 * base::kSecond;
  base::Duration idle_timeout = 5 * base::kSecond;
  std::vector<std::string> tsa;
  std::string tsa_ca, rate_per_address = "0", allow_devices;
  base::Duration tsa_interval = 0;
  bool help = false;
  base::FlagSet flags;
  flags.String("listen", &listen);
  flags.String("db", &db);
  flags.Duration("batch-interval", &batch_interval);
  flags.Duration("anchor-delay", &anchor_delay);
  flags.String("network", &network);
  flags.String("similar", &similar);
  flags.String("rate", &rate);
  flags.String("public-url", &public_url);
  flags.String("rate-per-address", &rate_per_address);
  flags.String("allow-devices", &allow_devices);
  flags.Strings("tsa", &tsa);
  flags.String("tsa-ca", &tsa_ca);
  flags.Duration("tsa-interval", &tsa_interval);
  flags.String("well-known-url", &well_known);
  flags.String("tls-cert", &tls_cert);
  flags.String("tls-key", &tls_key);
  flags.String("max-connections", &max_connections);
  flags.Duration("idle-timeout", &idle_timeout);
  flags.Bool("help", &help);
  flags.Bool("h", &help);
  sealserver::FaultFlags faults;
  faults.Register(flags);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Parsing comes before the test for --help, so a command line that does not parse gets the usage
  // error even when it also asks for help.
  if (auto st = flags.Parse(args); !st) return Usage(st.error().message);
  if (help) {
    std::fputs(kHelp, stdout);
    std::fputs(sealserver::kFaultHelp, stdout);
    return 0;
  }
  // Tested after help, so "--help extra" still prints the help, while a stray word on its own is
  // refused instead of being silently ignored.
  if (!flags.Rest().empty()) return Usage("unexpected argument " + base::QuoteText(flags.Rest()[0]));

  sealserver::ServerConfig cfg;
  sealserver::Options opt;
  // True when exactly one of the two is given: both empty means plain HTTP, both set means HTTPS.
  if (tls_cert.empty() != tls_key.empty()) return Usage("--tls-cert and --tls-key go together");
  cfg.tlsCert = tls_cert;
  cfg.tlsKey = tls_key;
  if (auto st = sealserver::ParseListen(listen, cfg); !st) return Usage(st.error().message);
  // 0 leaves the cap to the descriptor limit, so it must pass; 1 is the only count that parses and
  // is still refused.
  if (!ParseCount(max_connections, &cfg.maxConnections) || (cfg.maxConnections > 0 && cfg.maxConnections < 2))
    return Usage("--max-connections must be 0 or a number of at least 2");
  if (idle_timeout <= 0) return Usage("--idle-timeout must be positive");
  cfg.idleTimeout = idle_timeout;
  if (batch_interval <= 0) return Usage("--batch-interval must be positive");
  if (anchor_delay < 0) return Usage("--anchor-delay must not be negative");
  // The distance is measured over the 256 bits of a fingerprint, so 256 already matches every
  // image and a larger number would have no meaning.
  if (!ParseCount(similar, &opt.similar) || opt.similar > 256) return Usage("--similar must be a number from 0 to 256");
  if (!ParseCount(rate, &opt.rate)) return Usage("--rate must be a number of at least 0");
  if (!ParseCount(rate_per_address, &opt.ratePerAddress))
    return Usage("--rate-per-address must be a number of at least 0");
  // Without a value no list was asked for and the service is never given one. An engaged but empty
  // set is different: the file was read and held no IDs.
  std::optional<std::set<std::string>> devices;
  if (!allow_devices.empty()) {
    auto ids = ReadDevices(allow_devices);
    if (!ids) return Usage("--allow-devices: " + ids.error().message);
    devices = std::move(*ids);
  }
  if (network.empty()) return Usage("--network must not be empty");
  if (well_known.find("{domain}") == std::string::npos) return Usage("--well-known-url must contain {domain}");
  // The built-in address is let through by exact comparison; any other text, even a slightly
  // different spelling of it, has to point to a loopback host.
  if (well_known != sealserver::kWellKnownURL && !sealserver::LoopbackURL(well_known))
    return Usage("--well-known-url must point to a loopback host");
  sealserver::FaultOptions fault_opt;
  if (faults.On()) {
    if (!tls_cert.empty()) return Usage("the fault flags serve plain HTTP only; leave out --tls-cert and --tls-key");
    if (auto st = faults.Resolve(fault_opt); !st) return Usage(st.error().message);
  }
  for (const auto& u : tsa)
    if (!base::HasPrefix(u, "http://") && !base::HasPrefix(u, "https://"))
      return Usage("--tsa must be an http or https URL: " + base::QuoteText(u));
  if (tsa_interval < 0) return Usage("--tsa-interval must not be negative");
  // The trust store is loaded only when at least one authority is named. Without --tsa, a --tsa-ca
  // file is not opened, so a wrong path there raises no error.
  if (!tsa.empty()) {
    auto trust = tsa_ca.empty() ? core::rfc3161::TrustStore::System() : core::rfc3161::TrustStore::FromPemFile(tsa_ca);
    if (!trust) return Usage("--tsa-ca: " + trust.error().message);
    opt.stamping.urls = tsa;
    opt.stamping.trust = std::move(*trust);
    opt.stamping.interval = tsa_interval;
  }
  cfg.batchInterval = batch_interval;
  opt.anchorDelay = anchor_delay;
  opt.network = network;
  opt.publicURL = public_url;
  opt.wellKnownURL = well_known;

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t set;
  // sigwait needs these three signals blocked in every thread, and a new thread inherits the mask
  // of the one that starts it. The mask must therefore be set before the log, the store and the
  // server can start threads. Otherwise a SIGTERM could reach a thread that has it unblocked and
  // end the process without the orderly stop.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed raises SIGPIPE, which ends the process by default.
  // Ignored, the write fails with EPIPE and only that connection is affected.
  signal(SIGPIPE, SIG_IGN);

  sealserver::EnableLog(stderr);
  auto store = sealserver::Store::Open(db);
  if (!store) {
    std::fprintf(stderr, "verimo-sealserver: %s\n", store.error().message.c_str());
    return 1;
  }
  // With faults, the real server moves to a port of its own behind the
  // fault-injecting front, which takes the listening address.
  sealserver::ServerConfig real_cfg = cfg;
  if (faults.On()) real_cfg.host = "127.0.0.1", real_cfg.port = 0;
  auto server = sealserver::SealServer::Start(real_cfg, std::move(*store), opt);
  if (!server) {
    std::fprintf(stderr, "verimo-sealserver: %s\n", server.error().message.c_str());
    return 1;
  }
  if (devices) (*server)->service().SetAllowedDevices(std::move(devices));
  std::unique_ptr<sealserver::FaultProxy> proxy;
  std::string url = (*server)->URL();
  if (faults.On()) {
    // The front can start only after the real server, since it needs the port the system picked
    // for it.
    auto p = sealserver::FaultProxy::Start(cfg.host, cfg.port, (*server)->port(), fault_opt);
    if (!p) {
      std::fprintf(stderr, "verimo-sealserver: %s\n", p.error().message.c_str());
      return 1;
    }
    proxy = std::move(*p);
    // An IPv6 host needs brackets in a URL, or its colons could not be told from the one before
    // the port. The port is asked of the proxy because --listen may have given 0.
    url = cfg.host == "::1" ? base::Sprintf("http://[::1]:%d", proxy->port())
                            : base::Sprintf("http://%s:%d", cfg.host.c_str(), proxy->port());
  }
  std::printf("listening on %s\n", url.c_str());
  // Output to a pipe or file is held in a buffer, so without the flush a script waiting for this
  // line to learn the port would not see it while the server runs.
  std::fflush(stdout);
  sealserver::Log("info", "started",
                  {{"url", url},
                   {"database", sealserver::IsPostgresURL(db) ? "postgresql" : "sqlite"},
                   {"anchoring", "simulated"},
                   {"network", network},
                   {"time_stamp_authorities", std::to_string(tsa.size())}});
  int sig = 0;
  // SIGHUP goes round the loop again; SIGINT and SIGTERM end it and lead to the stop below.
  // Signals are handled here one at a time in ordinary code, so reading files and logging are
  // allowed, which they would not be in a signal handler.
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) {
    // Without --allow-devices there is no file to read again, so SIGHUP does nothing, though it
    // still must be caught: its default action would end the process.
    if (allow_devices.empty()) continue;
    // The new list replaces the old one only after the whole file has been read and checked. A
    // missing file or one bad line is logged and the list in use stays.
    if (auto ids = ReadDevices(allow_devices); !ids) {
      sealserver::Log("error", "allowed devices not re-read", {{"error", ids.error().message}});
    } else {
      // Counted before the move, since a moved-from set no longer has a size to rely on.
      const size_t n = ids->size();
      (*server)->service().SetAllowedDevices(std::move(*ids));
      sealserver::Log("info", "allowed devices re-read", {{"count", std::to_string(n)}});
    }
  }
  sealserver::Log("info", "stopping", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
  // The front stops before the server it forwards to, so it is not left taking requests for a
  // server that has gone.
  if (proxy) proxy->Stop();
  (*server)->Stop();
  sealserver::Log("info", "stopped");
  // Lines are written in the background, so returning at once could lose "stopped" and those
  // before it. The two-second limit keeps a blocked standard error from holding up the exit.
  sealserver::FlushLog(std::chrono::seconds(2));
  return 0;
}
