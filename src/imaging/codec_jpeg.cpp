// JPEG through libjpeg-turbo. libjpeg reports fatal errors through a
// callback that must not return, so each call sequence that may fail runs in
// a small function that sets a jump point first and holds nothing but plain
// data; everything with a destructor lives in the callers, above the jump.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "base/strings.h"
#include "imaging/codecs.h"

namespace verimo::imaging {

namespace {

// A progressive file may hold any number of scans, each of which costs a
// pass over the whole picture; real files use about a dozen.
constexpr int kMaxScans = 100;
// Coefficient buffers of progressive files are the decoder's big allocation:
// a 100-megapixel full-colour picture needs about 600 MB.
constexpr long kMaxDecoderMemory = 768L << 20;

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so that libjpeg's pointer converts back
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 32];
  bool sawEnd;  // the decoder asked for data beyond the input
};

ErrorManager* Manager(j_common_ptr c) { return reinterpret_cast<ErrorManager*>(c->err); }

[[noreturn]] void Fail(j_common_ptr c, const char* text) {
  ErrorManager* e = Manager(c);
  std::snprintf(e->message, sizeof e->message, "jpeg: %s", text);
  std::longjmp(e->jump, 1);
}

[[noreturn]] void OnError(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, text);
  Fail(c, text);
}

// Warnings are silent, except for a truncated file, which would otherwise
// decode as a picture whose lower part is grey. Reaching the end of the input
// alone is not that: the decoder reads a few bytes ahead, so a complete file
// that merely lacks its end marker gets there too. Only when pixel data is
// then missing (the decoder pads it, warning that it hit a marker) is the
// file cut short.
void OnMessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  ErrorManager* e = Manager(c);
  if (c->err->msg_code == JWRN_JPEG_EOF) {
    e->sawEnd = true;
  } else if (c->err->msg_code == JWRN_HIT_MARKER && e->sawEnd) {
    Fail(c, "Premature end of JPEG file");
  }
}

void OnOutput(j_common_ptr) {}

void OnProgress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
    Fail(c, "too many scans");
  }
}

void InitErrors(ErrorManager& e) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = OnError;
  e.pub.emit_message = OnMessage;
  e.pub.output_message = OnOutput;
  e.message[0] = '\0';
  e.sawEnd = false;
}

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  bool created;
};

// Reads the markers up to the first scan. Plain data only below.
bool ReadHeader(Decoder* d, const unsigned char* data, unsigned long size) {
  if (setjmp(d->err.jump)) return false;
  d->cinfo.err = &d->err.pub;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  d->progress.progress_monitor = OnProgress;
  d->cinfo.progress = &d->progress;
  jpeg_mem_src(&d->cinfo, data, size);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// 4-component files hold CMYK; Adobe's writers store it inverted.
void CmykToRgba16(const unsigned char* in, std::uint16_t* out, unsigned width, bool inverted) {
  for (unsigned x = 0; x < width; ++x, in += 4, out += 4) {
    const std::uint32_t k = inverted ? in[3] * 257u : 65535u - in[3] * 257u;
    for (int ch = 0; ch < 3; ++ch) {
      const std::uint32_t v = inverted ? in[ch] * 257u : 65535u - in[ch] * 257u;
      out[ch] = static_cast<std::uint16_t>(v * k / 65535u);
    }
    out[3] = 65535;
  }
}

// Decodes every row, handing the wanted ones to the sink. Plain data only.
bool ReadRows(Decoder* d, unsigned char* row, std::uint16_t* row16, RowSink* sink) {
  if (setjmp(d->err.jump)) return false;
  jpeg_decompress_struct* c = &d->cinfo;
  jpeg_start_decompress(c);
  const bool cmyk = c->out_color_space == JCS_CMYK;
  while (c->output_scanline < c->output_height) {
    const int y = static_cast<int>(c->output_scanline);
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(c, rows, 1) != 1) {
      std::snprintf(d->err.message, sizeof d->err.message, "jpeg: decoder stalled");
      return false;
    }
    if (!sink->NeedsRow(y)) continue;
    if (cmyk) {
      CmykToRgba16(row, row16, c->output_width, c->saw_Adobe_marker);
      sink->Row(y, row16, RowFormat::kRGBA16);
    } else {
      sink->Row(y, row, RowFormat::kRGBA8);
    }
  }
  return true;
}

struct DecoderDeleter {
  void operator()(Decoder* d) const {
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
    delete d;
  }
};

struct Encoder {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  jpeg_destination_mgr dest;
  unsigned char* out;  // malloc'ed, grown by doubling
  std::size_t cap;
  bool created;
};

constexpr std::size_t kFirstOutput = 64 * 1024;

Encoder* EncoderOf(j_compress_ptr c) { return static_cast<Encoder*>(c->client_data); }

void InitDestination(j_compress_ptr c) {
  Encoder* e = EncoderOf(c);
  c->dest->next_output_byte = e->out;
  c->dest->free_in_buffer = e->cap;
}

boolean GrowDestination(j_compress_ptr c) {
  Encoder* e = EncoderOf(c);
  // libjpeg calls this only with the buffer full.
  auto* bigger = static_cast<unsigned char*>(std::realloc(e->out, e->cap * 2));
  if (bigger == nullptr) Fail(reinterpret_cast<j_common_ptr>(c), "out of memory");
  e->out = bigger;
  c->dest->next_output_byte = e->out + e->cap;
  c->dest->free_in_buffer = e->cap;
  e->cap *= 2;
  return TRUE;
}

void TermDestination(j_compress_ptr) {}

bool Compress(Encoder* e, const Image* img, int quality) {
  if (setjmp(e->err.jump)) return false;
  jpeg_compress_struct* c = &e->cinfo;
  c->err = &e->err.pub;
  jpeg_create_compress(c);
  e->created = true;
  c->client_data = e;
  e->dest.init_destination = InitDestination;
  e->dest.empty_output_buffer = GrowDestination;
  e->dest.term_destination = TermDestination;
  c->dest = &e->dest;
  c->image_width = static_cast<JDIMENSION>(img->width);
  c->image_height = static_cast<JDIMENSION>(img->height);
  c->input_components = 4;
  c->in_color_space = JCS_EXT_RGBA;  // alpha is ignored; thumbnails are opaque
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  jpeg_start_compress(c, TRUE);
  while (c->next_scanline < c->image_height) {
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(img->At(0, static_cast<int>(c->next_scanline)))};
    jpeg_write_scanlines(c, rows, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

struct EncoderDeleter {
  void operator()(Encoder* e) const {
    if (e->created) jpeg_destroy_compress(&e->cinfo);
    std::free(e->out);
    delete e;
  }
};

}  // namespace

base::Status DecodeJpeg(std::span<const std::uint8_t> data, RowSink& sink) {
  std::unique_ptr<Decoder, DecoderDeleter> d(new Decoder{});
  InitErrors(d->err);
  if (!ReadHeader(d.get(), data.data(), static_cast<unsigned long>(data.size()))) {
    return base::Fail(std::string(d->err.message));
  }
  jpeg_decompress_struct& c = d->cinfo;
  if (auto ok = CheckPictureSize(c.image_width, c.image_height); !ok) return ok;
  if (c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK) {
    c.out_color_space = JCS_CMYK;
  } else if (c.num_components == 1 || c.num_components == 3) {
    c.out_color_space = JCS_EXT_RGBA;
  } else {
    return base::Fail(base::Sprintf("jpeg: unsupported number of components: %d", c.num_components));
  }
  // Chroma is replicated rather than interpolated: cheaper, and what most
  // decoders of the other platforms do, which keeps fingerprints close.
  c.do_fancy_upsampling = FALSE;
  std::vector<unsigned char> row;
  std::vector<std::uint16_t> row16;
  try {
    row.resize(static_cast<std::size_t>(c.image_width) * 4);
    if (c.out_color_space == JCS_CMYK) row16.resize(static_cast<std::size_t>(c.image_width) * 4);
  } catch (const std::bad_alloc&) {
    return base::Fail("out of memory");
  }
  if (!sink.Begin(static_cast<int>(c.image_width), static_cast<int>(c.image_height))) {
    return base::Fail("out of memory");
  }
  if (!ReadRows(d.get(), row.data(), row16.data(), &sink)) return base::Fail(std::string(d->err.message));
  return {};
}

base::Result<std::string> EncodeJpeg(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0) return base::Fail("empty image");
  std::unique_ptr<Encoder, EncoderDeleter> e(new Encoder{});
  InitErrors(e->err);
  e->out = static_cast<unsigned char*>(std::malloc(kFirstOutput));
  if (e->out == nullptr) return base::Fail("out of memory");
  e->cap = kFirstOutput;
  if (!Compress(e.get(), &img, quality)) return base::Fail(std::string(e->err.message));
  return std::string(reinterpret_cast<const char*>(e->out), e->cap - e->dest.free_in_buffer);
}

}  // namespace verimo::imaging
