// Not in this build yet: ends honestly instead of pretending to work.
#include "cmd/modes.h"

namespace verimo::cmd {

void RunUninstall(const Context&) { NotAvailable(); }

}  // namespace verimo::cmd
