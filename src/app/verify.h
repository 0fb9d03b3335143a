// Verification of files, folders and proof files. (Being built; the result
// record grows with it.)
#pragma once

#include <string>

#include "base/json_writer.h"

namespace verimo::app {

struct VerifyResult {
  std::string Verdict;
};

void WriteVerifyResult(base::JsonWriter& w, const VerifyResult& r);

}  // namespace verimo::app
