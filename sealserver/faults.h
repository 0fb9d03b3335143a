// A fault-injecting front for the development seal server, for tests: it
// listens on a loopback address of its own, takes one request per
// connection, and for each request either passes it to the real server or
// breaks it in one of the ways a real network and a real server break.
//
// Which fault a request gets is decided by a script: the n-th request
// (counted from 0 in the order requests arrive) gets fault Pick(seed, n), so
// one seed always gives the same sequence of faults. A fixed list of faults
// can replace the seeded choice; it is then applied in turn.
//
// Every request is written to a log file, one JSON object per line:
//   {"n":3,"method":"POST","path":"/api/submit/batch","fault":"reset",
//    "forwarded":true,"hashes":[...],"fresh":[...]}
// `hashes` are the seals of a batch submission that reached the real server
// and `fresh` those among them the real server took for the first time (its
// bundle was not marked duplicate), so a test can tell a seal sent twice
// from a seal sent twice unrecognised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/flags.h"

namespace verimo::sealserver {

enum class Fault {
  kNone,       // passed on unchanged
  kStatus500,  // 500 with a JSON error body
  kHtml,       // 502 with an HTML page, as a proxy in front of a dead server sends
  kTruncated,  // the real answer cut in half, with a matching length: a JSON syntax error
  kCount,      // a batch answer with one result too few (other routes: passed on)
  kItemErrors, // a batch answer in which some results became per-seal errors
  kStall,      // the request is read and never answered until the stall time is over
  kReset,      // the connection is reset without an answer
};

std::string_view FaultName(Fault f);
base::Result<Fault> ParseFault(std::string_view name);

struct FaultOptions {
  uint64_t seed = 1;
  int percent = 50;                   // share of requests that get a fault
  base::Duration stall = 45 * base::kSecond;  // past the client's 40 s limit
  std::vector<Fault> script;          // when not empty: these, in turn, instead of the seeded choice
  std::string log;                    // log file; empty: no log
};

// The fault of the n-th request under `opt` (ignores `script`).
Fault PickFault(const FaultOptions& opt, uint64_t n);

// The command-line side: --faults SEED switches the front on; --fault-rate,
// --fault-stall, --fault-script and --fault-log adjust it.
struct FaultFlags {
  std::string seed, rate = "50", script, log;
  base::Duration stall = 45 * base::kSecond;

  void Register(base::FlagSet& flags);
  bool On() const { return !seed.empty(); }
  // Checks the values and fills `opt`.
  base::Status Resolve(FaultOptions& opt) const;
};

// Help text of the flags above, for the server's --help.
extern const char* const kFaultHelp;

class FaultProxy {
 public:
  // Listens on host:port (port 0: the system picks one) and passes requests
  // on to the real server at 127.0.0.1:backend_port.
  static base::Result<std::unique_ptr<FaultProxy>> Start(const std::string& host, int port, int backend_port,
                                                          FaultOptions opt);
  ~FaultProxy();

  int port() const { return port_; }
  // Stops accepting, ends every stall at once and waits for the
  // connections' threads. Idempotent.
  void Stop();

 private:
  FaultProxy() = default;
  void Accept();
  void Serve(int fd, uint64_t n);
  void Log(const std::string& line);

  FaultOptions opt_;
  int listen_fd_ = -1;
  int port_ = 0;
  int backend_port_ = 0;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards active_, the log and the stall wake-up
  std::condition_variable cv_;    // stalls wait on it; Stop wakes them
  std::condition_variable done_;  // a connection ended
  int active_ = 0;                // connections being served
  std::thread accept_;
};

}  // namespace verimo::sealserver
