// What the running instance does with commands: its own start command and
// the ones later starts forward to it, and the inter-process routes
// /ipc/command, /ipc/run and /ipc/ping.
//
//   ui::Commands cmds(app, *server);
//   cmds.Register();                        // the three inter-process routes
//   cmds.Handle({.Cmd = "show"});          // the window's own start
//
// Context-menu seals arrive one file per process; they are collected and
// sealed as one job 900 ms after the last of a row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "ui/server.h"

namespace verimo::ui {

// The record a start sends to the running instance.
struct Command {
  std::string Cmd;
  std::string View;
  std::vector<std::string> Paths;
  std::string Mode;
  bool Each = false;
  std::string Label;
  std::string Prev;
  std::string Version;
  std::string Source;
  bool Background = false;
  // A console seal's --wait in milliseconds: the answer of /ipc/run comes
  // once the proofs are anchored or this time has passed.
  int64_t Wait = 0;

  // Members in order; all but "cmd" left out when empty, zero or false.
  void WriteJson(base::JsonWriter& w) const;
  std::string Json() const;
  // Unknown members are ignored; a member of the wrong type is an error.
  static base::Result<Command> FromJson(const nlohmann::json& j);
};

// Starts a verification job; returns its ID.
using VerifyFn = std::function<base::Result<std::string>(app::App&, const std::vector<std::string>&,
                                                         std::string_view source)>;

class Commands {
 public:
  // Waiting time of the context-menu collection after its last seal.
  static constexpr std::chrono::milliseconds kCollect{900};

  // Without `verify`, verifications run app::VerifyPaths; tests pass their own.
  Commands(std::shared_ptr<app::App> app, Server& server, VerifyFn verify = {});
  // Seals what is still collected, then waits for the handler threads.
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Registers hIPCCommand, hIPCRun and hPing with the server.
  void Register();

  void Handle(const Command& c);
  void flushAgg();
  // `paths` name what a failed seal was about, for its notification.
  void afterJob(std::string_view view, const std::string& job, const base::Error* err,
                const std::vector<std::string>& paths = {});
  void showView(std::string_view view);

  void hIPCCommand(Request& r, Response& w);
  void hIPCRun(Request& r, Response& w);
  void hPing(Request& r, Response& w);

 private:
  base::Result<std::string> verify(const std::vector<std::string>& paths, std::string_view source);
  void timerLoop(std::stop_token st);
  void spawn(std::function<void()> fn);

  std::shared_ptr<app::App> app_;
  Server& server_;
  VerifyFn verify_;

  std::mutex aggMu;
  std::condition_variable_any aggCv;
  std::vector<std::string> aggPaths;
  bool aggArmed = false;
  std::chrono::steady_clock::time_point aggDeadline;
  std::jthread aggTimer;

  std::mutex threads_mu_;
  std::vector<std::jthread> threads_;
};

// Paths in arrival order without duplicates; two paths are the same when
// their cleaned forms are equal ignoring letter case.
std::vector<std::string> dedupePaths(const std::vector<std::string>& paths);

}  // namespace verimo::ui
