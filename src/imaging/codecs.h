// The JPEG, PNG and GIF decoders and the JPEG encoder, wrapped so that
// malformed or hostile input can only ever produce an error.
//
// Decoders stream the picture row by row into a RowSink, so that only the
// rows the sink asks for are kept and a large picture is never held whole.
// Every decoder checks the picture's size before decoding any pixel data:
// a zero side gives "empty image", more than kMaxPixels pixels
// "image too large: …". The libraries' own error handlers never run (they
// would end the process); warnings are never printed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "imaging/image.h"

namespace verimo::imaging {

// Receives a decoded picture. The calls come from inside the decoders, so
// none of them may throw.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once with the picture's size (both sides at least 1) before any
  // row; returning false stops decoding with "out of memory".
  virtual bool Begin(int width, int height) noexcept = 0;
  // Whether row y is wanted; rows that are not may never be delivered.
  [[nodiscard]] virtual bool NeedsRow(int y) const noexcept = 0;
  // Row y, `width` pixels in the given layout, valid during the call only.
  virtual void Row(int y, const void* row, RowFormat format) noexcept = 0;
};

// Decodes a JPEG, PNG or GIF picture recognised by its first bytes (for a
// GIF its first frame, clipped to the logical screen); anything else fails
// with "image: unknown format".
base::Status Decode(std::span<const std::uint8_t> data, RowSink& sink);

base::Status DecodeJpeg(std::span<const std::uint8_t> data, RowSink& sink);
base::Status DecodePng(std::span<const std::uint8_t> data, RowSink& sink);
base::Status DecodeGif(std::span<const std::uint8_t> data, RowSink& sink);

// The size check every decoder applies before decoding pixel data.
base::Status CheckPictureSize(std::int64_t width, std::int64_t height);

// Encodes an opaque picture as a baseline JPEG (4:2:0, standard tables).
base::Result<std::string> EncodeJpeg(const Image& img, int quality);

}  // namespace verimo::imaging
