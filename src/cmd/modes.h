// The four ways the program runs once the command line is parsed. Each gets
// the same context from start-up.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "cmd/options.h"
#include "store/store.h"

namespace verimo::cmd {

struct Context {
  Options opts;
  std::string exe;       // the running executable, links resolved
  std::string data_dir;  // created before any mode runs
  std::shared_ptr<base::Logger> log;
};

// Console mode: seals or verifies, prints the result, returns the exit code.
int RunConsole(const Context& ctx);
// The uninstall command; its own failures go through Fatal.
void RunUninstall(const Context& ctx);
// Hands the command to the running instance: true when it took it, false
// when none answered, an error when it refused the command.
base::Result<bool> Forward(const Context& ctx);
// Window mode on a store the caller opened (holding the single-instance
// lock): runs until told to quit or idle long enough; closes the store.
void RunWindow(const Context& ctx, std::shared_ptr<store::Store> st);

// A start that got neither the lock nor an answer from its holder.
inline constexpr const char* kHolderSilent =
    "another Verimo run holds the lock and does not answer \xE2\x80\x93 try again when it has finished";

// Reports an error that stops the program and ends the process with code 1.
[[noreturn]] void Fatal(const std::string& text);

}  // namespace verimo::cmd
