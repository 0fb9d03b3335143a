// Not in this build yet: ends honestly instead of pretending to work.
#include "cmd/modes.h"

namespace verimo::cmd {

int RunConsole(const Context&) { NotAvailable(); }

}  // namespace verimo::cmd
