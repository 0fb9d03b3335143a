#include "app/proof_list.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// Filter groups, decided once per record when the index is built.
enum Group : uint8_t { kAnchored, kPending, kErrors, kOther };

Group GroupOf(std::string_view status) {
  if (status == "anchored" || status == "test") return kAnchored;
  if (status == "queued" || status == "sealed" || status == "submitted") return kPending;
  if (status == "failed") return kErrors;
  return kOther;
}

bool InGroup(std::string_view filter, Group g) {
  if (filter == "anchored") return g == kAnchored;
  if (filter == "pending") return g == kPending;
  if (filter == "errors") return g == kErrors;
  return true;
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The index in list order (newest first; equal times by hash) with what the
// search compares, derived once per change of the store's index. The
// lower-cased names and labels lie in one text, "name\0label\0" per record,
// so a search is one pass of memmem over it, as grep would make.
struct SearchIndex {
  uint64_t stamp = 0;
  std::vector<std::shared_ptr<const store::Proof>> proofs;
  std::vector<Group> group;
  std::string text;
  std::vector<size_t> start;     // of each record's part of `text`, and the end
  std::vector<size_t> name_len;  // of each record's name in `text`
};

std::shared_ptr<const SearchIndex> Build(store::Store::ProofSnapshot snap) {
  auto idx = std::make_shared<SearchIndex>();
  idx->stamp = snap.stamp;
  auto& ps = snap.proofs;
  std::sort(ps.begin(), ps.end(), [](const auto& a, const auto& b) {
    if (a->Created != b->Created) return a->Created > b->Created;
    return a->Hash < b->Hash;
  });
  idx->group.reserve(ps.size());
  idx->start.reserve(ps.size() + 1);
  idx->name_len.reserve(ps.size());
  for (const auto& p : ps) {
    idx->group.push_back(GroupOf(p->Status));
    idx->start.push_back(idx->text.size());
    std::string name = Lower(p->Name);
    idx->name_len.push_back(name.size());
    idx->text += name;
    idx->text.push_back('\0');
    idx->text += Lower(p->Label);
    idx->text.push_back('\0');
  }
  idx->start.push_back(idx->text.size());
  idx->proofs = std::move(ps);
  return idx;
}

// The records whose name or label contains `q`, ascending.
std::vector<size_t> TextMatches(const SearchIndex& idx, const std::string& q) {
  std::vector<size_t> out;
  const char* base = idx.text.data();
  const size_t n = idx.proofs.size();
  if (q.find('\0') != std::string::npos) {
    // Cannot happen with a file name; checked field by field to stay exact.
    for (size_t i = 0; i < n; ++i) {
      const char* name = base + idx.start[i];
      const char* label = name + idx.name_len[i] + 1;
      const size_t label_len = idx.start[i + 1] - idx.start[i] - idx.name_len[i] - 2;
      if (::memmem(name, idx.name_len[i], q.data(), q.size()) || ::memmem(label, label_len, q.data(), q.size()))
        out.push_back(i);
    }
    return out;
  }
  // Without a separator in it, a match never spans two fields or records.
  size_t at = 0, i = 0;
  while (at < idx.text.size()) {
    const void* hit = ::memmem(base + at, idx.text.size() - at, q.data(), q.size());
    if (!hit) break;
    const size_t off = static_cast<size_t>(static_cast<const char*>(hit) - base);
    i = static_cast<size_t>(std::upper_bound(idx.start.begin() + static_cast<std::ptrdiff_t>(i), idx.start.end(), off) -
                            idx.start.begin()) - 1;
    out.push_back(i);
    at = idx.start[i + 1];
  }
  return out;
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
  auto take = [&](size_t i) {
    if (!InGroup(filter, idx->group[i])) return;
    if (page.Total >= start && page.Total - start < count) page.Proofs.push_back(*idx->proofs[i]);
    ++page.Total;
  };
  if (q.empty()) {
    for (size_t i = 0; i < idx->proofs.size(); ++i) take(i);
    return page;
  }
  std::vector<size_t> hits = TextMatches(*idx, q);
  // A query that could begin a hash also finds the records whose hash it
  // begins; merged in list order with the text matches.
  if (q.size() <= 64 && IsHex(q)) {
    std::vector<size_t> by_hash;
    for (size_t i = 0; i < idx->proofs.size(); ++i)
      if (idx->proofs[i]->Hash.starts_with(q)) by_hash.push_back(i);
    if (!by_hash.empty()) {
      std::vector<size_t> merged;
      std::set_union(hits.begin(), hits.end(), by_hash.begin(), by_hash.end(), std::back_inserter(merged));
      hits = std::move(merged);
    }
  }
  for (size_t i : hits) take(i);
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
