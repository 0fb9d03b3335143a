/*
 * Resolves requests by scanning the constant route table with one segment matcher. Choosing a
 * route takes two passes: the first ranks matching patterns by wildcard count, the second extracts
 * values for the winner alone.
 */
#include "ui/routes.h"

#include "base/strings.h"

namespace verimo::ui {
namespace {

// Matches `path` against `pattern` segment by segment. Returns the number of
// wildcard segments, or -1 when it does not match.
int Match(std::string_view pattern, std::string_view path, std::vector<std::pair<std::string, std::string>>* values) {
  auto ps = base::Split(pattern, '/');
  auto xs = base::Split(path, '/');
  if (ps.size() != xs.size()) return -1;
  int wild = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    const auto& p = ps[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (xs[i].empty()) return -1;
      ++wild;
      // Values gathered before a later mismatch stay in the list, so pass one only for a pattern
      // known to match.
      if (values) values->emplace_back(p.substr(1, p.size() - 2), xs[i]);
    } else if (p != xs[i]) {
      return -1;
    }
  }
  return wild;
}

}  // namespace

std::optional<RouteMatch> MatchRoute(std::string_view method, std::string_view path) {
  if (method == "HEAD") method = "GET";
  const Route* best = nullptr;
  int best_wild = 0;
  for (const auto& r : kRoutes) {
    if (r.method != method) continue;
    int wild = Match(r.pattern, path, nullptr);
    if (wild < 0) continue;
    // The comparison is strict, so on a tie the earlier table row stays.
    if (!best || wild < best_wild) {
      best = &r;
      best_wild = wild;
    }
  }
  if (!best) return std::nullopt;
  RouteMatch m{best, {}};
  Match(best->pattern, path, &m.values);
  return m;
}

bool KnownRoute(std::string_view name) {
  for (const auto& r : kRoutes)
    if (r.name == name) return true;
  return false;
}

std::string AllowedMethods(std::string_view path) {
  bool post = false, del = false;
  for (const auto& r : kRoutes) {
    // The path /api/watches/7 fits a POST and a DELETE row, giving "GET, HEAD, POST, DELETE"; an
    // unlisted path gives just "GET, HEAD".
    if (Match(r.pattern, path, nullptr) < 0) continue;
    post |= r.method == "POST";
    del |= r.method == "DELETE";
  }
  std::string out = "GET, HEAD";
  if (post) out += ", POST";
  if (del) out += ", DELETE";
  return out;
}

}  // namespace verimo::ui
