/*
 * Drops the program name; Main's result becomes the exit code.
 */
#include <string>
#include <vector>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return verimo::cmd::Main(args);
}
