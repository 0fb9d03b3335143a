// The visual fingerprint: a 256-bit perceptual hash of a (thumbnail)
// picture. 64 bits describe how brightness changes from left to right over
// a coarse grid, 192 bits which grid cells are redder, greener or bluer than
// the picture's average. Re-encoding or slightly resizing a picture flips
// few bits; an unrelated picture differs in about half of them.
#pragma once

#include <string>
#include <vector>

#include "imaging/image.h"

namespace verimo::imaging {

// The mean colour of one grid cell, each channel 0 … 255.
struct Cell {
  double r = 0, g = 0, b = 0;
};

// Splits the picture into cols × rows boxes (each at least one pixel, as far
// as the picture reaches) and returns their mean colours row by row.
std::vector<Cell> boxGrid(const Image& img, int cols, int rows);

// The fingerprint as 64 lower-case hex digits; digit k holds bits 4k … 4k+3
// with bit 4k as its most significant bit.
std::string VisualFingerprint(const Image& img);

}  // namespace verimo::imaging
