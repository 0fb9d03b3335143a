// The anchoring poll: asks the seal server about the proofs that wait for
// their anchor, less often the longer a proof has waited, and applies the
// answers through the queue sender. Also the single-proof operations the
// page triggers: refresh, retry and the reachability check.
//
//   app.Poll().RefreshProof(ctx, hash);     // the server's bundle, applied
//   app.Poll().Retry(hash);                 // a failed seal is sent again
//   std::map<std::string, int64_t> asked;
//   app.Poll().PollOnce(asked);             // tests: one round by hand
//
// The loop runs a round every 2 s; a round asks nothing while no proof
// waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/client.h"
#include "base/error.h"
#include "store/store.h"
#include "wire/records.h"

namespace verimo::app {

class App;

class Poll {
 public:
  explicit Poll(App& app);
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;

  // Starts the loop thread.
  void Start();
  // Asks the loop to end; does not wait.
  void Stop();
  // Waits for the loop to end.
  void Join();

  // One round of the poll; `asked` maps a fingerprint to its last question.
  void PollOnce(std::map<std::string, int64_t>& asked);
  // Asks the server for the proof of `hash` and applies it to the local
  // proof, if there is one.
  base::Result<std::optional<wire::Bundle>> RefreshProof(const api::Context& ctx, std::string_view hash);
  // A queued seal is sent at once, a failed one signed afresh and queued.
  base::Status Retry(std::string_view hash);
  // True unless the server cannot be reached.
  bool CheckOnline();
  // Asks the seal server for its statistics and sets the online state from
  // the answer; the answer's error says why the server could not be used.
  base::Status CheckServer(std::chrono::milliseconds timeout);

 private:
  void loop(std::stop_token st);
  // Sets the online state from one cheap question to the server.
  void ProbeServer();

  App& a_;
  // Where the next round's window of older waiting proofs begins (none:
  // right after the newest window). Used by the one thread that polls.
  std::optional<store::Awaiting> cursor_;
  std::jthread loop_;
};

}  // namespace verimo::app
