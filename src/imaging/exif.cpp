#include "imaging/exif.h"

#include <cstddef>
#include <cstring>

namespace verimo::imaging {

namespace {

// Reads 16- and 32-bit values in the TIFF structure's byte order. Callers
// check bounds first; offsets are 64-bit so no sum can wrap.
struct Tiff {
  const std::uint8_t* p;
  std::uint64_t size;
  bool little;

  std::uint32_t U16(std::uint64_t off) const {
    return little ? p[off] | p[off + 1] << 8 : p[off] << 8 | p[off + 1];
  }
  std::uint32_t U32(std::uint64_t off) const {
    return little ? std::uint32_t(p[off]) | std::uint32_t(p[off + 1]) << 8 | std::uint32_t(p[off + 2]) << 16 |
                        std::uint32_t(p[off + 3]) << 24
                  : std::uint32_t(p[off]) << 24 | std::uint32_t(p[off + 1]) << 16 | std::uint32_t(p[off + 2]) << 8 |
                        std::uint32_t(p[off + 3]);
  }
};

// The orientation held by an Exif payload's TIFF data, 1 when there is none.
int OrientationFromTiff(const std::uint8_t* p, std::uint64_t size) {
  // The segment is longer than 16 bytes, so the header's 8 bytes are there.
  if (size < 8) return 1;
  Tiff t{p, size, false};
  if (p[0] == 'I' && p[1] == 'I') {
    t.little = true;
  } else if (!(p[0] == 'M' && p[1] == 'M')) {
    return 1;
  }
  const std::uint64_t ifd = t.U32(4);
  if (size < ifd + 2) return 1;
  const std::uint32_t count = t.U16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = ifd + 2 + 12ull * i;
    if (entry + 12 > size) return 1;
    if (t.U16(entry) == 0x0112) {
      const std::uint32_t v = t.U16(entry + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

}  // namespace

int exifOrientation(std::span<const std::uint8_t> data) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  if (n <= 3 || d[0] != 0xFF || d[1] != 0xD8) return 1;
  std::size_t pos = 2;
  while (n - pos >= 4) {
    if (d[pos] != 0xFF) return 1;
    const std::uint8_t marker = d[pos + 1];
    if (marker == 0xDA || marker == 0xD9) return 1;
    const std::size_t len = std::size_t(d[pos + 2]) << 8 | d[pos + 3];
    if (len < 2 || len > n - pos - 2) return 1;
    if (marker == 0xE1 && len > 16 && std::memcmp(d + pos + 4, "Exif\0\0", 6) == 0) {
      // The TIFF data runs from after "Exif\0\0" to the segment's end.
      return OrientationFromTiff(d + pos + 10, len - 8);
    }
    pos += len + 2;
  }
  return 1;
}

}  // namespace verimo::imaging
