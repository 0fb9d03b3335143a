// Files compiled into the program (the icon images), looked up by name.
#pragma once

#include <string_view>

#include "base/embedded.h"

namespace verimo::platform {

// Named by their base names, e.g. "verimo-32.png".
extern const base::EmbeddedFile kEmbeddedFiles[];

// The bytes of an embedded file, or an empty view when there is none.
std::string_view EmbeddedFileData(std::string_view name);

}  // namespace verimo::platform
