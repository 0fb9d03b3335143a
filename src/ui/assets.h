// The page's files (src/ui/assets), compiled into the program at build time;
// nothing is read from disk when the program runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/embedded.h"

namespace verimo::ui {

struct Asset {
  std::string_view name;          // "index.html", "app.js", "views/seal.js", ...
  std::string_view data;          // the file's bytes
  std::string_view content_type;  // chosen by the name's extension
};

// The embedded file of that name ("/" is index.html; a leading "/" is
// ignored; "views/seal.js" names a file of a subfolder); nothing for
// unknown names.
std::optional<Asset> FindAsset(std::string_view path);

// The content type for a file name's extension; "application/octet-stream"
// when unknown.
std::string_view ContentTypeOf(std::string_view name);

namespace internal {
// Ends with an entry whose name is null.
extern const base::EmbeddedFile kEmbeddedAssets[];
}  // namespace internal

}  // namespace verimo::ui
