// Test pictures generated on the fly, and writers that store them as JPEG,
// PNG and GIF files with the reference libraries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace verimo::imaging::testing {

// A smooth, photo-like picture (gradients, soft discs, fine texture) that
// looks the same at any resolution; other seeds give unrelated pictures.
Image Photo(int width, int height, std::uint32_t seed);
// A picture of one colour (straight alpha).
Image Solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255);

struct JpegOptions {
  int quality = 90;
  bool progressive = false;
  bool gray = false;
  // Stores the R, G, B, A bytes as C, M, Y, K (Adobe's inverted convention).
  bool cmyk = false;
  // One scan per colour component and coefficient: 190 scans for colour.
  bool manyScans = false;
};
std::string WriteJpeg(const Image& img, const JpegOptions& opt = {});

// A PNG of the given type and depth; `raw` holds the rows exactly as PNG
// stores them (16-bit samples big-endian, low depths packed).
struct PngSpec {
  int width = 0, height = 0;
  int colorType = 6;  // PNG_COLOR_TYPE_RGB_ALPHA
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> palette;  // R, G, B triples
  std::vector<std::uint8_t> trns;     // palette alphas
};
std::string WritePng(const PngSpec& spec);
// An 8-bit RGBA PNG of the picture.
std::string WritePngRGBA(const Image& img, bool interlaced = false);

struct GifSpec {
  int screenW = 0, screenH = 0;
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  std::vector<std::uint8_t> palette;  // R, G, B triples; 2, 4, … 256 entries
  std::vector<std::uint8_t> indices;  // width × height, row by row
  int transparent = -1;
};
std::string WriteGif(const GifSpec& spec);
// A GIF of the picture on its own screen, colours reduced to a 6×6×6 cube;
// fully transparent pixels use a transparent index.
std::string WriteGifOf(const Image& img, bool interlaced = false);

// The TIFF structure of an Exif block with one directory: a few unrelated
// entries, then Orientation = `orientation`. `order` is "II" or "MM" (or
// anything, to test rejection).
std::string ExifTiff(int orientation, const std::string& order = "II");
// The JPEG with an APP1 segment holding `payload` inserted after its start marker.
std::string WithApp1(const std::string& jpeg, const std::string& payload);
// The APP1 payload of an Exif block: "Exif\0\0" followed by the TIFF data.
std::string ExifPayload(const std::string& tiff);

// Reads a JPEG back with libjpeg (RGBA, opaque).
Image ReadJpeg(const std::string& jpeg);
// True when the JPEG's frame is baseline (SOF0).
bool IsBaselineJpeg(const std::string& jpeg);

// Differing bits of two hex fingerprints of the same length.
int Hamming(const std::string& a, const std::string& b);
// The mean of each colour channel.
void MeanColour(const Image& img, double& r, double& g, double& b);

}  // namespace verimo::imaging::testing
