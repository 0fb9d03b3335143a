// Files compiled into the program (cmake/embed.cmake writes the tables).
#pragma once

#include <cstddef>
#include <string_view>

namespace verimo::base {

struct EmbeddedFile {
  const char* name;  // path relative to the folder embedded, e.g. "views/seal.js"
  const unsigned char* data;
  std::size_t size;
};

// The bytes of the file `name` in `table` (which ends with an entry whose name
// is null), or an empty view when there is none. Names are compared whole.
inline std::string_view EmbeddedData(const EmbeddedFile* table, std::string_view name) {
  for (const EmbeddedFile* f = table; f->name; ++f)
    if (name == f->name) return {reinterpret_cast<const char*>(f->data), f->size};
  return {};
}

}  // namespace verimo::base
