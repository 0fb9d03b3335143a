// Reading a JPEG file's pixel size without decoding its pixels.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "pdf/pdf.h"

namespace verimo::pdf {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Corrupt-data warnings are not worth printing; a broken header still fails.
void onMessage(j_common_ptr) {}

}  // namespace

base::Result<ImageSize> JPEGSize(std::string_view jpeg) {
  if (jpeg.empty()) return base::Fail("jpeg: empty data");
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.output_message = onMessage;
  // No object with a destructor lives between setjmp and longjmp.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return base::Fail(std::string("jpeg: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  ImageSize size{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height),
                 cinfo.num_components};
  jpeg_destroy_decompress(&cinfo);
  return size;
}

}  // namespace verimo::pdf
