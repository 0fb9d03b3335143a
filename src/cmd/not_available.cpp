/*
 * Reports the missing feature on standard error and exits with 1.
 */
#include <cstdio>
#include <cstdlib>

#include "cmd/modes.h"

namespace verimo::cmd {

void NotAvailable() {
  std::fputs("Verimo: not available in this build\n", stderr);
  std::exit(1);
}

}  // namespace verimo::cmd
