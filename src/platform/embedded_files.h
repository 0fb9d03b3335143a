// Files compiled into the program (the icon images), looked up by name.
#pragma once

#include <cstddef>
#include <string_view>

namespace verimo::platform {

struct EmbeddedFile {
  const char* name;  // base name of the source file, e.g. "verimo-32.png"
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// The bytes of an embedded file, or an empty view when there is none.
std::string_view EmbeddedFileData(std::string_view name);

}  // namespace verimo::platform
