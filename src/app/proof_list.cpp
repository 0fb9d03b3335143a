#include "app/proof_list.h"

#include <algorithm>

#include <utf8proc.h>

#include "base/strings.h"

namespace verimo::app {
namespace {

// Lower case by Unicode rules, so "Été" finds "été.jpg"; bytes that are not
// UTF-8 are kept as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) {
      out.push_back(static_cast<char>(*p));
      ++p, --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n, left -= n;
  }
  return out;
}

bool InGroup(std::string_view filter, std::string_view status) {
  if (filter == "anchored") return status == "anchored" || status == "test";
  if (filter == "pending") return status == "queued" || status == "sealed" || status == "submitted";
  if (filter == "errors") return status == "failed";
  return true;
}

bool Matches(const store::Proof& p, const std::string& q) {
  if (q.empty()) return true;
  return Lower(p.Name).find(q) != std::string::npos || base::HasPrefix(p.Hash, q) ||
         Lower(p.Label).find(q) != std::string::npos;
}

}  // namespace

ProofPage ProofList(App& a, std::string_view query, std::string_view filter, long long offset,
                    long long limit) {
  const std::string q = Lower(base::TrimSpace(query));
  std::vector<store::Proof> kept;
  for (auto& p : a.Store().Proofs())
    if (InGroup(filter, p.Status) && Matches(p, q)) kept.push_back(std::move(p));

  ProofPage page;
  page.Total = kept.size();
  const size_t start = std::min(static_cast<size_t>(std::max(offset, 0LL)), page.Total);
  const size_t room = page.Total - start;
  const size_t end = start + std::min(static_cast<size_t>(std::max(limit, 0LL)), room);
  page.Proofs.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end)));
  return page;
}

std::map<std::string, int> Counts(App& a) {
  std::map<std::string, int> n;
  for (const auto& p : a.Store().Proofs()) {
    ++n[p.Status];
    ++n["all"];
  }
  return n;
}

}  // namespace verimo::app
