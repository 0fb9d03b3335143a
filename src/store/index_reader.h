// Reading an index of proof records (proofs/index.json of data folders from
// before the database, and of backups) straight into records, without
// building a JSON document first: such an index can be large.
#pragma once

#include <string_view>
#include <vector>

#include "store/proof.h"

namespace verimo::store {

// The records of an index text, in file order, read with the same rules as
// ReadProof (members of the wrong type are skipped). Text that is not valid
// JSON, or whose value is not an array, gives no records at all; `valid`,
// when given, tells that case apart from an empty index.
std::vector<Proof> ParseIndex(std::string_view text, bool* valid = nullptr);

}  // namespace verimo::store
