// The in-memory picture the analysis works on, and the steps that turn a
// decoded picture into an upright thumbnail: sizing, box-sampled resizing and
// EXIF orientation.
//
// Colour values are handled the way the decoders deliver them: 16 bits per
// channel with the colour premultiplied by alpha. 8-bit channels widen as
// v × 257, so a fully transparent pixel counts as black.
#pragma once

#include <cstdint>
#include <vector>

namespace verimo::imaging {

// An 8-bit RGBA picture, row by row from the top-left corner, with straight
// (not premultiplied) alpha. Thumbnails are always opaque.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;  // 4 bytes per pixel: R, G, B, A

  // A black, fully transparent picture of the given size.
  static Image Make(int width, int height);
  std::uint8_t* At(int x, int y) { return pix.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
  const std::uint8_t* At(int x, int y) const {
    return pix.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

// The premultiplied 16-bit colour of a straight-alpha 8-bit pixel.
struct Rgb16 {
  std::uint32_t r, g, b;
};
inline Rgb16 Premultiply8(const std::uint8_t* p) {
  const std::uint32_t a = p[3];
  return {p[0] * 257u * a / 255u, p[1] * 257u * a / 255u, p[2] * 257u * a / 255u};
}
inline Rgb16 Premultiply16(const std::uint16_t* p) {
  const std::uint32_t a = p[3];
  return {p[0] * a / 65535u, p[1] * a / 65535u, p[2] * a / 65535u};
}

// The thumbnail size for a picture of w × h: unchanged when both sides are
// at most 360, otherwise the longer side becomes 360 and the shorter one
// shrinks in proportion (rounding down, but never below 1).
struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};
Size thumbSize(int w, int h);

// How a decoder lays out one row: 4 channels R, G, B, A with straight alpha,
// either 8 bits each or 16 bits each in the machine's byte order.
enum class RowFormat { kRGBA8, kRGBA16 };

// Box-averaging resize that takes the source one row at a time, in any
// order, so that a large picture never has to be held in memory. Each target
// pixel averages at most 8 × 8 evenly spaced samples of its source box.
class Resizer {
 public:
  Resizer(int srcW, int srcH, int dstW, int dstH);

  // True when source row y contributes samples; other rows may be skipped.
  [[nodiscard]] bool NeedsRow(int y) const noexcept;
  // Adds source row y (srcW pixels). Rows that are not needed are ignored.
  void AddRow(int y, const void* row, RowFormat format) noexcept;
  // The opaque target picture: each pixel is the mean of its samples
  // shifted right by 8; transparent areas come out on black.
  [[nodiscard]] Image Finish() const;

 private:
  struct Span {
    int begin, end, step;
  };
  // The target rows whose sample set includes source row y: [first, last).
  void TargetRows(int y, int& first, int& last) const noexcept;

  int srcH_, dstW_, dstH_;
  std::vector<Span> rows_;               // per target row
  std::vector<int> sampleCol_;            // sampled source columns, by target column
  std::vector<std::uint32_t> colStart_;   // target column x samples [colStart_[x], colStart_[x+1])
  std::vector<std::uint32_t> rowsAdded_; // per target row
  std::vector<std::uint64_t> sums_;      // R, G, B per target pixel
};

// Resizes a whole in-memory picture to w × h with the Resizer's sampling.
Image resize(const Image& src, int w, int h);

// Applies EXIF orientation o (1 … 8) so that the picture stands upright.
// Values outside 2 … 8 return the picture unchanged; 5 … 8 swap the sides.
Image orient(const Image& img, int o);

}  // namespace verimo::imaging
