// The program's icon: a shield with a gold inner border and a white check
// mark (assets/icon/verimo.svg), compiled into the program as the SVG and as
// PNG images at every size desktops ask for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// The sizes of the PNG images, in pixels, smallest first.
inline constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};

// The PNG image of one of kIconSizes; empty for any other size.
std::string_view IconPng(int size);
// The scalable image.
std::string_view IconSvg();

// The icon name desktop entries use ("verimo").
inline constexpr const char* kIconName = "verimo";

// Writes every image into the user's hicolor theme
// ($XDG_DATA_HOME/icons/hicolor/<N>x<N>/apps/verimo.png and
// scalable/apps/verimo.svg), replacing older ones.
base::Status InstallIcons();
// Removes those files (and the theme folders left empty by that).
void RemoveIcons();
// The files InstallIcons writes.
std::vector<std::string> IconFiles();

}  // namespace verimo::platform
