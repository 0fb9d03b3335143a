// Feeds arbitrary bytes to the EXIF orientation reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int o = verimo::imaging::exifOrientation(std::span<const std::uint8_t>(data, size));
  if (o < 1 || o > 8) __builtin_trap();
  return 0;
}
