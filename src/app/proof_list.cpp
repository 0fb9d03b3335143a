/*
 * Passes list and count requests on to the store, adding only bounds on the paging numbers and a
 * total.
 */
#include "app/proof_list.h"

#include <algorithm>

namespace verimo::app {

ProofPage ProofList(App& a, std::string_view query, std::string_view filter, long long offset,
                    long long limit) {
  // Clamped before the cast, since -1 would wrap to a huge size_t.
  return a.Store().ListProofs(query, filter, static_cast<size_t>(std::max(offset, 0LL)),
                              static_cast<size_t>(std::max(limit, 0LL)));
}

// "all" is left out too when the sum is 0; 2 queued and 3 failed give 5.
std::map<std::string, int> Counts(App& a) {
  std::map<std::string, int> n = a.Store().ProofCounts();
  int all = 0;
  for (const auto& [status, k] : n) all += k;
  if (all > 0) n["all"] = all;
  return n;
}

}  // namespace verimo::app
