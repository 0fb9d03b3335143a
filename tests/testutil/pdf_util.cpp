/*
 * Gives tests a folder of their own, a way to run outside programs, and images made in memory. The
 * image makers return raw bytes as a string; TempDir::Write can store them and hand back a path
 * for RunTool's arguments. Failures found here are recorded with ADD_FAILURE, which does not stop
 * the test, so the caller still gets a value back, such as a ToolRun whose ran is false.
 */
#include "testutil/pdf_util.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/process.h"

namespace verimo::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "verimo-pdf-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal without throwing, which matters in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view data) const {
  std::string p = path_ + "/" + std::string(name);
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) ADD_FAILURE() << "cannot write " << p;
  return p;
}

ToolRun RunTool(const std::vector<std::string>& argv) {
  ToolRun r;
  if (platform::FindOnPath(argv.at(0)).empty()) {
    ADD_FAILURE() << "required tool '" << argv[0] << "' is not installed (scripts/setup installs it)";
    return r;
  }
  auto res = platform::RunChild(argv);
  if (!res) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << res.error().text();
    return r;
  }
  r.ran = true;
  r.exit_code = res->exit_code;
  r.out = std::move(res->out);
  return r;
}

std::string RenderPGM(const qr::Matrix& m, int scale, int quiet) {
  int n = static_cast<int>(m.size());
  int side = (n + 2 * quiet) * scale;
  std::string out = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  size_t header = out.size();
  // The pixels start light, so only dark modules are painted and the quiet zone needs no code. For
  // 21 modules, scale 8 and quiet 4, side is (21 + 8) * 8 = 232 and module (0, 0) starts at pixel
  // (32, 32).
  out.resize(header + static_cast<size_t>(side) * side, static_cast<char>(255));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      if (!m[y][x]) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx) {
          size_t py = static_cast<size_t>((y + quiet) * scale + dy);
          size_t px = static_cast<size_t>((x + quiet) * scale + dx);
          out[header + py * side + px] = 0;
        }
    }
  return out;
}

std::string MakeJPEG(int w, int h, bool grey) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the colour space set above and would overwrite a quality set earlier.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * c.input_components);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x) {
      // max keeps the divisor at 1 for a single column or row. With w = 3 the values are 0, 127
      // and 255.
      auto r = static_cast<unsigned char>(x * 255 / std::max(1, w - 1));
      auto g = static_cast<unsigned char>(c.next_scanline * 255 / std::max(1u, c.image_height - 1));
      if (grey) {
        row[x] = static_cast<unsigned char>((r + g) / 2);
      } else {
        row[x * 3] = r;
        row[x * 3 + 1] = g;
        row[x * 3 + 2] = 128;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing writes the last bytes and settles buf and size, so the copy comes after it. The
  // library leaves buf to the caller, hence the free.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace verimo::testing
