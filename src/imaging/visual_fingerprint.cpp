/*
 * Averages the picture over two coarse grids, turns comparisons between the cells into bits and
 * writes them as hex. The grids, weights, comparisons and bit order together define the result, so
 * fingerprints made before and after a change to any of them are not comparable.
 */
#include "imaging/visual_fingerprint.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace verimo::imaging {

std::vector<Cell> boxGrid(const Image& img, int cols, int rows) {
  std::vector<Cell> cells(static_cast<std::size_t>(std::max(cols, 0)) * std::max(rows, 0));
  const std::int64_t W = img.width, H = img.height;
  for (int i = 0; i < rows; ++i) {
    const std::int64_t y0 = i * H / rows;
    // With fewer pixel rows than cells, boxes overlap: height 5 over 8 rows gives the first two
    // cells row 0 each. The outer min leaves an empty picture without pixels, so its cells stay
    // black.
    const std::int64_t y1 = std::min(std::max((i + 1) * H / rows, y0 + 1), H);
    for (int j = 0; j < cols; ++j) {
      const std::int64_t x0 = j * W / cols;
      const std::int64_t x1 = std::min(std::max((j + 1) * W / cols, x0 + 1), W);
      double r = 0, g = 0, b = 0;
      std::int64_t n = 0;
      for (std::int64_t y = y0; y < y1; ++y) {
        for (std::int64_t x = x0; x < x1; ++x) {
          const Rgb16 v = Premultiply8(img.At(static_cast<int>(x), static_cast<int>(y)));
          // The integer division restores an opaque pixel's 8-bit value: 200 · 257 / 256 = 200.
          r += static_cast<double>(v.r / 256);
          g += static_cast<double>(v.g / 256);
          b += static_cast<double>(v.b / 256);
          ++n;
        }
      }
      if (n > 0) cells[static_cast<std::size_t>(i) * cols + j] = {r / n, g / n, b / n};
    }
  }
  return cells;
}

namespace {

double Brightness(const Cell& c) { return (0.299 * c.r + 0.587 * c.g) + 0.114 * c.b; }

}  // namespace

std::string VisualFingerprint(const Image& img) {
  std::array<bool, 256> bits{};
  // Nine columns give eight left-right pairs per row. Equal neighbours give 0.
  const std::vector<Cell> a = boxGrid(img, 9, 8);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) bits[i * 8 + j] = Brightness(a[i * 9 + j]) > Brightness(a[i * 9 + j + 1]);
  }
  const std::vector<Cell> b = boxGrid(img, 8, 8);
  double Cell::*channels[3] = {&Cell::r, &Cell::g, &Cell::b};
  for (int ch = 0; ch < 3; ++ch) {
    double sum = 0;
    for (const Cell& c : b) sum += c.*channels[ch];
    // The factor is 1/64, for the 64 cells.
    const double mean = sum * 0.015625;
    for (int k = 0; k < 64; ++k) bits[64 + ch * 64 + k] = b[k].*channels[ch] > mean;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int k = 0; k < 64; ++k) {
    // Bits 1, 0, 1, 0 give 8 + 2 = 10, the digit a.
    const int d = bits[4 * k] << 3 | bits[4 * k + 1] << 2 | bits[4 * k + 2] << 1 | bits[4 * k + 3];
    out[k] = kHex[d];
  }
  return out;
}

}  // namespace verimo::imaging
