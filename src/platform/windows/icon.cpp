#include "platform/icon.h"

#include "base/strings.h"
#include "platform/embedded_files.h"

namespace verimo::platform {

std::string_view EmbeddedFileData(std::string_view name) { return base::EmbeddedData(kEmbeddedFiles, name); }

std::string_view IconPng(int size) {
  for (int s : kIconSizes)
    if (s == size) return EmbeddedFileData(base::Sprintf("verimo-%d.png", size));
  return {};
}

std::string_view IconSvg() { return EmbeddedFileData("verimo.svg"); }

// Windows takes the icon from the executable's own icon group (the shortcut
// and the registry entries name the executable), so no image file is
// installed.
base::Status InstallIcons() { return {}; }
void RemoveIcons() {}
std::vector<std::string> IconFiles() { return {}; }

}  // namespace verimo::platform
