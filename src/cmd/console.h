// Console mode's printing, reachable from tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/options.h"

namespace verimo::cmd {

// Prints a finished job, given as its JSON view, to `out` and returns the
// exit code: 1 for a failed job or proof or a verification that could not
// reach the server, 3 for a verification that found nothing, a mismatch, an
// unknown seal or an error, else 0. Texts are in language `lang`; control
// characters of names, paths and error texts are printed escaped.
int printResult(const Options& o, std::string_view view_json, std::string_view lang, std::FILE* out);

}  // namespace verimo::cmd
