// GIF through giflib: the first frame only, clipped to the logical screen.
// giflib reports errors by return value, so no jumps are involved here.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gif_lib.h>

#include "base/strings.h"
#include "imaging/codecs.h"

namespace verimo::imaging {

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int ReadInput(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

base::Error GifError(int code) {
  const char* text = GifErrorString(code);
  return base::Err(std::string("gif: ") + (text != nullptr ? text : "decoding failed"));
}

// Moves past the extensions before the first frame, keeping the transparent
// colour index of the last graphic control block (-1 when none).
base::Status SkipToFirstFrame(GifFileType* gif, int& transparent) {
  transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return base::Fail(GifError(gif->Error));
    if (type == IMAGE_DESC_RECORD_TYPE) return {};
    if (type == TERMINATE_RECORD_TYPE) return base::Fail("gif: no image");
    if (type != EXTENSION_RECORD_TYPE) return base::Fail("gif: unexpected block");
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return base::Fail(GifError(gif->Error));
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
      // A malformed control block is ignored, as viewers do.
      GraphicsControlBlock gcb;
      if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return base::Fail(GifError(gif->Error));
    }
  }
}

}  // namespace

base::Status DecodeGif(std::span<const std::uint8_t> data, RowSink& sink) {
  Input in{data.data(), data.size(), 0};
  int code = 0;
  GifPtr gif(DGifOpen(&in, ReadInput, &code));
  if (!gif) return base::Fail(GifError(code));
  int transparent = -1;
  if (auto ok = SkipToFirstFrame(gif.get(), transparent); !ok) return ok;
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return base::Fail(GifError(gif->Error));

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* palette = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (palette == nullptr || palette->Colors == nullptr) return base::Fail("gif: no color table");
  // The frame may lie partly or wholly outside the screen; only the part on
  // it is the picture.
  const std::int64_t fx0 = frame.Left, fy0 = frame.Top, fw = frame.Width, fh = frame.Height;
  const std::int64_t x0 = std::max<std::int64_t>(fx0, 0), y0 = std::max<std::int64_t>(fy0, 0);
  const std::int64_t x1 = std::min<std::int64_t>(fx0 + fw, gif->SWidth);
  const std::int64_t y1 = std::min<std::int64_t>(fy0 + fh, gif->SHeight);
  if (x1 <= x0 || y1 <= y0) return base::Fail("empty image");
  // Every row of the frame is decoded, on the screen or not.
  if (auto ok = CheckPictureSize(fw, fh); !ok) return ok;
  const int width = static_cast<int>(x1 - x0), height = static_cast<int>(y1 - y0);

  std::vector<GifPixelType> line;
  std::vector<std::uint8_t> row;
  try {
    line.resize(static_cast<std::size_t>(fw));
    row.resize(static_cast<std::size_t>(width) * 4);
  } catch (const std::bad_alloc&) {
    return base::Fail("out of memory");
  }
  if (!sink.Begin(width, height)) return base::Fail("out of memory");

  // Interlaced frames store every 8th row from 0, every 8th from 4, every
  // 4th from 2, then every 2nd from 1.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
    for (std::int64_t fy = start; fy < fh; fy += step) {
      if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR) {
        return base::Fail(GifError(gif->Error));
      }
      const std::int64_t y = fy0 + fy;
      if (y < y0 || y >= y1) continue;
      for (std::int64_t x = x0; x < x1; ++x) {
        const int index = line[static_cast<std::size_t>(x - fx0)];
        if (index >= palette->ColorCount) return base::Fail("gif: invalid pixel value");
        std::uint8_t* p = row.data() + (x - x0) * 4;
        const GifColorType& c = palette->Colors[index];
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = index == transparent ? 0 : 255;
      }
      const int ty = static_cast<int>(y - y0);
      if (sink.NeedsRow(ty)) sink.Row(ty, row.data(), RowFormat::kRGBA8);
    }
  }
  return {};
}

}  // namespace verimo::imaging
