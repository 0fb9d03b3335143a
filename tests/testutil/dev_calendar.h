// The development OpenTimestamps calendar with its Bitcoin RPC stand-in on
// the main chain, started for a test, so that a seal server reaches
// "anchored" the way a team's server does: through a calendar's Bitcoin
// attestation that the node confirms. (A simulated anchoring ends in
// "test".)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testutil/subprocess.h"

namespace verimo::testutil {

class DevCalendar {
 public:
  // Mines what was submitted `mineAfter` after the first submission.
  explicit DevCalendar(const std::string& mineAfter = "100ms") {
    auth_ = dir_ / "rpc.auth";
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-dev-calendar", "--chain", "main",
                                 "--mine-after", mineAfter, "--rpc-auth", auth_},
        std::map<std::string, std::string>{});
    std::string line = proc_->ReadLine();
    if (line.rfind("listening on ", 0) == 0) url_ = line.substr(13);
  }
  const std::string& url() const { return url_; }
  // The file holding the "user:password" its Bitcoin RPC demands.
  const std::string& auth() const { return auth_; }

  // A seal server's command line with the flags that anchor through this
  // calendar.
  std::vector<std::string> Anchoring(std::vector<std::string> args) const {
    args.insert(args.end(), {"--ots-calendar", url_, "--ots-interval", "100ms", "--bitcoin-rpc", url_,
                             "--bitcoin-rpc-auth", auth_});
    return args;
  }

 private:
  TempDir dir_;
  std::string auth_, url_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace verimo::testutil
