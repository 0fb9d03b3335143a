/*
 * Picks a decoder by the first bytes of the data alone, and keeps the size limit that DecodePng
 * applies between reading its header and its rows.
 */
#include "imaging/codecs.h"

#include <cstring>

#include "base/strings.h"
#include "imaging/imaging.h"

namespace verimo::imaging {

base::Status CheckPictureSize(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return base::Fail("empty image");
  // Dividing the limit avoids a product that could overflow, and the check above rules out a zero
  // divisor. With height 5000 the quotient is 20000, so width 20000 passes and 20001 fails.
  if (width > kMaxPixels / height) {
    return base::Fail(base::Sprintf("image too large: %lldx%lld pixels, more than %lld megapixels",
                                    static_cast<long long>(width), static_cast<long long>(height),
                                    static_cast<long long>(kMaxPixels / 1'000'000)));
  }
  return {};
}

base::Status Decode(std::span<const std::uint8_t> data, RowSink& sink) {
  auto starts = [&](const char* magic, std::size_t n) {
    return data.size() >= n && std::memcmp(data.data(), magic, n) == 0;
  };
  if (starts("\xFF\xD8", 2)) return DecodeJpeg(data, sink);
  if (starts("\x89PNG\r\n\x1A\n", 8)) return DecodePng(data, sink);
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return DecodeGif(data, sink);
  return base::Fail("image: unknown format");
}

}  // namespace verimo::imaging
