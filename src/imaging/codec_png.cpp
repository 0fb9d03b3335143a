// PNG through libpng. Errors arrive in a callback that jumps back to the
// point set by the function that called into libpng; those functions hold
// plain data only, everything with a destructor lives in DecodePng.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <png.h>

#include "base/strings.h"
#include "imaging/codecs.h"

namespace verimo::imaging {

namespace {

// Ancillary chunks (text, colour profiles) are skipped once they would need
// more than this much memory, however much they inflate to.
constexpr png_alloc_size_t kMaxChunkBytes = 8 << 20;
constexpr png_uint_32 kMaxChunkCache = 1000;
// An interlaced picture arrives in seven passes, so the rows the thumbnail
// samples must be kept until the last pass; this bounds those rows.
constexpr std::size_t kMaxInterlacedBytes = 512u << 20;

struct Decoder {
  png_structp png;
  png_infop info;
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char message[256];
  // Filled by ReadHeader.
  png_uint_32 width, height;
  bool deep;  // 16 bits per channel
  int passes;
  std::size_t rowBytes;
};

void OnError(png_structp png, png_const_charp text) {
  auto* d = static_cast<Decoder*>(png_get_error_ptr(png));
  std::snprintf(d->message, sizeof d->message, "png: %s", text);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadData(png_structp png, png_bytep out, std::size_t n) {
  auto* d = static_cast<Decoder*>(png_get_io_ptr(png));
  if (n > d->size - d->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, d->data + d->pos, n);
  d->pos += n;
}

// Reads the chunks before the pixel data and sets the conversions to RGBA
// with straight alpha. Plain data only below.
bool ReadHeader(Decoder* d) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_set_read_fn(d->png, d, ReadData);
  png_set_chunk_malloc_max(d->png, kMaxChunkBytes);
  png_set_chunk_cache_max(d->png, kMaxChunkCache);
  png_read_info(d->png, d->info);
  d->width = png_get_image_width(d->png, d->info);
  d->height = png_get_image_height(d->png, d->info);
  const int depth = png_get_bit_depth(d->png, d->info);
  const int type = png_get_color_type(d->png, d->info);
  const bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(d->png, d->info, PNG_INFO_tRNS) != 0;
  d->deep = depth == 16;
  // Palettes, low bit depths and transparency keys become 8-bit RGBA; 16-bit
  // samples stay 16-bit, in the machine's byte order.
  png_set_expand(d->png);
  png_set_gray_to_rgb(d->png);
  if (!alpha) png_set_add_alpha(d->png, d->deep ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  if (d->deep) png_set_swap(d->png);
  d->passes = png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);
  d->rowBytes = png_get_rowbytes(d->png, d->info);
  return true;
}

// Reads a non-interlaced picture, one row at a time. Plain data only.
bool ReadRows(Decoder* d, png_bytep row, RowSink* sink) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  const RowFormat format = d->deep ? RowFormat::kRGBA16 : RowFormat::kRGBA8;
  for (png_uint_32 y = 0; y < d->height; ++y) {
    png_read_row(d->png, row, nullptr);
    if (sink->NeedsRow(static_cast<int>(y))) sink->Row(static_cast<int>(y), row, format);
  }
  return true;
}

// Reads every pass of an interlaced picture; each pass adds its pixels to
// the row buffer it is given, so the wanted rows (listed in `wanted`, in
// order) get buffers of their own and all others share `scratch`.
bool ReadPasses(Decoder* d, png_bytep scratch, png_bytep kept, const int* wanted, std::size_t nWanted) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  for (int pass = 0; pass < d->passes; ++pass) {
    std::size_t next = 0;
    for (png_uint_32 y = 0; y < d->height; ++y) {
      png_bytep row = scratch;
      if (next < nWanted && wanted[next] == static_cast<int>(y)) row = kept + d->rowBytes * next++;
      png_read_row(d->png, row, nullptr);
    }
  }
  return true;
}

struct DecoderDeleter {
  void operator()(Decoder* d) const {
    if (d->png != nullptr) png_destroy_read_struct(&d->png, d->info != nullptr ? &d->info : nullptr, nullptr);
    delete d;
  }
};

}  // namespace

base::Status DecodePng(std::span<const std::uint8_t> data, RowSink& sink) {
  std::unique_ptr<Decoder, DecoderDeleter> d(new Decoder{});
  d->data = data.data();
  d->size = data.size();
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d.get(), OnError, OnWarning);
  if (d->png == nullptr) return base::Fail("out of memory");
  d->info = png_create_info_struct(d->png);
  if (d->info == nullptr) return base::Fail("out of memory");
  if (!ReadHeader(d.get())) return base::Fail(std::string(d->message));
  if (auto ok = CheckPictureSize(d->width, d->height); !ok) return ok;
  const std::size_t expected = static_cast<std::size_t>(d->width) * (d->deep ? 8 : 4);
  if (d->rowBytes != expected) return base::Fail("png: unexpected row layout");

  std::vector<png_byte> scratch;
  try {
    scratch.resize(d->rowBytes);
  } catch (const std::bad_alloc&) {
    return base::Fail("out of memory");
  }
  if (!sink.Begin(static_cast<int>(d->width), static_cast<int>(d->height))) return base::Fail("out of memory");
  if (d->passes <= 1) {
    if (!ReadRows(d.get(), scratch.data(), &sink)) return base::Fail(std::string(d->message));
    return {};
  }

  std::vector<int> wanted;
  std::vector<png_byte> kept;
  try {
    for (png_uint_32 y = 0; y < d->height; ++y) {
      if (sink.NeedsRow(static_cast<int>(y))) wanted.push_back(static_cast<int>(y));
    }
    if (wanted.size() > kMaxInterlacedBytes / d->rowBytes) {
      return base::Fail(base::Sprintf("png: interlaced image too large to decode (%ux%u pixels)",
                                      static_cast<unsigned>(d->width), static_cast<unsigned>(d->height)));
    }
    kept.resize(wanted.size() * d->rowBytes);
  } catch (const std::bad_alloc&) {
    return base::Fail("out of memory");
  }
  if (!ReadPasses(d.get(), scratch.data(), kept.data(), wanted.data(), wanted.size())) {
    return base::Fail(std::string(d->message));
  }
  const RowFormat format = d->deep ? RowFormat::kRGBA16 : RowFormat::kRGBA8;
  for (std::size_t i = 0; i < wanted.size(); ++i) sink.Row(wanted[i], kept.data() + d->rowBytes * i, format);
  return {};
}

}  // namespace verimo::imaging
