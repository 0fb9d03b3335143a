// The proof views of the page: a filtered, searched and paged list of the
// local proofs, and how many proofs each status has. Both change nothing.
//
// The list is asked for on every keystroke of the page's search; each is a
// query of the store's database (its trigram index for the substring, its
// time order for the page), and counts come from the database's running
// totals, so neither walks the history.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "store/proof.h"

namespace verimo::app {

// One page of the list and the number of all matches.
using ProofPage = store::ProofPage;

// The proofs in the filter group ("anchored": anchored and test; "pending":
// queued, sealed and submitted; "errors": failed; anything else: all) whose
// name or label contains the trimmed query, or whose hash starts with it,
// without regard to letter case. `offset` and `limit` cut the page; a
// negative offset counts as 0 and a negative limit as 0.
ProofPage ProofList(App& a, std::string_view query, std::string_view filter, long long offset,
                    long long limit);

// The number of proofs per status, plus "all". Statuses without proofs are
// absent.
std::map<std::string, int> Counts(App& a);

}  // namespace verimo::app
