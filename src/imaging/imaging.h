// Image analysis: the preview thumbnail and the visual fingerprint of a
// sealed or verified image.
//
// The callers hand over the bytes of a JPEG, PNG or GIF file (they check the
// MIME type first) and get back a small upright JPEG preview and a 256-bit
// perceptual hash that stays nearly the same when the picture is re-encoded,
// recompressed or slightly resized. Every failure means "no thumbnail and no
// visual fingerprint"; callers go on sealing or verifying the file.
//
// Images are untrusted input: a malformed file yields an error, never a
// crash, and pictures above kMaxPixels are refused before they are decoded.
// All functions are thread-safe (they share no state).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::imaging {

// Files larger than this are not read at all.
inline constexpr std::int64_t kMaxFileBytes = 62914560;  // 60 MiB
// Pictures with more pixels than this are refused before decoding.
inline constexpr std::int64_t kMaxPixels = 100'000'000;
// The longer side of a thumbnail is at most this many pixels.
inline constexpr int kThumbMaxSide = 360;

// The outcome of analysing one image.
struct Result {
  // The preview: a baseline JPEG of quality 85, at most kThumbMaxSide
  // pixels on its longer side, upright according to the image's EXIF
  // orientation, fully opaque (transparent areas show as black). Raw bytes.
  std::string ThumbJPEG;
  // The visual fingerprint: 64 lower-case hexadecimal characters.
  std::string VFP;
};

// Reads the file at `path` and analyses it. A file over kMaxFileBytes fails
// with "image too large for preview" without being read; open, stat and
// read errors are returned as they are.
[[nodiscard]] base::Result<Result> FromFile(const std::string& path);

// Analyses the bytes of a JPEG, PNG or GIF image (recognised by content; the
// first frame of a GIF). Errors: the decoder's error, "image: unknown format",
// "empty image" for a zero width or height, "image too large: ..." above
// kMaxPixels, or the JPEG encoder's error.
[[nodiscard]] base::Result<Result> Analyse(std::span<const std::uint8_t> data);
[[nodiscard]] base::Result<Result> Analyse(std::string_view data);

}  // namespace verimo::imaging
