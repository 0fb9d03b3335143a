/*
 * Builds all paths in one climb from the decoded leaves to the root, recording each running node's
 * sibling at every level before hashing the pairs into the next; a single leaf gets an empty path.
 */
#include "sealserver/merkle_paths.h"

#include "base/strings.h"

namespace verimo::sealserver {

base::Result<std::vector<std::vector<core::PathStep>>> MerklePaths(const std::vector<std::string>& leaves) {
  if (leaves.empty()) return base::Fail("merkle: empty");
  std::vector<core::Digest> level;
  level.reserve(leaves.size());
  for (const auto& l : leaves) {
    std::string raw;
    if (!base::HexDecode(l, raw) || raw.size() != 32) return base::Fail("merkle: bad hash");
    core::Digest d;
    std::copy(raw.begin(), raw.end(), d.begin());
    level.push_back(d);
  }
  std::vector<std::vector<core::PathStep>> paths(leaves.size());
  // pos[k]: where leaf k's running node stands in the current level.
  std::vector<size_t> pos(leaves.size());
  for (size_t k = 0; k < pos.size(); ++k) pos[k] = k;
  while (level.size() > 1) {
    for (size_t k = 0; k < pos.size(); ++k) {
      size_t i = pos[k];
      bool left = i % 2 == 0;
      // With three leaves, leaf 2 is a left node without a right neighbour, so its sibling is
      // itself; it moves to position 1, where its sibling is node 0 on the left.
      size_t sib = left ? (i + 1 < level.size() ? i + 1 : i) : i - 1;
      paths[k].push_back({base::HexEncode(level[sib].data(), 32), left});
      pos[k] = i / 2;
    }
    std::vector<core::Digest> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t j = 0; j < level.size(); j += 2) {
      const core::Digest& a = level[j];
      // Must pair an odd last node as the sibling choice above does, or paths would no longer fold
      // to the root.
      const core::Digest& b = j + 1 < level.size() ? level[j + 1] : level[j];
      std::string pair(reinterpret_cast<const char*>(a.data()), 32);
      pair.append(reinterpret_cast<const char*>(b.data()), 32);
      next.push_back(core::SHA256(pair));
    }
    level = std::move(next);
  }
  return paths;
}

}  // namespace verimo::sealserver
