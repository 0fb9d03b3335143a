// The development seal server started as a process, optionally with its
// fault-injecting front, for the tests of this folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testutil/dev_calendar.h"
#include "testutil/subprocess.h"

namespace verimo::faults_testing {

inline const std::string kBin = VERIMO_BIN_DIR;
inline const std::string kServerBin = kBin + "/sealserver/verimo-sealserver";
inline const std::string kProgram = kBin + "/src/cmd/verimo";
inline const std::string kDrain = kBin + "/tests/process/faults/drain_driver";

struct ServerProc {
  testutil::DevCalendar cal;
  std::unique_ptr<testutil::Proc> proc;
  std::string url;

  // `extra` are further flags, for example {"--faults", "7"}.
  ServerProc(const std::string& db, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv =
        cal.Anchoring({kServerBin, "--listen", "127.0.0.1:0", "--db", db, "--batch-interval", "200ms"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<testutil::Proc>(argv, std::map<std::string, std::string>{});
    std::string line = proc->ReadLine();
    if (line.rfind("listening on ", 0) == 0) url = line.substr(13);
  }
  // Ends the server the way a user would (SIGTERM), which also ends stalls.
  void Stop() {
    if (!proc) return;
    proc->Kill(SIGTERM);
    proc->Wait();
    proc.reset();
  }
  ~ServerProc() { Stop(); }
};

}  // namespace verimo::faults_testing
