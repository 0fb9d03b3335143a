// Reading proofs/index.json straight into records, without building a JSON
// document first: the index is the one store file that grows large.
#pragma once

#include <string_view>
#include <vector>

#include "store/proof.h"

namespace verimo::store {

// The records of an index text, in file order, read with the same rules as
// ReadProof (members of the wrong type are skipped). Text that is not valid
// JSON, or whose value is not an array, gives no records at all.
std::vector<Proof> ParseIndex(std::string_view text);

}  // namespace verimo::store
