// Takes the single-instance lock and reports on standard output whether it
// got it; when it did, holds it until standard input closes.
#include <unistd.h>

#include <cstdio>

#include "platform/instance_lock.h"

int main() {
  auto lock = verimo::platform::SingleInstance("");
  std::printf("%s\n", lock.acquired ? "acquired" : "busy");
  std::fflush(stdout);
  if (!lock.acquired) return 0;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  lock.release();
  return 0;
}
