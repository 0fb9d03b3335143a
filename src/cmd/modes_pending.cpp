// The ways of running that this build does not have yet. Each ends honestly
// instead of pretending to have done its work.
#include <cstdio>
#include <cstdlib>

#include "cmd/modes.h"

namespace verimo::cmd {

void NotAvailable() {
  std::fputs("Verimo: not available in this build\n", stderr);
  std::exit(1);
}

int RunConsole(const Context&) { NotAvailable(); }
void RunUninstall(const Context&) { NotAvailable(); }
bool Forward(const Context&) { NotAvailable(); }
void RunWindow(const Context&) { NotAvailable(); }

}  // namespace verimo::cmd
