// Analyse and FromFile end to end, on pictures written by the reference
// encoders.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.h"
#include "imaging/image.h"
#include "imaging/imaging.h"

namespace verimo::imaging {
namespace {

using namespace testing;

// A fingerprint is 64 hex digits, 256 bits; this is the one expected for pictures without any
// detail.
const std::string kZeros(64, '0');

// Red rises from left to right and green from top to bottom, so the picture has structure in both
// directions. The integer division stays below 255: at x = 3999 of 4000 it gives 254.
Image Gradient(int w, int h) {
  Image img = Image::Make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.At(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = 90;
      p[3] = 255;
    }
  }
  return img;
}

bool IsHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ADD_FAILURE records the error without leaving the function, which the ASSERT macros cannot do in
// one that returns a value. The caller then carries on with an empty Result.
Result MustAnalyse(const std::string& data) {
  auto r = Analyse(data);
  if (!r) ADD_FAILURE() << r.error().message;
  return r.value_or(Result{});
}

// The longer side is brought down to 360 and the other follows: 3000 × 360 / 4000 = 270. Smaller
// pictures are not enlarged, and a side never drops to nothing: 10 × 360 / 5000 = 0.72 still gives
// 1.
TEST(Analyse, ThumbnailSizes) {
  struct Case {
    const char* name;
    std::string data;
    int w, h;
  } cases[] = {
      {"jpeg 4000x3000", WriteJpeg(Gradient(4000, 3000)), 360, 270},
      {"png 100x2000", WritePngRGBA(Gradient(100, 2000)), 18, 360},
      {"gif 200x100", WriteGifOf(Gradient(200, 100)), 200, 100},
      {"png 360x1", WritePngRGBA(Gradient(360, 1)), 360, 1},
      {"gif 5000x10", WriteGifOf(Gradient(5000, 10)), 360, 1},
  };
  for (const Case& c : cases) {
    const Result r = MustAnalyse(c.data);
    // Fatal because ReadJpeg uses libjpeg's standard error handler, which ends the whole process
    // when it is given no data.
    ASSERT_FALSE(r.ThumbJPEG.empty()) << c.name;
    EXPECT_TRUE(IsBaselineJpeg(r.ThumbJPEG)) << c.name;
    const Image thumb = ReadJpeg(r.ThumbJPEG);
    EXPECT_EQ(thumb.width, c.w) << c.name;
    EXPECT_EQ(thumb.height, c.h) << c.name;
    EXPECT_TRUE(IsHex64(r.VFP)) << c.name << ": " << r.VFP;
  }
}

TEST(Analyse, ExifOrientationSixStandsThePictureUp) {
  // A portrait photo as a sideways sensor stores it: turned anticlockwise,
  // with orientation 6 saying "turn clockwise to view".
  const Image upright = Photo(1200, 1600, 7);
  const Image sideways = orient(upright, 8);
  // Confirms that the sides were swapped; with an unturned picture the checks below would say
  // nothing about the tag.
  ASSERT_EQ(sideways.width, 1600);
  const std::string tagged = WithApp1(WriteJpeg(sideways), ExifPayload(ExifTiff(6)));

  const Result r = MustAnalyse(tagged);
  const Image thumb = ReadJpeg(r.ThumbJPEG);
  // Without the turn the thumbnail would be 360 × 270, so the swapped sides show that the tag was
  // applied.
  EXPECT_EQ(thumb.width, 270);
  EXPECT_EQ(thumb.height, 360);
  const Result straight = MustAnalyse(WriteJpeg(upright));
  // Not compared for equality: the two files were compressed lying in different directions, so
  // their pixels differ slightly after the turn.
  EXPECT_LE(Hamming(r.VFP, straight.VFP), 12) << r.VFP << " vs " << straight.VFP;
  // Without the tag the same file is a different (sideways) picture.
  const Result untagged = MustAnalyse(WriteJpeg(sideways));
  EXPECT_GE(Hamming(untagged.VFP, straight.VFP), 40);
  // The big-endian form of the tag is read alike.
  const Result motorola = MustAnalyse(WithApp1(WriteJpeg(sideways), ExifPayload(ExifTiff(6, "MM"))));
  // Exact this time, because both files hold the same compressed pixels and differ only in the
  // byte order of the tag.
  EXPECT_EQ(motorola.VFP, r.VFP);
}

// The GIF colours are multiples of 51, which WriteGifOf's palette holds exactly, so quantising
// does not change them.
TEST(Analyse, FeaturelessPicturesGiveZeroFingerprints) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"1x1 jpeg", WriteJpeg(Solid(1, 1, 200, 30, 90))},
      {"1x1 png", WritePngRGBA(Solid(1, 1, 200, 30, 90))},
      {"1x1 gif", WriteGifOf(Solid(1, 1, 204, 51, 102))},
      {"grey png", WritePngRGBA(Solid(500, 300, 128, 128, 128))},
      {"grey jpeg", WriteJpeg(Solid(640, 480, 128, 128, 128))},
      {"grey gif", WriteGifOf(Solid(300, 700, 153, 153, 153))},
      {"transparent png", WritePngRGBA(Solid(64, 64, 255, 0, 0, 0))},
  };
  for (const Case& c : cases) EXPECT_EQ(MustAnalyse(c.data).VFP, kZeros) << c.name;
}

// Joins n copies of one pixel's bytes into the raw rows that WritePng expects.
std::vector<std::uint8_t> Repeat(std::initializer_list<std::uint8_t> px, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), px);
  return out;
}

// The preview colour of single-colour pictures in every layout the decoders
// convert, transparency shown on black.
TEST(Analyse, PreviewColoursAcrossLayouts) {
  // A width of 24 fills whole bytes at every depth used here: 3 bytes a row at 1 bit and 12 at 4
  // bits. WritePng derives the row length from the data and needs rows without a remainder.
  const int w = 24, h = 16;
  auto png = [&](int type, int depth, std::vector<std::uint8_t> raw, std::vector<std::uint8_t> palette = {},
                 std::vector<std::uint8_t> trns = {}) {
    PngSpec s;
    s.width = w;
    s.height = h;
    s.colorType = type;
    s.bitDepth = depth;
    s.raw = std::move(raw);
    s.palette = std::move(palette);
    s.trns = std::move(trns);
    return WritePng(s);
  };
  const std::size_t n = static_cast<std::size_t>(w) * h;
  GifSpec gif;
  gif.screenW = gif.width = w;
  gif.screenH = gif.height = h;
  gif.palette = {10, 200, 30, 250, 250, 250};
  // Every pixel uses entry 1, which is also the transparent one, so the near-white colour of that
  // entry must not show. The opaque twin below uses entry 0 and, with -1, has no transparent
  // entry.
  gif.indices.assign(n, 1);
  gif.transparent = 1;
  GifSpec gifOpaque = gif;
  gifOpaque.transparent = -1;
  gifOpaque.indices.assign(n, 0);

  // The expected colours follow from showing the pixel on black: white at alpha 128 gives 255 ×
  // 128 / 255 = 128. For 16-bit samples the high byte counts, so 0x12 0x34 gives about 0x12. A
  // packed 0x11 is two 4-bit pixels of index 1. The CMYK samples are inverted, 255 meaning no ink,
  // so a key of 128 halves white to 128.
  struct Case {
    const char* name;
    std::string data;
    double r, g, b;
  } cases[] = {
      {"rgba8 transparent red", png(6, 8, Repeat({255, 0, 0, 0}, n)), 0, 0, 0},
      {"rgba8 half white", png(6, 8, Repeat({255, 255, 255, 128}, n)), 128, 128, 128},
      {"rgba16 half white", png(6, 16, Repeat({255, 255, 255, 255, 255, 255, 128, 0}, n)), 128, 128, 128},
      {"rgb16", png(2, 16, Repeat({0x12, 0x34, 0x80, 0, 0xF0, 0xFF}, n)), 0x12, 0x80, 0xF0},
      {"grey+alpha8", png(4, 8, Repeat({200, 255}, n)), 200, 200, 200},
      {"grey 1-bit", png(0, 1, std::vector<std::uint8_t>(n / 8, 0xFF)), 255, 255, 255},
      {"palette 4-bit", png(3, 4, std::vector<std::uint8_t>(n / 2, 0x11), {0, 0, 0, 40, 90, 160}), 40, 90, 160},
      {"palette transparent", png(3, 8, std::vector<std::uint8_t>(n, 1), {0, 0, 0, 255, 255, 0}, {255, 0}), 0, 0, 0},
      {"gif transparent", WriteGif(gif), 0, 0, 0},
      {"gif opaque", WriteGif(gifOpaque), 10, 200, 30},
      {"jpeg grey", WriteJpeg(Solid(w, h, 100, 100, 100), {.gray = true}), 100, 100, 100},
      {"jpeg cmyk red", WriteJpeg(Solid(w, h, 255, 0, 0, 255), {.cmyk = true}), 255, 0, 0},
      {"jpeg cmyk half key", WriteJpeg(Solid(w, h, 255, 255, 255, 128), {.cmyk = true}), 128, 128, 128},
      {"interlaced png", WritePngRGBA(Solid(w, h, 30, 60, 90), true), 30, 60, 90},
  };
  for (const Case& c : cases) {
    double r, g, b;
    MeanColour(ReadJpeg(MustAnalyse(c.data).ThumbJPEG), r, g, b);
    // The thumbnail is a JPEG, so a few steps of rounding and compression loss are allowed.
    EXPECT_NEAR(r, c.r, 3) << c.name;
    EXPECT_NEAR(g, c.g, 3) << c.name;
    EXPECT_NEAR(b, c.b, 3) << c.name;
  }
}

// Interlacing and progressive coding change only the order in which the same data is stored. Both
// forms decode to identical pixels, so the thumbnails must agree to the byte, not just roughly.
TEST(Analyse, InterlacedAndProgressiveFilesMatchTheirPlainForms) {
  const Image photo = Photo(700, 500, 3);
  struct Case {
    const char* name;
    std::string plain, other;
  } cases[] = {
      {"png", WritePngRGBA(photo), WritePngRGBA(photo, true)},
      {"gif", WriteGifOf(photo), WriteGifOf(photo, true)},
      {"jpeg", WriteJpeg(photo), WriteJpeg(photo, {.progressive = true})},
  };
  for (const Case& c : cases) {
    const Result a = MustAnalyse(c.plain), b = MustAnalyse(c.other);
    EXPECT_EQ(a.VFP, b.VFP) << c.name;
    EXPECT_EQ(a.ThumbJPEG, b.ThumbJPEG) << c.name;
  }
}

TEST(Analyse, FingerprintSurvivesReencodingAndSmallResizes) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const Image photo = Photo(640, 480, seed);
    const std::string original = MustAnalyse(WriteJpeg(photo, {.quality = 95})).VFP;
    const std::string q60 = MustAnalyse(WriteJpeg(photo, {.quality = 60})).VFP;
    const std::string asPng = MustAnalyse(WritePngRGBA(photo)).VFP;
    // Two kinds of size change: this one resamples the finished pixels, the next draws the scene
    // anew at 645 × 484. Photo places everything relative to the picture size, so the same seed
    // gives the same scene.
    const std::string smaller = MustAnalyse(WriteJpeg(resize(photo, 634, 476), {.quality = 90})).VFP;
    const std::string larger = MustAnalyse(WriteJpeg(Photo(645, 484, seed), {.quality = 90})).VFP;
    // Of 256 bits; unrelated pictures differ in about half of them. Bits of
    // cells that sit right at the mean flip with compression noise.
    EXPECT_LE(Hamming(original, q60), 16) << seed;
    EXPECT_LE(Hamming(original, asPng), 16) << seed;
    EXPECT_LE(Hamming(original, smaller), 16) << seed;
    EXPECT_LE(Hamming(original, larger), 16) << seed;
    for (std::uint32_t other : {11u, 12u, 13u}) {
      const std::string unrelated = MustAnalyse(WriteJpeg(Photo(640, 480, other), {.quality = 95})).VFP;
      // A quarter of the bits: well under the half expected of unrelated pictures, yet four times
      // the 16 allowed for the same one.
      EXPECT_GE(Hamming(original, unrelated), 64) << seed << " vs " << other;
    }
  }
}

// A copy of `data` with the 16-bit value at `pos` replaced.
std::string Put16(std::string data, std::size_t pos, unsigned v, bool bigEndian) {
  const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xFF);
  // JPEG stores the high byte first, GIF the low byte. 20000 is 0x4E20, so it becomes 4E 20 or 20
  // 4E.
  const char bytes[2] = {bigEndian ? hi : lo, bigEndian ? lo : hi};
  return data.replace(pos, 2, bytes, 2);
}

// Only the size in the header changes; the pixel data remains that of a 16 × 16 picture, so a huge
// size can be tested without a huge file.
std::string JpegWithSize(unsigned w, unsigned h) {
  std::string jpeg = WriteJpeg(Solid(16, 16, 1, 2, 3));
  // Finds the baseline frame header. After the two marker bytes come the length (2) and the sample
  // precision (1), which puts the height at 5 and the width at 7.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  return Put16(Put16(jpeg, sof + 5, h, true), sof + 7, w, true);
}

std::string PngWithSize(std::uint32_t w, std::uint32_t h) {
  std::string png = WritePngRGBA(Solid(16, 16, 1, 2, 3));
  // IHDR: length (4), "IHDR" at 12, width at 16, height at 20, CRC at 29.
  for (int i = 0; i < 4; ++i) {
    // PNG numbers are big-endian: 20000 is written as 00 00 4E 20.
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  // The checksum covers the chunk type and its 13 data bytes, 17 in all from offset 12. Left as it
  // was, it would no longer match, and the file could be refused for that instead of its size.
  const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

// A 16 × 16 GIF with a two-colour table, its screen and frame changed.
std::string GifWith(unsigned sw, unsigned sh, unsigned left, unsigned top, unsigned fw, unsigned fh) {
  GifSpec s;
  s.screenW = s.width = 16;
  s.screenH = s.height = 16;
  s.palette = {0, 0, 0, 255, 255, 255};
  // One index for each of the 16 × 16 pixels.
  s.indices.assign(256, 1);
  std::string gif = WriteGif(s);
  // Header 6, screen 7, colour table 6, then the image descriptor.
  constexpr std::size_t kDesc = 19;
  // A comma introduces the image descriptor. If something else stood here, such as an extension
  // block, the offsets below would overwrite the wrong fields.
  if (gif[kDesc] != ',') ADD_FAILURE() << "unexpected GIF layout";
  gif = Put16(Put16(gif, 6, sw, false), 8, sh, false);
  // After the comma come left, top, width and height, two bytes each, hence offsets 1, 3, 5 and 7.
  gif = Put16(Put16(gif, kDesc + 1, left, false), kDesc + 3, top, false);
  return Put16(Put16(gif, kDesc + 5, fw, false), kDesc + 7, fh, false);
}

// The limit applies to the frame as well as to the screen, and only the part of a frame on the
// screen counts. A frame at (4, 4) on a 10 × 12 screen leaves 6 × 8 visible; one starting at x =
// 16 on a 16-wide screen leaves nothing.
TEST(Analyse, RefusesOrClipsBadSizesBeforeDecoding) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // prefix of the error, "" for success
    int w = 0, h = 0;   // thumbnail size on success
  } cases[] = {
      {"jpeg 200 MP", JpegWithSize(20000, 10000), "image too large: 20000x10000"},
      {"jpeg at the limit of its format", JpegWithSize(65500, 65500), "image too large"},
      {"png 120 MP", PngWithSize(20000, 6000), "image too large: 20000x6000"},
      {"png zero width", PngWithSize(0, 16), "png: "},
      {"gif 120 MP", GifWith(12000, 10000, 0, 0, 12000, 10000), "image too large"},
      {"gif huge frame on a small screen", GifWith(16, 16, 0, 0, 65535, 65535), "image too large"},
      {"gif empty screen", GifWith(0, 0, 0, 0, 16, 16), "empty image"},
      {"gif zero-width frame", GifWith(16, 16, 0, 0, 0, 16), "empty image"},
      {"gif frame beside the screen", GifWith(16, 16, 16, 0, 16, 16), "empty image"},
      {"gif frame overhanging the screen", GifWith(10, 12, 4, 4, 16, 16), "", 6, 8},
  };
  for (const Case& c : cases) {
    auto r = Analyse(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      const Image thumb = ReadJpeg(r->ThumbJPEG);
      EXPECT_EQ(thumb.width, c.w) << c.name;
      EXPECT_EQ(thumb.height, c.h) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.name << ": " << r.error().message;
    }
  }
}

// Data without a known signature is refused as an unknown format. Once the signature fits, the
// error carries the name of that format's decoder, even if nothing follows the signature.
TEST(Analyse, DecoderErrors) {
  const Image photo = Photo(64, 48, 5);
  const std::string jpeg = WriteJpeg(photo);
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // prefix
  } cases[] = {
      {"empty", "", "image: unknown format"},
      {"text", "hello, world", "image: unknown format"},
      {"bmp", "BM\x36\0\0\0", "image: unknown format"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "jpeg: "},
      {"jpeg header only", jpeg.substr(0, 2), "jpeg: "},
      {"too many scans", WriteJpeg(photo, {.manyScans = true}), "jpeg: too many scans"},
      {"png signature only", "\x89PNG\r\n\x1A\n", "png: "},
      {"gif header only", "GIF89a", "gif: "},
  };
  for (const Case& c : cases) {
    auto r = Analyse(c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.name << ": " << r.error().message;
  }
  // An ordinary progressive file is well within the scan limit.
  EXPECT_TRUE(Analyse(WriteJpeg(photo, {.progressive = true})).has_value());
}

TEST(Analyse, JpegWithoutEndMarkerIsWhole) {
  // Some writers leave out the final marker; the pixel data is complete.
  const Image photo = Photo(203, 48, 4);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"baseline", WriteJpeg(photo)},
      {"progressive", WriteJpeg(photo, {.progressive = true})},
      {"grey", WriteJpeg(photo, {.gray = true})},
  };
  for (const Case& c : cases) {
    // Makes sure that the two bytes cut off below are exactly the end marker and no pixel data.
    ASSERT_EQ(c.data.substr(c.data.size() - 2), "\xFF\xD9");
    auto whole = Analyse(c.data);
    auto cut = Analyse(c.data.substr(0, c.data.size() - 2));
    ASSERT_TRUE(cut.has_value()) << c.name << ": " << cut.error().message;
    // Identical results show that nothing was lost with the marker.
    EXPECT_EQ(cut->VFP, whole->VFP) << c.name;
    EXPECT_EQ(cut->ThumbJPEG, whole->ThumbJPEG) << c.name;
    // Cut inside the pixel data it is an error.
    auto torn = Analyse(c.data.substr(0, c.data.size() - 40));
    // The 40 bytes are the marker and 38 bytes before it, so compressed pixel data is missing
    // here.
    ASSERT_FALSE(torn.has_value()) << c.name;
    // The text after the prefix is libjpeg's own. The library raises it as a warning and carries
    // on with filled-in data, so Analyse has to turn it into an error itself.
    EXPECT_EQ(torn.error().message, "jpeg: Premature end of JPEG file") << c.name;
  }
}

// Gives each test a folder of its own, made before the test body and removed with its contents
// afterwards, even when the test fails.
class FromFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running at the same time out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("imaging_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // A sparse file of `size` zero bytes.
  std::string Sized(const std::string& name, std::int64_t size) {
    // resize_file needs an existing file, so an empty one is written first and then extended.
    const std::string path = Write(name, "");
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
  }
  std::filesystem::path dir_;
};

// Reading from disk must add nothing of its own: the result has to equal Analyse on the same
// bytes.
TEST_F(FromFileTest, ReadsAndAnalyses) {
  const std::string data = WriteJpeg(Photo(500, 400, 9));
  auto r = FromFile(Write("photo.jpg", data));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Result direct = MustAnalyse(data);
  EXPECT_EQ(r->VFP, direct.VFP);
  EXPECT_EQ(r->ThumbJPEG, direct.ThumbJPEG);
}

TEST_F(FromFileTest, Errors) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing", (dir_ / "none.png").string(), "open " + (dir_ / "none.png").string() + ": no such file or directory"},
      {"folder", dir_.string(), "open " + dir_.string() + ": not a regular file (a folder)"},
      {"one byte over 60 MiB", Sized("big.jpg", kMaxFileBytes + 1), "image too large for preview"},
      // Exactly 60 MiB is read (and then fails as what it is).
      {"exactly 60 MiB", Sized("edge.jpg", kMaxFileBytes), "image: unknown format"},
  };
  for (const Case& c : cases) {
    auto r = FromFile(c.path);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares the whole message, including the path, not just a prefix.
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace verimo::imaging
