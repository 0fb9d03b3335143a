// Feeds arbitrary command lines to the option parser: the input's bytes,
// split at NUL, are the arguments. Any command line ends in options or in
// the parser's error, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  if (args.size() > 64) return 0;
  auto r = verimo::cmd::parse(args);
  if (r) {
    if (r->cmd.empty()) __builtin_trap();
    for (const auto& p : r->paths) (void)verimo::cmd::IsProofPath(p);
  } else if (r.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
