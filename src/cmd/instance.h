// The instance file and the requests other starts send to the running
// window-mode instance over its local server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/options.h"

namespace verimo::cmd {

// "instance.json" in the data folder.
struct instanceInfo {
  int Port = 0;
  std::string Token;
  int64_t PID = 0;
  std::string Version;
  std::string Exe;
  // Indented by two spaces, no line end after the closing brace.
  std::string Json() const;
};

inline constexpr std::string_view kInstanceFile = "instance.json";

base::Result<instanceInfo> readInstance(const std::string& dir);
// Written atomically with owner-only access: it holds the session token.
base::Status writeInstance(const std::string& dir, const instanceInfo& info);
// Deletes the file when it still names process `pid`.
void removeInstance(const std::string& dir, int64_t pid);

// One request to the instance's server. `body` is JSON text or none; the
// reply body of a success is stored in `out` when given. An answer of 400 or
// above is an error with its status; its code and text are the error
// record's ("error", "message") or, for any other body, the trimmed body.
base::Status ipc(const instanceInfo& info, std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, std::chrono::milliseconds timeout,
                 std::string* out = nullptr);

// The version of the running instance from GET /ipc/ping.
base::Result<std::string> pingInstance(const instanceInfo& info, std::chrono::milliseconds timeout);

// The JSON record of the command a start hands to the running instance.
std::string commandFor(const Options& o, std::string_view cmd);

// True when version `a` is newer than `b` (first three numeric components;
// anything after "-" ignored; missing or non-numeric components count as 0).
bool newer(std::string_view a, std::string_view b);

// The status with which the instance refuses a command it understood but
// cannot carry out (a path that does not exist); the message says why.
inline constexpr int kRefused = 422;

// Forwards the process's command: true when the running instance took it,
// false when none answered (the caller then waits for the lock), an error
// when the instance refused it. `attempts` and `pause` exist for tests.
base::Result<bool> forward(const std::string& dir, const Options& o, std::string_view own_version, int attempts = 16,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(400));

}  // namespace verimo::cmd
