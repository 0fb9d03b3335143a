/*
 * Looks up a web page file in a table held in the program and picks its content type from the
 * extension. FindAsset scans the table up to its null name and returns views into it, with the
 * type from ContentTypeOf.
 */
#include "ui/assets.h"

#include "base/strings.h"

namespace verimo::ui {

std::string_view ContentTypeOf(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string lower = base::AsciiLower(name);
  // Each extension starts with its dot, so "app.mjs" can match only ".mjs", not ".js".
  for (const auto& t : kTypes)
    if (base::HasSuffix(lower, t.ext)) return t.type;
  return "application/octet-stream";
}

std::optional<Asset> FindAsset(std::string_view path) {
  // One slash goes at most: "/" becomes empty and then index.html.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // Names are compared whole, so no path can reach beyond the embedded set.
  for (const auto* f = internal::kEmbeddedAssets; f->name; ++f) {
    if (path == f->name)
      return Asset{f->name, std::string_view(reinterpret_cast<const char*>(f->data), f->size), ContentTypeOf(f->name)};
  }
  return std::nullopt;
}

}  // namespace verimo::ui
