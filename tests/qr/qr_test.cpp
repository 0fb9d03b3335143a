#include <gtest/gtest.h>

#include "qr/qr.h"
#include "testutil/pdf_util.h"

namespace verimo::qr {
namespace {

using detail::ChooseMask;
using detail::EncodeWithMask;
using detail::Penalty;

TEST(QrTables, RawAndDataCodewords) {
  const int raw[] = {26, 44, 70, 100, 134, 172, 196, 242, 292, 346};
  const int data[] = {16, 28, 44, 64, 86, 108, 124, 154, 182, 216};
  for (int v = 1; v <= 10; ++v) {
    EXPECT_EQ(detail::rawCw(v), raw[v - 1]) << v;
    EXPECT_EQ(detail::dataCw(v), data[v - 1]) << v;
  }
}

TEST(QrTables, GaloisFieldIsGeneratedByTwo) {
  EXPECT_EQ(detail::gmul(0x80, 2), 0x1D);
  EXPECT_EQ(detail::gmul(0, 0xAB), 0);
  EXPECT_EQ(detail::gmul(1, 0xAB), 0xAB);
  // 2 is primitive for 0x11D: its powers run through all 255 non-zero values.
  std::vector<bool> seen(256, false);
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    EXPECT_FALSE(seen[x]) << i;
    seen[x] = true;
    x = detail::gmul(x, 2);
  }
  EXPECT_EQ(x, 1);
  for (int a : {3, 0x53, 0xCA, 0xFF})
    for (int b : {7, 0x11, 0xCA}) EXPECT_EQ(detail::gmul(a, b), detail::gmul(b, a));
}

// The largest input of each version, and one byte more.
TEST(QrEncode, VersionBySize) {
  struct Case {
    size_t bytes;
    int version;
  } cases[] = {{0, 1},  {1, 1},   {14, 1},  {15, 2},  {26, 2},  {27, 3},   {42, 3},   {62, 4},  {84, 5},
               {90, 6}, {106, 6}, {107, 7}, {122, 7}, {152, 8}, {153, 9},  {180, 9},  {181, 10}, {213, 10}};
  for (const auto& c : cases) {
    auto m = Encode(std::string(c.bytes, 'x'));
    ASSERT_TRUE(m) << c.bytes;
    EXPECT_EQ(m->size(), static_cast<size_t>(4 * c.version + 17)) << c.bytes;
    for (const auto& row : *m) EXPECT_EQ(row.size(), m->size());
  }
  for (size_t n : {214, 300, 5000}) {
    auto m = Encode(std::string(n, 'x'));
    ASSERT_FALSE(m) << n;
    EXPECT_EQ(m.error().text(), "qr: text too long");
  }
}

// Reads the format information next to the top-left finder and the copy
// along the other two finders; returns {level bits, mask} or {-1, -1} when
// the copies differ.
std::pair<int, int> formatInfo(const Matrix& m) {
  int n = static_cast<int>(m.size());
  auto at = [&](int x, int y) { return m[y][x] ? 1 : 0; };
  int a = 0, b = 0;
  // Bit i of the 15-bit word, in both copies.
  for (int i = 0; i < 15; ++i) {
    int x1, y1;
    if (i <= 5) x1 = 8, y1 = i;
    else if (i == 6) x1 = 8, y1 = 7;
    else if (i == 7) x1 = 8, y1 = 8;
    else if (i == 8) x1 = 7, y1 = 8;
    else x1 = 14 - i, y1 = 8;
    a |= at(x1, y1) << i;
    b |= (i < 8 ? at(n - 1 - i, 8) : at(8, n - 15 + i)) << i;
  }
  if (a != b) return {-1, -1};
  int word = a ^ 0x5412;
  int data = word >> 10;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  if ((data << 10 | (rem & 0x3FF)) != word) return {-1, -1};
  return {data >> 3, data & 7};
}

TEST(QrEncode, FunctionPatternsAndFormat) {
  for (size_t len : {5, 20, 100, 200}) {
    auto m = Encode(std::string(len, 'a'));
    ASSERT_TRUE(m);
    int n = static_cast<int>(m->size());
    // Finder corners, the dark module and the timing pattern.
    for (auto [x, y] : {std::pair{0, 0}, {6, 6}, {n - 1, 0}, {0, n - 1}, {8, n - 8}}) EXPECT_TRUE((*m)[y][x]);
    for (int i = 8; i < n - 8; ++i) {
      EXPECT_EQ((*m)[6][i], i % 2 == 0);
      EXPECT_EQ((*m)[i][6], i % 2 == 0);
    }
    auto [level, mask] = formatInfo(*m);
    EXPECT_EQ(level, 0) << "level M";
    EXPECT_GE(mask, 0);
  }
}

TEST(QrEncode, VersionInformationFromVersion7) {
  for (auto [len, version] : {std::pair{107, 7}, {200, 10}}) {
    auto m = Encode(std::string(static_cast<size_t>(len), 'z'));
    ASSERT_TRUE(m);
    int n = static_cast<int>(m->size());
    int top = 0, left = 0;
    for (int i = 0; i < 18; ++i) {
      top |= ((*m)[i / 3][n - 11 + i % 3] ? 1 : 0) << i;
      left |= ((*m)[n - 11 + i % 3][i / 3] ? 1 : 0) << i;
    }
    EXPECT_EQ(top, left);
    EXPECT_EQ(top >> 12, version);
  }
}

TEST(QrMask, TieGoesToTheLowerNumber) {
  struct Case {
    std::array<int, 8> penalties;
    int want;
  } cases[] = {
      {{5, 5, 5, 5, 5, 5, 5, 5}, 0},
      {{9, 4, 7, 4, 8, 9, 9, 9}, 1},
      {{9, 9, 9, 9, 9, 9, 9, 3}, 7},
      {{9, 9, 9, 2, 9, 9, 2, 9}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseMask(c.penalties), c.want);
}

// Encode picks the mask whose finished symbol has the lowest penalty, the
// lowest number on a tie; a text with a tie among the best is sought out.
TEST(QrMask, EncodeUsesTheBestMask) {
  bool sawTie = false;
  for (int i = 0; i < 400 && !(sawTie && i >= 20); ++i) {
    std::string text = "https://seal.verimo.example/v/" + std::to_string(i * 7919);
    auto chosen = Encode(text);
    ASSERT_TRUE(chosen);
    std::array<int, 8> pen{};
    int best = 0, ties = 0;
    for (int k = 0; k < 8; ++k) {
      auto m = EncodeWithMask(text, k);
      ASSERT_TRUE(m);
      EXPECT_EQ(formatInfo(*m).second, k);
      pen[k] = Penalty(*m);
      if (pen[k] < pen[best]) best = k, ties = 0;
      else if (k != best && pen[k] == pen[best]) ++ties;
    }
    if (ties > 0) sawTie = true;
    EXPECT_EQ(formatInfo(*chosen).second, best) << text;
    EXPECT_EQ(*chosen, *EncodeWithMask(text, best));
  }
  EXPECT_TRUE(sawTie) << "no text with equal best penalties found";
}

TEST(QrPenalty, Rules) {
  // 21 × 21 all light: runs 2 × 21 × (3 + 16), blocks 20 × 20 × 3, balance
  // k = ceil(10t / t) = 10.
  Matrix light(21, std::vector<bool>(21, false));
  EXPECT_EQ(Penalty(light), 2 * 21 * 19 + 400 * 3 + 100);
  // A checkerboard has no runs, no blocks and is exactly balanced except
  // for the odd module: |20 × 221 − 4410| = 10 → k = 1.
  Matrix board(21, std::vector<bool>(21));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 21; ++x) board[y][x] = (x + y) % 2 == 0;
  EXPECT_EQ(Penalty(board), 10);
}

// Decoding with an independent reader: the bytes come back unchanged.
TEST(QrEncode, DecodesWithZbar) {
  std::string utf8_90 = "https://seal.verimo.example/v/";  // 30 bytes
  for (int k = 0; k < 10; ++k) utf8_90 += "\xC3\xA4\xE2\x82\xAC";  // ä€, 5 bytes
  utf8_90 += "0123456789";
  std::string long213 = "https://seal.verimo.example/v/";
  while (long213.size() < 213) long213 += "0123456789abcdef";
  long213.resize(213);
  const std::string texts[] = {
      "x",
      "https://a.b/cd",                      // 14 bytes
      "https://a.b/cde",                     // 15 bytes
      utf8_90,
      long213,
      "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
  };
  testing::TempDir dir;
  int i = 0;
  for (const auto& text : texts) {
    auto m = Encode(text);
    ASSERT_TRUE(m) << text.size();
    std::string path = dir.Write("qr" + std::to_string(i++) + ".pgm", testing::RenderPGM(*m));
    auto r = testing::RunTool({"zbarimg", "--raw", "-q", "-Sbinary", path});
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 0) << text;
    std::string got = r.out;
    if (got.ends_with('\n') && !text.ends_with('\n')) got.pop_back();
    EXPECT_EQ(got, text) << "length " << text.size();
  }
  EXPECT_EQ(texts[1].size(), 14u);
  EXPECT_EQ(texts[2].size(), 15u);
  EXPECT_EQ(texts[3].size(), 90u);
}

}  // namespace
}  // namespace verimo::qr
