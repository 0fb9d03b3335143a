/*
 * Shrinks a picture by averaging samples and turns it upright. The Resizer's constructor fixes
 * which source rows and columns are sampled; NeedsRow tells a caller which rows to supply, AddRow
 * adds them to running sums, and Finish divides the sums by the number of samples. The sums are
 * never reset, so one Resizer serves one picture and each row should be added once: a repeated row
 * weighs double.
 */
#include "imaging/image.h"

#include <algorithm>
#include <cstring>

namespace verimo::imaging {

Image Image::Make(int width, int height) {
  Image img;
  img.width = width;
  img.height = height;
  img.pix.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return img;
}

Size thumbSize(int w, int h) {
  // 64-bit products: the sides of a decodable picture fit in 32 bits, their
  // product with 360 may not.
  std::int64_t tw = w, th = h;
  if (tw > 360 || th > 360) {
    if (tw < th) {
      tw = tw * 360 / th;
      th = 360;
    } else {
      // The shorter side is computed first because it divides by the longer side's old value: 4000
      // × 3000 gives 3000 · 360 / 4000 = 270, so 360 × 270.
      th = th * 360 / tw;
      tw = 360;
    }
  }
  return {static_cast<int>(std::max<std::int64_t>(tw, 1)), static_cast<int>(std::max<std::int64_t>(th, 1))};
}

Resizer::Resizer(int srcW, int srcH, int dstW, int dstH)
    : srcH_(srcH), dstW_(dstW), dstH_(dstH) {
  // Box k of n over a source of length L: [k·L/n, (k+1)·L/n), at least one
  // pixel wide, sampled every ceil(width / 8) pixels.
  auto box = [](int k, int n, int len) {
    int b = static_cast<int>(static_cast<std::int64_t>(k) * len / n);
    int e = static_cast<int>(static_cast<std::int64_t>(k + 1) * len / n);
    // When enlarging, a box can come out empty; widening it lets neighbouring targets share a
    // source pixel. Length 2 over 4 targets gives [0,1), [0,1), [1,2), [1,2).
    if (e <= b) e = b + 1;
    // Rounding the step up caps the samples at 8: a box 20 wide has step 3 and takes offsets 0, 3
    // … 18, seven samples.
    return Span{b, e, (e - b + 7) / 8};
  };
  rows_.reserve(dstH);
  for (int y = 0; y < dstH; ++y) rows_.push_back(box(y, dstH, srcH));
  colStart_.reserve(dstW + 1);
  for (int x = 0; x < dstW; ++x) {
    colStart_.push_back(static_cast<std::uint32_t>(sampleCol_.size()));
    Span s = box(x, dstW, srcW);
    for (int c = s.begin; c < s.end; c += s.step) {
      if (c >= srcW) break;  // only a zero-width source gets here
      sampleCol_.push_back(c);
    }
  }
  // The closing entry gives the last column an end, since readers look at colStart_[x + 1].
  colStart_.push_back(static_cast<std::uint32_t>(sampleCol_.size()));
  rowsAdded_.assign(dstH, 0);
  sums_.assign(static_cast<std::size_t>(dstW) * dstH * 3, 0);
}

// Binary search finds the first box ending after y, then the scan goes on while boxes begin at or
// before y. The step is not considered, so callers must still test whether y is sampled.
void Resizer::TargetRows(int y, int& first, int& last) const noexcept {
  // Box starts and ends never decrease, so the boxes holding y are a run.
  auto it = std::upper_bound(rows_.begin(), rows_.end(), y, [](int v, const Span& s) { return v < s.end; });
  first = static_cast<int>(it - rows_.begin());
  last = first;
  while (last < dstH_ && rows_[last].begin <= y) ++last;
}

bool Resizer::NeedsRow(int y) const noexcept {
  if (y < 0 || y >= srcH_) return false;
  int first, last;
  TargetRows(y, first, last);
  for (int t = first; t < last; ++t) {
    const Span& s = rows_[t];
    // AddRow repeats this test and both must agree, or rows would be requested and then dropped.
    if ((y - s.begin) % s.step == 0) return true;
  }
  return false;
}

namespace {

template <RowFormat F>
Rgb16 Sample(const void* row, int c) {
  if constexpr (F == RowFormat::kRGBA8) {
    const std::uint8_t* p = static_cast<const std::uint8_t*>(row) + 4 * c;
    // With alpha 255 the premultiplication cancels out, so this gives the same values without the
    // divisions.
    if (p[3] == 255) return {p[0] * 257u, p[1] * 257u, p[2] * 257u};  // the common, opaque case
    return Premultiply8(p);
  } else {
    return Premultiply16(static_cast<const std::uint16_t*>(row) + 4 * c);
  }
}

// Adds one source row's samples to a target row's sums.
template <RowFormat F>
void Accumulate(const void* row, const int* cols, const std::uint32_t* colStart, int dstW, std::uint64_t* sums) {
  for (int x = 0; x < dstW; ++x) {
    std::uint32_t r = 0, g = 0, b = 0;  // at most 8 samples of 16 bits each
    for (std::uint32_t i = colStart[x]; i < colStart[x + 1]; ++i) {
      const Rgb16 v = Sample<F>(row, cols[i]);
      r += v.r;
      g += v.g;
      b += v.b;
    }
    sums[3 * x] += r;
    sums[3 * x + 1] += g;
    sums[3 * x + 2] += b;
  }
}

}  // namespace

void Resizer::AddRow(int y, const void* row, RowFormat format) noexcept {
  if (y < 0 || y >= srcH_) return;
  int first, last;
  TargetRows(y, first, last);
  for (int t = first; t < last; ++t) {
    const Span& s = rows_[t];
    if ((y - s.begin) % s.step != 0) continue;
    // Finish divides by the rows that really arrived, so a picture cut short keeps its brightness
    // in partly filled target rows.
    ++rowsAdded_[t];
    std::uint64_t* sums = sums_.data() + static_cast<std::size_t>(t) * dstW_ * 3;
    if (format == RowFormat::kRGBA8) {
      Accumulate<RowFormat::kRGBA8>(row, sampleCol_.data(), colStart_.data(), dstW_, sums);
    } else {
      Accumulate<RowFormat::kRGBA16>(row, sampleCol_.data(), colStart_.data(), dstW_, sums);
    }
  }
}

Image Resizer::Finish() const {
  Image out = Image::Make(dstW_, dstH_);
  for (int y = 0; y < dstH_; ++y) {
    for (int x = 0; x < dstW_; ++x) {
      const std::uint64_t n = static_cast<std::uint64_t>(rowsAdded_[y]) * (colStart_[x + 1] - colStart_[x]);
      const std::uint64_t* s = sums_.data() + (static_cast<std::size_t>(y) * dstW_ + x) * 3;
      std::uint8_t* p = out.At(x, y);
      // The mean is at most 65535, so the shift always fits a byte: white gives 65535 >> 8 = 255.
      // A target pixel without samples becomes black instead of dividing by zero.
      for (int ch = 0; ch < 3; ++ch) p[ch] = n == 0 ? 0 : static_cast<std::uint8_t>((s[ch] / n) >> 8);
      p[3] = 255;
    }
  }
  return out;
}

Image resize(const Image& src, int w, int h) {
  // A negative size must not reach the Resizer, whose reserve calls would take it as a huge
  // unsigned count.
  if (w <= 0 || h <= 0) return Image::Make(std::max(w, 0), std::max(h, 0));
  Resizer r(src.width, src.height, w, h);
  for (int y = 0; y < src.height; ++y) {
    if (r.NeedsRow(y)) r.AddRow(y, src.At(0, y), RowFormat::kRGBA8);
  }
  return r.Finish();
}

Image orient(const Image& img, int o) {
  if (o < 2 || o > 8) return img;
  const int w = img.width, h = img.height;
  // Each source pixel is copied to its own target place, so the whole output is filled. For 6, a
  // quarter turn clockwise, a 3 × 2 picture becomes 2 × 3 and pixel (0, 0) lands at (1, 0), the
  // top right.
  Image out = o <= 4 ? Image::Make(w, h) : Image::Make(h, w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int tx = x, ty = y;
      switch (o) {
        case 2: tx = w - 1 - x; ty = y; break;
        case 3: tx = w - 1 - x; ty = h - 1 - y; break;
        case 4: tx = x; ty = h - 1 - y; break;
        case 5: tx = y; ty = x; break;
        case 6: tx = h - 1 - y; ty = x; break;
        case 7: tx = h - 1 - y; ty = w - 1 - x; break;
        case 8: tx = y; ty = w - 1 - x; break;
      }
      std::memcpy(out.At(tx, ty), img.At(x, y), 4);
    }
  }
  return out;
}

}  // namespace verimo::imaging
