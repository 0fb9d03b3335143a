// The EXIF orientation of a JPEG file, read from the undecoded bytes.
#pragma once

#include <cstdint>
#include <span>

namespace verimo::imaging {

// The Orientation tag (1 … 8) of the first image directory of the first
// "Exif" APP1 segment; 1 (upright) when the data is not a JPEG, has no such
// segment or tag, holds a value outside 1 … 8, or is malformed anywhere on
// the way. Reads nothing outside `data`, whatever its contents.
int exifOrientation(std::span<const std::uint8_t> data);

}  // namespace verimo::imaging
