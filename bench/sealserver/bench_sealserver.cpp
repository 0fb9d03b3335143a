// The seal server alone: how many seals it accepts per second, on each of
// its databases, in one run.
//
//   ninja -C build bench_sealserver && build/bench/sealserver/bench_sealserver [BATCHES_PER_CONNECTION]
//
// A load driver submits pre-signed batches of 500 new seals from 4
// connections at once (after one untimed batch from each, which warms the
// server), to each of three set-ups on a fresh database:
// SQLite with one server process, PostgreSQL (a throwaway cluster) with one
// process, and PostgreSQL with two processes (two connections each). It
// prints the seals accepted per second of each next to what `openssl speed
// -seconds 2 ecdsap256` measures for one core's signature checks in the
// same run (before and after the load, averaged), times the cores. Each
// seal costs the server one signature check. Goals: SQLite at least 0.60 of
// that baseline; PostgreSQL with one process at least 0.8 × SQLite; two
// processes at least 0.9 × one (sharing the database costs nothing
// measurable).
//
// Then time-stamping: SQLite with one process, batches closed every 200 ms,
// without authorities against with the project's development time-stamp
// authority (verimo-dev-tsa, on loopback), two rounds each, interleaved;
// the best of each is compared. Goal: with stamping at least 0.95 × without
// (stamps are asked per batch, off the seals' path). The line says how many
// of the batches had their token when the server stopped.
//
// The PostgreSQL lines also give the cluster's CPU time: its backends share
// the two cores with the server's signature checks, so what the database
// spends shows in the wall time. With VERIMO_PG_STATEMENTS=1 in the
// environment the statements that took the database's time follow each
// PostgreSQL set-up, on standard error.
#include <httplib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "base/processors.h"
#include "base/strings.h"
#include "core/device_key.h"
#include "core/fingerprint.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "seal_server_proc.h"
#include "testutil/pg_cluster.h"
#include "wire/records.h"

using namespace verimo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kConnections = 4;
constexpr int kBatch = 500;

// One core's ECDSA P-256 verifications per second, by openssl's own count.
double OpensslVerifyRate() {
  auto r = platform::RunChild({"openssl", "speed", "-seconds", "2", "ecdsap256"});
  if (!r || r->exit_code != 0) return 0;
  std::istringstream in(r->out);
  std::string line;
  double rate = 0;
  while (std::getline(in, line)) {
    if (line.find("nistp256") == std::string::npos || line.find("ecdsa") == std::string::npos) continue;
    std::istringstream f(line);
    std::string tok, last;
    while (f >> tok) last = tok;
    rate = std::atof(last.c_str());  // the last column: verify/s
  }
  return rate;
}

// CPU seconds the running process `pid` has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream f(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  // After the name: state is the 1st field, utime the 12th, stime the 13th.
  for (int i = 1; i <= 13 && f >> field; ++i)
    if (i >= 12) ticks += std::atoll(field.c_str());
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first column of the first row of `sql` on the SQLite file `path`.
int64_t Count(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

struct Load {
  long accepted = 0, refused = 0;
  double secs = 0, cpu = 0;  // wall time; the server processes' CPU time meanwhile
  double db_cpu = -1;        // the PostgreSQL cluster's CPU time meanwhile; -1 for SQLite
};

// Starts `processes` servers on `db`, warms them with one batch from each
// connection, sends every body (connection c to server c % processes) and
// stops the servers. Only the bodies are timed: a server's first requests
// open its database connections (PostgreSQL starts a backend process for
// each, some 30 ms of CPU) and fill its caches, which a server that runs
// for days does once.
Load Run(const std::vector<std::vector<std::string>>& bodies, const std::vector<std::string>& warm,
         const std::string& db, int processes, sealserver::testing::PgCluster* pg = nullptr,
         const std::vector<std::string>& extra = {}) {
  std::vector<bench::SealServerProc> servers;
  for (int p = 0; p < processes; ++p) {
    std::vector<std::string> args = {"--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    servers.push_back(bench::StartSealServer(args));
    if (servers.back().url.empty()) {
      std::fprintf(stderr, "seal server did not start\n");
      std::exit(1);
    }
  }
  std::atomic<long> accepted{0}, refused{0};
  // Sends `body` on `http`; counts its seals.
  auto post = [&](httplib::Client& http, const std::string& body) {
    auto r = http.Post("/api/submit/batch", body, "application/json");
    if (!r || r->status != 200) {
      refused += kBatch;
      return 0L;
    }
    // Every accepted seal answers with its bundle, which has a leaf.
    long ok = 0;
    for (size_t p = 0; (p = r->body.find("\"leaf\":", p)) != std::string::npos; ++p) ++ok;
    refused += kBatch - ok;
    return ok;
  };
  {
    std::vector<std::jthread> conns;
    for (size_t c = 0; c < warm.size(); ++c)
      conns.emplace_back([&, c] {
        httplib::Client http(servers[c % servers.size()].url);
        http.set_read_timeout(120, 0);
        post(http, warm[c]);
      });
  }
  const bool statements = pg && std::getenv("VERIMO_PG_STATEMENTS");
  if (statements) {
    sealserver::testing::PgCluster::Query(db, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    sealserver::testing::PgCluster::Query(db, "SELECT pg_stat_statements_reset()");
  }
  auto servers_cpu = [&] {
    double sum = 0;
    for (const auto& s : servers) sum += ProcessCpuSeconds(s.pid);
    return sum;
  };
  const double cpu_before = servers_cpu();
  const double db_before = pg ? pg->CpuSeconds() : 0;
  auto t = Clock::now();
  {
    std::vector<std::jthread> conns;
    for (size_t c = 0; c < bodies.size(); ++c)
      conns.emplace_back([&, c] {
        httplib::Client http(servers[c % servers.size()].url);
        http.set_keep_alive(true);
        http.set_read_timeout(120, 0);
        for (const auto& body : bodies[c]) accepted += post(http, body);
      });
  }
  Load l;
  l.secs = std::chrono::duration<double>(Clock::now() - t).count();
  l.accepted = accepted;
  l.refused = refused;
  l.cpu = servers_cpu() - cpu_before;
  for (const auto& s : servers) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
  }
  if (pg) {
    // The servers' backends end with their connections; the postmaster
    // then counts their time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    l.db_cpu = pg->CpuSeconds() - db_before;
    if (statements) {
      // The statements that took the database's time, on standard error.
      using sealserver::testing::PgCluster;
      for (const auto& row : PgCluster::Query(
               db, "SELECT format('%6s calls %9s ms %8s ms each  %s', calls, round(total_exec_time::numeric, 1), "
                   "round((total_exec_time / calls)::numeric, 3), left(regexp_replace(query, '\\s+', ' ', 'g'), 90)) "
                   "FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                   "AND query NOT LIKE '%pg_stat_statements%' ORDER BY total_exec_time DESC LIMIT 8"))
        std::fprintf(stderr, "  %s\n", row.c_str());
    }
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_conn = argc > 1 ? std::atoi(argv[1]) : 8;
  std::string root = fs::temp_directory_path().string() + "/verimo-bench-sealserver";
  fs::remove_all(root);
  fs::create_directories(root);
  auto* pg = sealserver::testing::PgCluster::Shared();
  if (!pg) {
    std::fprintf(stderr, "no PostgreSQL cluster: %s\n", sealserver::testing::PgCluster::Reason().c_str());
    return 1;
  }

  // Pre-signed bodies: every seal is new to each fresh database.
  auto key = core::NewKey();
  if (!key) return 1;
  base::JsonWriter kw;
  key->JWK().WriteJson(kw);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int n = 0;
  auto body = [&](const std::string& name) {
    base::JsonWriter w;
    w.BeginObject().Key("items").BeginArray();
    for (int i = 0; i < kBatch; ++i) {
      wire::SubmitItem it;
      it.Hash = core::SHA256Hex(name + " " + std::to_string(i));
      it.Kind = 2;
      it.CapturedAt = now;
      it.Size = 4096;
      it.Mime = "application/octet-stream";
      it.ChunkRoot = it.Hash;
      it.Signature = *key->Sign(it.Message());
      it.WriteJson(w);
    }
    w.EndArray().Key("publicKey").Raw(kw.str()).Field("platform", "linux").EndObject();
    return w.str();
  };
  std::vector<std::vector<std::string>> bodies(kConnections);
  std::vector<std::string> warm;
  for (int c = 0; c < kConnections; ++c) {
    warm.push_back(body("bench warm-up " + std::to_string(c)));
    for (int b = 0; b < per_conn; ++b, n += kBatch) bodies[c].push_back(body("bench batch " + std::to_string(n)));
  }

  // The baseline is measured before and after the load and averaged: on a
  // shared machine the speed of the cores drifts within a run.
  const double verify_before = OpensslVerifyRate();
  const Load sqlite = Run(bodies, warm, root + "/seals.db", 1);
  const Load pg1 = Run(bodies, warm, pg->NewDatabase(), 1, pg);
  const Load pg2 = Run(bodies, warm, pg->NewDatabase(), 2, pg);
  // Stamping off and on, interleaved; each on a fresh file.
  auto tsa = bench::StartListening(std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-dev-tsa", {"--dir", root + "/tsa"});
  if (tsa.url.empty()) {
    std::fprintf(stderr, "the development time-stamp authority did not start\n");
    return 1;
  }
  const std::vector<std::string> often = {"--batch-interval", "200ms"};
  std::vector<std::string> stamping = often;
  stamping.insert(stamping.end(), {"--tsa", tsa.url, "--tsa-ca", root + "/tsa/ca.pem"});
  Load off, on;
  int64_t stamped = 0, closed = 0;
  for (int round = 0; round < 2; ++round) {
    const std::string a = root + base::Sprintf("/off-%d.db", round), b = root + base::Sprintf("/on-%d.db", round);
    Load l = Run(bodies, warm, a, 1, nullptr, often);
    if (round == 0 || l.accepted / l.secs > off.accepted / off.secs) off = l;
    l = Run(bodies, warm, b, 1, nullptr, stamping);
    if (round == 0 || l.accepted / l.secs > on.accepted / on.secs) on = l;
    closed += Count(b, "SELECT COUNT(*) FROM batches");
    stamped += Count(b, "SELECT COUNT(DISTINCT batch_id) FROM timestamps WHERE token != ''");
  }
  ::kill(tsa.pid, SIGTERM);
  ::waitpid(tsa.pid, nullptr, 0);
  fs::remove_all(root);
  const double verify_after = OpensslVerifyRate();
  const double verify = verify_before > 0 && verify_after > 0 ? (verify_before + verify_after) / 2 : 0;
  const unsigned cores = base::Processors();
  const double base = verify * cores;

  std::printf("seal server: %d seals per set-up from %d connections, batches of %d\n", n, kConnections, kBatch);
  std::printf("baseline:    %10.0f ECDSA P-256 verifications/s on one core (openssl speed; %.0f before, %.0f after) x %u cores\n",
              verify, verify_before, verify_after, cores);
  auto line = [&](const char* name, const Load& l) {
    const double rate = l.accepted / l.secs;
    std::string db_cpu;
    if (l.db_cpu >= 0) db_cpu = base::Sprintf("; database CPU %.3f s", l.db_cpu);
    std::printf("%-24s %8.0f seals/s  ratio %.2f  (%ld accepted, %ld refused, %.3f s; server CPU %.3f s%s)\n", name,
                rate, base > 0 ? rate / base : 0.0, l.accepted, l.refused, l.secs, l.cpu, db_cpu.c_str());
    return rate;
  };
  const double r_sqlite = line("SQLite, 1 process", sqlite);
  const double r_pg1 = line("PostgreSQL, 1 process", pg1);
  const double r_pg2 = line("PostgreSQL, 2 processes", pg2);
  const double r_off = line("SQLite, stamping off", off);
  const double r_on = line("SQLite, stamping on", on);
  std::printf("stamping:    %lld of %lld batches closed during the stamping runs had their token at the end\n",
              static_cast<long long>(stamped), static_cast<long long>(closed));
  std::printf("goals:       SQLite %.2f of the baseline (at least 0.60); PostgreSQL 1 process %.2f x SQLite (at least "
              "0.80); 2 processes %.2f x 1 (at least 0.90)\n",
              base > 0 ? r_sqlite / base : 0.0, r_sqlite > 0 ? r_pg1 / r_sqlite : 0.0, r_pg1 > 0 ? r_pg2 / r_pg1 : 0.0);
  std::printf("             stamping on %.2f x off (at least 0.95)\n", r_off > 0 ? r_on / r_off : 0.0);
  return sqlite.refused == 0 && pg1.refused == 0 && pg2.refused == 0 && off.refused == 0 && on.refused == 0 ? 0 : 1;
}
