// Writes a small seed corpus for the image fuzz targets: one file per
// layout the decoders convert, each a few dozen pixels large.
//
//   imaging_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.h"

using namespace verimo::imaging;
using namespace verimo::imaging::testing;

// Encodes two small pictures and a hand-built palette PNG into ten samples, then writes them out
// under fixed names, replacing earlier ones. The table is complete before the first file is
// opened.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const Image photo = Photo(24, 16, 1);
  Image holes = photo;
  // Clears the alpha of every third pixel in row 5, x = 0 to 21, in the copy only; photo stays
  // opaque for the other samples.
  for (int x = 0; x < 24; x += 3) holes.At(x, 5)[3] = 0;
  PngSpec palette;
  palette.width = 16;
  palette.height = 8;
  palette.colorType = 3;
  palette.bitDepth = 2;
  palette.interlaced = true;
  // Four RGB entries: black, red, green and blue. The two trns values make the first transparent
  // and the second half so; entries without one are opaque.
  palette.palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  palette.trns = {0, 128};
  // At 2 bits a pixel, 16 pixels take 4 bytes a row, for 8 rows. 0x1B is 00 01 10 11 in binary, so
  // each byte uses all four palette entries in turn.
  palette.raw.assign(4 * 8, 0x1B);
  const struct {
    const char* name;
    std::string data;
  } seeds[] = {
      {"exif.jpg", WithApp1(WriteJpeg(photo), ExifPayload(ExifTiff(6)))},
      {"exif-mm.jpg", WithApp1(WriteJpeg(photo, {.quality = 50}), ExifPayload(ExifTiff(3, "MM")))},
      {"progressive.jpg", WriteJpeg(photo, {.progressive = true})},
      {"grey.jpg", WriteJpeg(photo, {.gray = true})},
      {"cmyk.jpg", WriteJpeg(photo, {.cmyk = true})},
      {"rgba.png", WritePngRGBA(holes)},
      {"interlaced.png", WritePngRGBA(photo, true)},
      {"palette.png", WritePng(palette)},
      {"plain.gif", WriteGifOf(holes)},
      {"interlaced.gif", WriteGifOf(photo, true)},
  };
  for (const auto& s : seeds) std::ofstream(dir / s.name, std::ios::binary) << s.data;
  return 0;
}
