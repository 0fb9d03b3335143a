// Damaged files of every kind run through Analyse: each gives an error or a
// sound result, never a crash, a hang or a read outside the input (the
// sanitizer builds of these tests and the fuzz targets check the latter).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "imaging/imaging.h"

namespace verimo::imaging {
namespace {

using namespace testing;

struct Sample {
  const char* name;
  std::string data;
};

std::vector<Sample> Samples() {
  const Image photo = Photo(40, 30, 21);
  Image holes = photo;
  for (int x = 0; x < 40; x += 3) holes.At(x, 7)[3] = 0;
  PngSpec palette;
  palette.width = 40;
  palette.height = 30;
  palette.colorType = 3;
  palette.bitDepth = 8;
  palette.interlaced = true;
  palette.palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  palette.trns = {0, 128};
  for (int i = 0; i < 40 * 30; ++i) palette.raw.push_back(static_cast<std::uint8_t>(i % 4));
  PngSpec deep;
  deep.width = 20;
  deep.height = 15;
  deep.bitDepth = 16;
  deep.interlaced = true;
  for (int i = 0; i < 20 * 15 * 8; ++i) deep.raw.push_back(static_cast<std::uint8_t>(i * 37));
  return {
      {"jpeg with exif", WithApp1(WriteJpeg(photo), ExifPayload(ExifTiff(6)))},
      {"progressive jpeg", WriteJpeg(photo, {.progressive = true})},
      {"grey jpeg", WriteJpeg(photo, {.gray = true})},
      {"cmyk jpeg", WriteJpeg(photo, {.cmyk = true})},
      {"png", WritePngRGBA(holes)},
      {"interlaced palette png", WritePng(palette)},
      {"interlaced 16-bit png", WritePng(deep)},
      {"gif", WriteGifOf(holes)},
      {"interlaced gif", WriteGifOf(photo, true)},
  };
}

void ExpectErrorOrSoundResult(const std::string& data, const std::string& what) {
  auto r = Analyse(data);
  if (!r) {
    EXPECT_FALSE(r.error().message.empty()) << what;
    return;
  }
  EXPECT_EQ(r->VFP.size(), 64u) << what;
  ASSERT_GE(r->ThumbJPEG.size(), 4u) << what;
  EXPECT_EQ(r->ThumbJPEG.substr(0, 2), "\xFF\xD8") << what;
  const Image thumb = ReadJpeg(r->ThumbJPEG);
  EXPECT_GE(thumb.width, 1) << what;
  EXPECT_LE(std::max(thumb.width, thumb.height), kThumbMaxSide) << what;
}

TEST(Corrupt, EveryTruncation) {
  for (const Sample& s : Samples()) {
    ASSERT_TRUE(Analyse(s.data).has_value()) << s.name << " must be sound before it is damaged";
    for (std::size_t n = 0; n < s.data.size(); ++n) {
      ExpectErrorOrSoundResult(s.data.substr(0, n), std::string(s.name) + " cut at " + std::to_string(n));
    }
  }
}

TEST(Corrupt, TruncationIsAnErrorForEveryFormat) {
  // A file that ends inside its pixel data must not pass for a picture.
  for (const Sample& s : Samples()) {
    EXPECT_FALSE(Analyse(s.data.substr(0, s.data.size() * 2 / 3)).has_value()) << s.name;
  }
}

TEST(Corrupt, RandomByteDamage) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const Sample& s : Samples()) {
    for (int round = 0; round < 400; ++round) {
      std::string data = s.data;
      const int hits = 1 + static_cast<int>(next() % 6);
      for (int i = 0; i < hits; ++i) {
        const std::size_t at = next() % data.size();
        // Header bytes are damaged as often as pixel data.
        data[next() % 2 ? at : at % 64] = static_cast<char>(next());
      }
      ExpectErrorOrSoundResult(data, std::string(s.name) + " round " + std::to_string(round));
    }
  }
}

}  // namespace
}  // namespace verimo::imaging
