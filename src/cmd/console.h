// Console mode's printing, reachable from tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/options.h"

namespace verimo::cmd {

// Prints a finished job, given as its JSON view, to `out` and returns the
// exit code: 1 for a failed job or proof, 3 for a verification that found
// nothing (or failed), else 0. Texts are in language `lang`.
int printResult(const Options& o, std::string_view view_json, std::string_view lang, std::FILE* out);

}  // namespace verimo::cmd
