// QR code (Model 2) encoder for the certificate's verification link.
//
// The choices inside the standard are fixed: byte mode in a single segment
// without ECI, error-correction level M, versions 1 to 10. The mask is chosen
// by the run, block and balance penalties only (no finder-like pattern rule);
// equal penalties go to the lower mask number. The symbol is valid either way.
//
//   auto m = qr::Encode("https://...");
//   if (m) for (const auto& row : *m) ...   // true = dark, no quiet zone
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::qr {

// Rows top to bottom, modules left to right; true is dark. The side is
// 4 × version + 17 modules; the caller adds the quiet zone.
using Matrix = std::vector<std::vector<bool>>;

// The symbol for `text` (its bytes as they are). Fails with
// "qr: text too long" when the text does not fit into version 10 (213 bytes).
base::Result<Matrix> Encode(std::string_view text);

// ---- Building blocks, exposed for tests --------------------------------------
namespace detail {

// Multiplication in GF(256) reduced by x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
uint8_t gmul(uint8_t a, uint8_t b);
// Raw codewords of a version (data plus error correction), 1 ≤ v ≤ 40.
int rawCw(int version);
// Data codewords of a version at level M, 1 ≤ v ≤ 10.
int dataCw(int version);
// The smallest version that holds `bytes` bytes, or 0 when none does.
int versionFor(size_t bytes);
// The symbol for `text` with a given mask (0..7) instead of the chosen one.
base::Result<Matrix> EncodeWithMask(std::string_view text, int mask);
// The penalty of a finished symbol (runs, 2 × 2 blocks, balance).
int Penalty(const Matrix& m);
// The mask with the lowest penalty; the lowest number among equals.
int ChooseMask(const std::array<int, 8>& penalties);

}  // namespace detail
}  // namespace verimo::qr
