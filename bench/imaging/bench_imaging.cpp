// Image analysis speed against plain decoding of the same file.
//
//   ninja -C build-imaging bench_imaging
//   build-imaging/bench/imaging/bench_imaging [megapixels]
//
// Writes a photo-like picture of 12 megapixels (default) as a JPEG and as a
// PNG, then times, alternating and taking the best of five rounds each:
//   - Analyse on the file (decode, box-sampled resize, orientation, JPEG
//     encoding of the thumbnail, visual fingerprint);
//   - baseline "rows": the same library decoding the same file with the same
//     settings, each row into one reused buffer and then dropped — the
//     floor any preview pays;
//   - baseline "full": decoding into a whole RGBA picture, where an analysis
//     that does not stream would start.
// The ratio to "rows" shows what the analysis costs beyond decoding: the
// thumbnail samples at most 64 source pixels per target pixel and the
// fingerprint works on the thumbnail, so it stays near 1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "fixtures.h"
#include "imaging/imaging.h"

namespace {

using namespace verimo::imaging;

double Best(const std::function<void()>& f, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::vector<unsigned char> DecodeJpegFully(const std::string& data, bool keep) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_EXT_RGBA;
  c.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&c);
  std::vector<unsigned char> pix(static_cast<std::size_t>(c.output_width) * (keep ? c.output_height : 1) * 4);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = pix.data() + (keep ? static_cast<std::size_t>(c.output_scanline) * c.output_width * 4 : 0);
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return pix;
}

struct Reader {
  const std::string* data;
  std::size_t pos;
};

void ReadFromString(png_structp png, png_bytep out, std::size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  std::copy_n(r->data->data() + r->pos, n, reinterpret_cast<char*>(out));
  r->pos += n;
}

std::vector<unsigned char> DecodePngFully(const std::string& data, bool keep) {
  Reader r{&data, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &r, ReadFromString);
  png_read_info(png, info);
  const std::size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  std::vector<unsigned char> pix(w * (keep ? h : 1) * 4);
  for (std::size_t y = 0; y < h; ++y) png_read_row(png, pix.data() + (keep ? y * w * 4 : 0), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pix;
}

}  // namespace

int main(int argc, char** argv) {
  const double mp = argc > 1 ? std::atof(argv[1]) : 12;
  const int w = static_cast<int>(std::sqrt(mp * 1e6 * 4 / 3)), h = w * 3 / 4;
  std::printf("picture: %dx%d (%.1f MP)\n", w, h, w * static_cast<double>(h) / 1e6);
  const Image photo = testing::Photo(w, h, 1);
  const std::string jpeg = testing::WriteJpeg(photo, {.quality = 90});
  const std::string png = testing::WritePngRGBA(photo);
  const int rounds = 5;

  struct Row {
    const char* name;
    const std::string* data;
    std::vector<unsigned char> (*decode)(const std::string&, bool);
  } rows[] = {{"jpeg", &jpeg, DecodeJpegFully}, {"png", &png, DecodePngFully}};
  for (const Row& r : rows) {
    double analyse = 1e9, byRow = 1e9, full = 1e9;
    for (int i = 0; i < rounds; ++i) {
      analyse = std::min(analyse, Best([&] {
        if (!Analyse(*r.data)) std::abort();
      }, 1));
      byRow = std::min(byRow, Best([&] { volatile auto n = r.decode(*r.data, false).size(); (void)n; }, 1));
      full = std::min(full, Best([&] { volatile auto n = r.decode(*r.data, true).size(); (void)n; }, 1));
    }
    std::printf("%-4s %4.1f MiB  Analyse %6.1f ms | rows %6.1f ms  ratio %.2f | full %6.1f ms  ratio %.2f\n",
                r.name, r.data->size() / 1048576.0, analyse * 1e3, byRow * 1e3, analyse / byRow, full * 1e3,
                analyse / full);
  }
  return 0;
}
