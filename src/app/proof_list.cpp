#include "app/proof_list.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <utf8proc.h>

#include "base/strings.h"

namespace verimo::app {
namespace {

// Lower case by Unicode rules, so "Été" finds "été.jpg"; bytes that are not
// UTF-8 are kept as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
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

bool Contains(const std::string& hay, const std::string& needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The index in list order with what the search compares, derived once per
// change of the store's index.
struct SearchIndex {
  uint64_t stamp = 0;
  struct Entry {
    std::shared_ptr<const store::Proof> p;
    std::string name;   // lower-cased
    std::string label;  // lower-cased
  };
  std::vector<Entry> entries;  // newest first; equal times by hash
};

std::shared_ptr<const SearchIndex> Build(store::Store::ProofSnapshot snap) {
  auto idx = std::make_shared<SearchIndex>();
  idx->stamp = snap.stamp;
  auto& ps = snap.proofs;
  std::sort(ps.begin(), ps.end(), [](const auto& a, const auto& b) {
    if (a->Created != b->Created) return a->Created > b->Created;
    return a->Hash < b->Hash;
  });
  idx->entries.reserve(ps.size());
  for (auto& p : ps) {
    std::string name = Lower(p->Name), label = Lower(p->Label);
    idx->entries.push_back({std::move(p), std::move(name), std::move(label)});
  }
  return idx;
}

// The index for the store's present state. One index is kept for the whole
// process; its stamp is unique across stores, so a second store (tests)
// simply replaces it.
std::shared_ptr<const SearchIndex> Current(const store::Store& st) {
  static std::mutex mu;
  static std::shared_ptr<const SearchIndex> kept;
  const uint64_t stamp = st.ProofsStamp();
  {
    std::lock_guard lk(mu);
    if (kept && kept->stamp == stamp) return kept;
  }
  auto fresh = Build(st.ProofsShared());
  std::lock_guard lk(mu);
  // Two requests may build at once; the newer stamp stays.
  if (!kept || kept->stamp < fresh->stamp) kept = fresh;
  return fresh;
}

}  // namespace

ProofPage ProofList(App& a, std::string_view query, std::string_view filter, long long offset,
                    long long limit) {
  const std::string q = Lower(base::TrimSpace(query));
  const auto idx = Current(a.Store());
  const size_t start = static_cast<size_t>(std::max(offset, 0LL));
  const size_t count = static_cast<size_t>(std::max(limit, 0LL));
  ProofPage page;
  for (const auto& e : idx->entries) {
    const store::Proof& p = *e.p;
    if (!InGroup(filter, p.Status)) continue;
    if (!q.empty() && !Contains(e.name, q) && !base::HasPrefix(p.Hash, q) && !Contains(e.label, q)) continue;
    if (page.Total >= start && page.Total - start < count) page.Proofs.push_back(p);
    ++page.Total;
  }
  return page;
}

std::map<std::string, int> Counts(App& a) {
  std::map<std::string, int> n = a.Store().ProofCounts();
  int all = 0;
  for (const auto& [status, k] : n) all += k;
  if (all > 0) n["all"] = all;
  return n;
}

}  // namespace verimo::app
