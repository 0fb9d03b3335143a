// The analysis steps on their own: thumbnail size, EXIF orientation,
// orientation, box sampling and the fingerprint's bit layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "imaging/exif.h"
#include "imaging/image.h"
#include "imaging/visual_fingerprint.h"

namespace verimo::imaging {
namespace {

using testing::ExifPayload;
using testing::ExifTiff;
using testing::WithApp1;

TEST(ThumbSize, Table) {
  struct Case {
    int w, h;
    Size want;
  } cases[] = {
      {4000, 3000, {360, 270}}, {3000, 4000, {270, 360}}, {100, 2000, {18, 360}}, {200, 100, {200, 100}},
      {360, 360, {360, 360}},   {361, 361, {360, 360}},   {1, 1, {1, 1}},         {10000, 1, {360, 1}},
      {1, 65535, {1, 360}},     {65535, 65535, {360, 360}},
  };
  for (const Case& c : cases) EXPECT_EQ(thumbSize(c.w, c.h), c.want) << c.w << "x" << c.h;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A minimal JPEG head: start marker, then whatever the case adds.
const std::string kSoi = "\xFF\xD8";
const std::string kTail = std::string("\xFF\xDA\x00\x02", 4);  // start of scan ends the walk

std::string Segment(unsigned char marker, const std::string& payload) {
  const std::size_t len = payload.size() + 2;
  return std::string("\xFF") + static_cast<char>(marker) + static_cast<char>(len >> 8) +
         static_cast<char>(len & 0xFF) + payload;
}

TEST(ExifOrientation, Table) {
  const std::string app0 = Segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  std::string bigIfd = ExifTiff(6);
  bigIfd[4] = bigIfd[5] = bigIfd[6] = bigIfd[7] = '\xFF';  // first directory at 0xFFFFFFFF
  std::string manyEntries = ExifTiff(6);
  manyEntries[8] = manyEntries[9] = '\xFF';  // 65535 entries, a few present
  std::string hiddenAfterEnd = ExifTiff(6);
  hiddenAfterEnd[8] = 2;  // the count stops before the Orientation entry
  std::string longSegment = Segment(0xE1, ExifPayload(ExifTiff(6)));
  longSegment[3] = static_cast<char>(longSegment[3] + 40);  // claims more than the data holds

  struct Case {
    const char* name;
    std::string data;
    int want;
  } cases[] = {
      {"little-endian 6", kSoi + Segment(0xE1, ExifPayload(ExifTiff(6, "II"))) + kTail, 6},
      {"big-endian 8", kSoi + Segment(0xE1, ExifPayload(ExifTiff(8, "MM"))) + kTail, 8},
      {"after other segments", kSoi + app0 + Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>") +
                                   Segment(0xE1, ExifPayload(ExifTiff(3))) + kTail, 3},
      {"value 0", kSoi + Segment(0xE1, ExifPayload(ExifTiff(0))) + kTail, 1},
      {"value 9", kSoi + Segment(0xE1, ExifPayload(ExifTiff(9))) + kTail, 1},
      {"no exif segment", kSoi + app0 + kTail, 1},
      {"bad byte order", kSoi + Segment(0xE1, ExifPayload(ExifTiff(6, "XY"))) + kTail, 1},
      {"exif after start of scan", kSoi + kTail + Segment(0xE1, ExifPayload(ExifTiff(6))), 1},
      {"directory offset past the end", kSoi + Segment(0xE1, ExifPayload(bigIfd)) + kTail, 1},
      {"entry count past the end", kSoi + Segment(0xE1, ExifPayload(manyEntries)) + kTail, 6},
      {"tag beyond the count", kSoi + Segment(0xE1, ExifPayload(hiddenAfterEnd)) + kTail, 1},
      {"segment longer than the data", kSoi + longSegment, 1},
      {"segment of 16 bytes", kSoi + Segment(0xE1, ExifPayload(ExifTiff(6)).substr(0, 14)), 1},
      {"not a jpeg", "\x89PNG\r\n\x1A\n" + Segment(0xE1, ExifPayload(ExifTiff(6))), 1},
      {"start marker only", kSoi, 1},
      {"empty", "", 1},
      {"no marker byte", kSoi + std::string("\x00\xE1", 2) + Segment(0xE1, ExifPayload(ExifTiff(6))), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(exifOrientation(Bytes(c.data)), c.want) << c.name;
}

TEST(ExifOrientation, TruncatedTiffNeverReadsPastTheSegment) {
  // Every cut of the TIFF data, with the segment length telling the truth,
  // stays inside the buffer (the sanitizer builds check the reads). The
  // Orientation entry is the third of the first directory: bytes 34 … 45.
  const std::string tiff = ExifTiff(6);
  for (std::size_t n = 0; n <= tiff.size(); ++n) {
    const std::string data = kSoi + Segment(0xE1, ExifPayload(tiff.substr(0, n)));
    const int want = n >= 46 ? 6 : 1;
    EXPECT_EQ(exifOrientation(Bytes(data)), want) << n;
  }
}

// A 3 × 2 picture whose pixels carry their own coordinates.
Image Numbered() {
  Image img = Image::Make(3, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      std::uint8_t* p = img.At(x, y);
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[3] = 255;
    }
  }
  return img;
}

TEST(Orient, MovesEachPixelWhereTheTableSays) {
  // Where source pixel (x, y) of a w × h picture lands.
  struct Case {
    int o;
    int (*tx)(int x, int y, int w, int h);
    int (*ty)(int x, int y, int w, int h);
  } cases[] = {
      {1, [](int x, int, int, int) { return x; }, [](int, int y, int, int) { return y; }},
      {2, [](int x, int, int w, int) { return w - 1 - x; }, [](int, int y, int, int) { return y; }},
      {3, [](int x, int, int w, int) { return w - 1 - x; }, [](int, int y, int, int h) { return h - 1 - y; }},
      {4, [](int x, int, int, int) { return x; }, [](int, int y, int, int h) { return h - 1 - y; }},
      {5, [](int, int y, int, int) { return y; }, [](int x, int, int, int) { return x; }},
      {6, [](int, int y, int, int h) { return h - 1 - y; }, [](int x, int, int, int) { return x; }},
      {7, [](int, int y, int, int h) { return h - 1 - y; }, [](int x, int, int w, int) { return w - 1 - x; }},
      {8, [](int, int y, int, int) { return y; }, [](int x, int, int w, int) { return w - 1 - x; }},
  };
  const Image src = Numbered();
  for (const Case& c : cases) {
    const Image out = orient(src, c.o);
    ASSERT_EQ(out.width, c.o >= 5 ? 2 : 3) << c.o;
    ASSERT_EQ(out.height, c.o >= 5 ? 3 : 2) << c.o;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        const std::uint8_t* p = out.At(c.tx(x, y, 3, 2), c.ty(x, y, 3, 2));
        EXPECT_EQ(p[0], x) << "o=" << c.o;
        EXPECT_EQ(p[1], y) << "o=" << c.o;
      }
    }
  }
  for (int o : {0, 9, -1}) EXPECT_EQ(orient(src, o).pix, src.pix) << o;
}

TEST(Orient, SixTurnsClockwise) {
  // A landscape row [A B] becomes a column with A on top.
  Image row = Image::Make(2, 1);
  row.At(0, 0)[0] = 'A';
  row.At(1, 0)[0] = 'B';
  const Image col = orient(row, 6);
  ASSERT_EQ(col.width, 1);
  ASSERT_EQ(col.height, 2);
  EXPECT_EQ(col.At(0, 0)[0], 'A');
  EXPECT_EQ(col.At(0, 1)[0], 'B');
}

TEST(Resize, SamplesAtMostEightByEightPerBox) {
  // One row of 20 pixels valued 10 × column. A single target pixel samples
  // every third column (0, 3, … 18): mean 90.
  Image src = Image::Make(20, 1);
  for (int x = 0; x < 20; ++x) {
    std::uint8_t* p = src.At(x, 0);
    p[0] = p[1] = p[2] = static_cast<std::uint8_t>(10 * x);
    p[3] = 255;
  }
  Image one = resize(src, 1, 1);
  EXPECT_EQ(one.At(0, 0)[0], 90);
  EXPECT_EQ(one.At(0, 0)[3], 255);
  // Two target pixels: columns 0, 2, … 8 (mean 40) and 10, 12, … 18 (mean 140).
  Image two = resize(src, 2, 1);
  EXPECT_EQ(two.At(0, 0)[0], 40);
  EXPECT_EQ(two.At(1, 0)[0], 140);
  // Enlarging repeats source pixels.
  Image big = resize(src, 40, 3);
  EXPECT_EQ(big.At(39, 2)[0], 190);
  EXPECT_EQ(big.At(0, 0)[0], 0);
}

TEST(Resize, TransparentAreasComeOutOnBlack) {
  struct Case {
    std::uint8_t r, g, b, a, want;
  } cases[] = {{255, 255, 255, 0, 0}, {255, 255, 255, 128, 128}, {200, 200, 200, 255, 200}, {0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    Image out = resize(testing::Solid(16, 16, c.r, c.g, c.b, c.a), 4, 4);
    EXPECT_EQ(out.At(2, 2)[0], c.want) << int(c.a);
    EXPECT_EQ(out.At(2, 2)[3], 255);
  }
}

TEST(Resizer, SixteenBitRowsKeepTheirPrecision) {
  // 16-bit rows are premultiplied at full precision, then shifted to 8 bits.
  Resizer r(2, 1, 1, 1);
  const std::uint16_t row[8] = {0xFFFF, 0x8000, 0x0100, 0xFFFF, 0xFFFF, 0x8000, 0x0100, 0x8000};
  r.AddRow(0, row, RowFormat::kRGBA16);
  Image out = r.Finish();
  // Means: (65535 + 32768) / 2, (32768 + 16384) / 2, (256 + 128) / 2, then >> 8.
  EXPECT_EQ(out.At(0, 0)[0], 49151 >> 8);
  EXPECT_EQ(out.At(0, 0)[1], 24576 >> 8);
  EXPECT_EQ(out.At(0, 0)[2], 192 >> 8);
}

// Pictures whose fingerprints follow from the grid by hand.
TEST(VisualFingerprint, BitLayout) {
  auto halves = [](bool vertical, const std::uint8_t a[3], const std::uint8_t b[3]) {
    Image img = Image::Make(18, 8);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 18; ++x) {
        const bool first = vertical ? y < 4 : x < 9;
        std::memcpy(img.At(x, y), first ? a : b, 3);
        img.At(x, y)[3] = 255;
      }
    }
    return img;
  };
  const std::uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
  const std::uint8_t red[3] = {255, 0, 0}, blue[3] = {0, 0, 255};
  auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    Image img;
    std::string want;
  } cases[] = {
      // Grid A's middle column straddles the edge: bits 3 and 4 of each row.
      {"white | black", halves(false, white, black), rep("18", 8) + rep("f0", 24)},
      {"white over black", halves(true, white, black), rep("0", 16) + rep(rep("f", 8) + rep("0", 8), 3)},
      {"red | blue", halves(false, red, blue), rep("18", 8) + rep("f0", 8) + rep("00", 8) + rep("0f", 8)},
      {"1x1", testing::Solid(1, 1, 200, 10, 90), rep("0", 64)},
      {"uniform grey", testing::Solid(37, 23, 128, 128, 128), rep("0", 64)},
  };
  for (const Case& c : cases) EXPECT_EQ(VisualFingerprint(c.img), c.want) << c.name;
}

TEST(BoxGrid, CellsCoverTheWholePictureOnce) {
  // 9 columns over 20 pixels: boxes of 2 or 3 pixels; the means equal the
  // column values averaged per box.
  Image img = Image::Make(20, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 20; ++x) {
      img.At(x, y)[0] = static_cast<std::uint8_t>(x);
      img.At(x, y)[3] = 255;
    }
  }
  const std::vector<Cell> cells = boxGrid(img, 9, 8);
  ASSERT_EQ(cells.size(), 72u);
  // Column 0 covers x 0..1, column 8 covers x 17..19; rows repeat the 3
  // picture rows, so every row of cells is the same.
  EXPECT_DOUBLE_EQ(cells[0].r, 0.5);
  EXPECT_DOUBLE_EQ(cells[8].r, 18.0);
  EXPECT_DOUBLE_EQ(cells[7 * 9 + 8].r, 18.0);
}

}  // namespace
}  // namespace verimo::imaging
