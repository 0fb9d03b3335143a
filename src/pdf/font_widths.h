// Advance widths of the two proportional standard fonts, in 1/1000 em, one
// entry per WinAnsiEncoding byte. Generated from published font metrics by
// gen_font_widths.py; do not edit by hand.
#pragma once

#include <array>
#include <cstdint>

namespace verimo::pdf {

extern const std::array<uint16_t, 256> kHelveticaWidths;
extern const std::array<uint16_t, 256> kHelveticaBoldWidths;

}  // namespace verimo::pdf
