// Merkle paths for a batch: for every leaf, the siblings from the leaf up to
// the root, built with the same tree rules as the program's own roots (pairs
// hashed as SHA-256(left‖right), an odd last node paired with itself), so
// that folding a leaf along its path gives core::MerkleRoot of the leaves.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "core/fingerprint.h"

namespace verimo::sealserver {

// One path per leaf, in leaf order. Leaves are 64 hex characters; an empty
// list or a malformed leaf is an error.
base::Result<std::vector<std::vector<core::PathStep>>> MerklePaths(const std::vector<std::string>& leaves);

}  // namespace verimo::sealserver
