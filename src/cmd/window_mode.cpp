// Not in this build yet: ends honestly instead of pretending to work.
#include "cmd/modes.h"

namespace verimo::cmd {

void RunWindow(const Context&) { NotAvailable(); }

}  // namespace verimo::cmd
