/*
 * Draws test pictures, writes them as JPEG, PNG and GIF through libjpeg, libpng and giflib, and
 * measures what the code under test returns. Pictures are RGBA buffers that Photo and Solid fill;
 * the writers turn them into file bytes held in a string. WritePngRGBA and WriteGifOf only prepare
 * a spec for WritePng and WriteGif. An Exif tag is built from the inside out, by ExifTiff,
 * ExifPayload and then WithApp1. Nothing is kept between calls, and the same arguments draw the
 * same picture.
 */
#include "fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace verimo::imaging::testing {

namespace {

// Scrambles the bits so that neighbouring inputs give unrelated values. Each step can be undone,
// so different inputs never collide.
std::uint32_t Mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// A repeatable number from 0 to 1, both included, for parameter k of a seed. The factor keeps
// seeds apart: their ranges of k would meet only at 7919, and Photo stays below 100.
double Unit(std::uint32_t seed, int k) { return (Mix(seed * 7919U + k) & 0xFFFF) / 65535.0; }

// Limits before converting, since a value outside the byte range would not survive the cast: 260
// becomes 255 and -3 becomes 0.
std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

}  // namespace

// All positions and sizes are fractions of the picture, so one seed gives the same scene at any
// resolution. The tests on resizing depend on this.
Image Photo(int width, int height, std::uint32_t seed) {
  Image img = Image::Make(width, height);
  // Parameters: a colour gradient, three soft discs and a fine texture.
  const double gx = Unit(seed, 1) * 2 - 1, gy = Unit(seed, 2) * 2 - 1;
  double base[3], grad[3];
  for (int c = 0; c < 3; ++c) {
    // The base lies between 60 and 180 and the gradient factor between -60 and 60, which leaves
    // room before Clamp cuts anything off.
    base[c] = 60 + 120 * Unit(seed, 10 + c);
    grad[c] = 120 * (Unit(seed, 20 + c) - 0.5);
  }
  struct Disc {
    double x, y, r, col[3];
  } discs[3];
  for (int i = 0; i < 3; ++i) {
    // Centre anywhere in the picture, radius 0.08 to 0.30 of its size. The k values are spaced by
    // ten so that no two parameters share a number.
    discs[i] = {Unit(seed, 30 + i), Unit(seed, 40 + i), 0.08 + 0.22 * Unit(seed, 50 + i),
                {255 * Unit(seed, 60 + i), 255 * Unit(seed, 70 + i), 255 * Unit(seed, 80 + i)}};
  }
  const double fu = 20 + 20 * Unit(seed, 90), fv = 15 + 20 * Unit(seed, 91);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Takes the middle of the pixel, so that versions of different sizes sample the scene
      // without a shift.
      const double u = (x + 0.5) / width, v = (y + 0.5) / height;
      double col[3];
      for (int c = 0; c < 3; ++c) col[c] = base[c] + grad[c] * (gx * (u - 0.5) + gy * (v - 0.5)) * 2;
      for (const Disc& d : discs) {
        const double dist = std::hypot(u - d.x, v - d.y) / d.r;
        // The distance is 1 on the rim, where the weight is one half. It is almost 1 at the centre
        // and about 0.002 at 1.5 radii.
        const double w = 1 / (1 + std::exp((dist - 1) * 12));  // soft edge
        for (int c = 0; c < 3; ++c) col[c] = col[c] * (1 - w) + d.col[c] * w;
      }
      // A ripple of at most 10 steps either way, with 20 to 40 waves across and 15 to 35 down;
      // 6.2832 is a full turn.
      const double texture = 10 * std::sin(u * fu * 6.2832) * std::sin(v * fv * 6.2832);
      std::uint8_t* p = img.At(x, y);
      for (int c = 0; c < 3; ++c) p[c] = Clamp(col[c] + texture);
      p[3] = 255;
    }
  }
  return img;
}

Image Solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Image img = Image::Make(width, height);
  for (std::size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = a;
  }
  return img;
}

// The order of the calls matters: the input colour space first, then the defaults derived from it,
// then quality and scans, which the defaults would otherwise overwrite. Errors go to libjpeg's
// standard handler, which ends the process.
std::string WriteJpeg(const Image& img, const JpegOptions& opt) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  if (opt.gray) {
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
  } else if (opt.cmyk) {
    // The pixel's four bytes are passed on as C, M, Y and K without conversion, so the caller must
    // fill the picture with such values.
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
  } else {
    c.input_components = 4;
    // The fourth byte is skipped: a JPEG has no alpha.
    c.in_color_space = JCS_EXT_RGBA;
  }
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, opt.quality, TRUE);
  if (opt.progressive) jpeg_simple_progression(&c);
  std::vector<jpeg_scan_info> scans;
  // One scan carries the DC values of all components, then each of the 63 other coefficients gets
  // its own scan per component. With three components that makes 1 + 3 × 63 = 190 scans.
  if (opt.manyScans) {
    jpeg_scan_info dc{};
    dc.comps_in_scan = c.num_components;
    for (int i = 0; i < c.num_components; ++i) dc.component_index[i] = i;
    scans.push_back(dc);
    for (int comp = 0; comp < c.num_components; ++comp) {
      for (int k = 1; k < 64; ++k) {
        jpeg_scan_info s{};
        s.comps_in_scan = 1;
        s.component_index[0] = comp;
        s.Ss = k;
        s.Se = k;
        scans.push_back(s);
      }
    }
    // The library keeps this pointer and reads it while compressing, so the vector is declared
    // outside this block and lives to the end of the function.
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> gray(img.width);
  while (c.next_scanline < c.image_height) {
    const std::uint8_t* src = img.At(0, static_cast<int>(c.next_scanline));
    JSAMPROW row = const_cast<JSAMPROW>(src);
    if (opt.gray) {
      // Grey is taken from the red byte alone, which is exact only for pictures that are already
      // grey.
      for (int x = 0; x < img.width; ++x) gray[x] = src[4 * x];
      row = gray.data();
    }
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The buffer and its size are final only after jpeg_finish_compress, and the bytes must be
  // copied before the buffer is freed.
  std::string result(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocated this buffer, and destroying the compressor does not release it.
  std::free(out);
  return result;
}

namespace {

void AppendToString(png_structp png, png_bytep data, std::size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Given explicitly because libpng would otherwise use its default, which treats the output pointer
// as a FILE; here it is a string.
void NoFlush(png_structp) {}

}  // namespace

std::string WritePng(const PngSpec& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToString, NoFlush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bitDepth, spec.colorType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  for (std::size_t i = 0; i + 2 < spec.palette.size(); i += 3) {
    palette.push_back({spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!spec.trns.empty()) {
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  }
  // Writes the chunks that precede the pixels, so the palette and transparency must be set by now.
  png_write_info(png, info);
  // The raw data must be exactly height rows of equal length: 48 bytes over 16 rows give 3 bytes
  // each.
  const std::size_t rowBytes = spec.raw.size() / spec.height;
  std::vector<png_bytep> rows;
  for (int y = 0; y < spec.height; ++y) rows.push_back(const_cast<png_bytep>(spec.raw.data() + rowBytes * y));
  // Rows are given top to bottom in either case; for an interlaced file libpng picks the pixels of
  // each pass itself.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Leaves colour type and bit depth at the defaults of PngSpec, which have to fit the four bytes
// per pixel copied here.
std::string WritePngRGBA(const Image& img, bool interlaced) {
  PngSpec s;
  s.width = img.width;
  s.height = img.height;
  s.interlaced = interlaced;
  s.raw = img.pix;
  return WritePng(s);
}

namespace {

int AppendGif(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  // giflib takes a smaller count than it asked for as a write error.
  return n;
}

}  // namespace

std::string WriteGif(const GifSpec& spec) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, AppendGif, &err);
  if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
  // Selects GIF89a, the version that defines the extension block used for transparency.
  EGifSetGifVersion(gif, true);
  std::vector<GifColorType> colours;
  for (std::size_t i = 0; i + 2 < spec.palette.size(); i += 3) {
    colours.push_back({spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
  }
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
  if (map == nullptr) throw std::runtime_error("palette size must be a power of two");
  EGifPutScreenDesc(gif, spec.screenW, spec.screenH, 8, 0, map);
  // A negative index means no transparent colour. The block applies to the image that follows, so
  // it must come before the image descriptor.
  if (spec.transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = spec.transparent;
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  if (EGifPutImageDesc(gif, spec.left, spec.top, spec.width, spec.height, spec.interlaced, nullptr) == GIF_ERROR) {
    throw std::runtime_error("EGifPutImageDesc failed");
  }
  std::vector<int> order;
  if (spec.interlaced) {
    // giflib stores lines in the order it receives them, so the four interlace passes are laid out
    // here. For ten rows the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p) {
      for (int y = start[p]; y < spec.height; y += step[p]) order.push_back(y);
    }
  } else {
    for (int y = 0; y < spec.height; ++y) order.push_back(y);
  }
  for (int y : order) {
    EGifPutLine(gif, const_cast<GifPixelType*>(spec.indices.data()) + static_cast<std::size_t>(y) * spec.width,
                spec.width);
  }
  // Closing writes the end of the file into the string, so it must happen before the return. The
  // colour map is freed separately, because giflib works on its own copy.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string WriteGifOf(const Image& img, bool interlaced) {
  GifSpec s;
  s.screenW = s.width = img.width;
  s.screenH = s.height = img.height;
  s.interlaced = interlaced;
  // A cube of six levels per channel in steps of 51. Entry 152 is 4 × 36 + 1 × 6 + 2, the colour
  // (204, 51, 102).
  for (int i = 0; i < 216; ++i) {
    s.palette.push_back(static_cast<std::uint8_t>(i / 36 * 51));
    s.palette.push_back(static_cast<std::uint8_t>(i / 6 % 6 * 51));
    s.palette.push_back(static_cast<std::uint8_t>(i % 6 * 51));
  }
  // Pads the table to a power of two. The cube ends at 215, so entry 255 is free to mean
  // transparent.
  s.palette.resize(256 * 3, 0);
  s.transparent = 255;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.At(x, y);
      // Only alpha 0 becomes transparent; any other alpha is ignored and the colour is drawn in
      // full.
      if (p[3] == 0) {
        s.indices.push_back(255);
      } else {
        // Rounds to the nearest level: 25 gives 0, 26 gives 1, and 128 gives 3, which is 153.
        auto q = [](int v) { return (v + 25) / 51; };
        s.indices.push_back(static_cast<std::uint8_t>(q(p[0]) * 36 + q(p[1]) * 6 + q(p[2])));
      }
    }
  }
  return WriteGif(s);
}

// Any order other than "MM" is written with the low byte first. The result is 50 bytes: a header
// of 8, the entry count of 2, three entries of 12 and the closing 4.
std::string ExifTiff(int orientation, const std::string& order) {
  const bool little = order != "MM";
  std::string t = order.substr(0, 2);
  auto u16 = [&](unsigned v) {
    if (little) {
      t += static_cast<char>(v & 0xFF);
      t += static_cast<char>(v >> 8);
    } else {
      t += static_cast<char>(v >> 8);
      t += static_cast<char>(v & 0xFF);
    }
  };
  auto u32 = [&](unsigned v) {
    if (little) {
      u16(v & 0xFFFF);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xFFFF);
    }
  };
  u16(42);
  u32(8);  // the first directory follows the header
  // The number of entries; it must match the lines below, or a reader would lose its place.
  u16(3);
  // ImageWidth and ImageLength (SHORT), then Orientation.
  u16(0x0100), u16(3), u32(1), u16(4000), u16(0);
  u16(0x0101), u16(3), u32(1), u16(3000), u16(0);
  // Tag, type 3 (SHORT), count 1, then the value. A short fills only the first half of the
  // four-byte value field, hence the zero after it.
  u16(0x0112), u16(3), u32(1), u16(static_cast<unsigned>(orientation)), u16(0);
  u32(0);  // no next directory
  return t;
}

// The explicit length keeps the two zero bytes, at which a plain literal would end.
std::string ExifPayload(const std::string& tiff) { return std::string("Exif\0\0", 6) + tiff; }

std::string WithApp1(const std::string& jpeg, const std::string& payload) {
  // The segment length counts its own two bytes but not the marker: a payload of 56 bytes is
  // stored as 58, or 00 3A. Two bytes can hold no payload above 65533.
  const std::size_t len = payload.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  seg += payload;
  // The first two bytes are the start marker, so the new segment comes ahead of all others.
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

Image ReadJpeg(const std::string& jpeg) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&c, TRUE);
  // Has to be set after the header is read, which picks a default, and before decompression
  // starts, which fixes the output format.
  c.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  Image img = Image::Make(static_cast<int>(c.output_width), static_cast<int>(c.output_height));
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = img.At(0, static_cast<int>(c.output_scanline));
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return img;
}

bool IsBaselineJpeg(const std::string& jpeg) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[pos + 1]);
    // C0 to CF are frame headers except C4, C8 and CC. The first one found decides: C0 is
    // baseline, while a progressive file has C2 and gives false.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return marker == 0xC0;
    }
    const std::size_t len = static_cast<unsigned char>(jpeg[pos + 2]) << 8 | static_cast<unsigned char>(jpeg[pos + 3]);
    // The length includes its own two bytes; the other two are the marker.
    pos += len + 2;
  }
  return false;
}

// Counts differing bits, not digits: "a" against "3" is 1010 against 0011, a distance of 2.
// Strings of unequal length give -1.
int Hamming(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    n += __builtin_popcount(std::stoi(std::string(1, a[i]), nullptr, 16) ^ std::stoi(std::string(1, b[i]), nullptr, 16));
  }
  return n;
}

void MeanColour(const Image& img, double& r, double& g, double& b) {
  double s[3] = {0, 0, 0};
  for (std::size_t i = 0; i < img.pix.size(); i += 4) {
    for (int c = 0; c < 3; ++c) s[c] += img.pix[i + c];
  }
  // At least 1, so a picture without pixels gives 0 for each colour instead of a division by zero.
  const double n = std::max<double>(1, img.pix.size() / 4.0);
  r = s[0] / n;
  g = s[1] / n;
  b = s[2] / n;
}

}  // namespace verimo::imaging::testing
