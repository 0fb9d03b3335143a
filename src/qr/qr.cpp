/*
 * Turns text into a square matrix of dark and light modules: a QR symbol in byte mode at level M.
 * Encode and EncodeWithMask both end in build, which picks the smallest fitting version, packs and
 * pads the bits, adds error correction and draws the result. Fixed patterns must be drawn before
 * codewords, because drawing them also marks the modules that data and masks have to skip. The
 * mask comes last, either given or chosen by comparing penalties.
 */
#include "qr/qr.h"

#include <cstdlib>

namespace verimo::qr {
namespace {

// Bounds the three tables below, which are indexed by version with slot 0 as filler. Raising it
// means extending all of them.
constexpr int kMaxVersion = 10;

// Level M, versions 1 to 10: error-correction codewords per block and the
// number of blocks.
constexpr int kEccPerBlock[kMaxVersion + 1] = {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26};
constexpr int kBlocks[kMaxVersion + 1] = {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5};

// Centre coordinates of the alignment patterns per version (none for 1).
const std::vector<int>& alignmentPositions(int v) {
  static const std::vector<int> kTable[kMaxVersion + 1] = {
      {}, {}, {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34}, {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50},
  };
  return kTable[v];
}

// The two-bit code of level M in the format information.
constexpr int kLevelMBits = 0;

// The drawing surface. dark_ holds colours and function_ marks modules that belong to fixed
// patterns; both use the same row-major index, and coordinates must be inside the symbol because
// idx does not check them.
class Symbol {
 public:
  explicit Symbol(int version)
      : version_(version),
        size_(version * 4 + 17),
        dark_(static_cast<size_t>(size_ * size_), false),
        function_(static_cast<size_t>(size_ * size_), false) {}

  int size() const { return size_; }
  bool get(int x, int y) const { return dark_[idx(x, y)]; }

  void drawFunctionPatterns() {
    for (int i = 0; i < size_; ++i) {
      setFunction(6, i, i % 2 == 0);
      setFunction(i, 6, i % 2 == 0);
    }
    // The timing lines above run edge to edge, so the finders must come after them to overwrite
    // their ends.
    drawFinder(3, 3);
    drawFinder(size_ - 4, 3);
    drawFinder(3, size_ - 4);
    const auto& pos = alignmentPositions(version_);
    int n = static_cast<int>(pos.size());
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        bool overlapsFinder = (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
        if (!overlapsFinder) drawAlignment(pos[i], pos[j]);
      }
    drawFormatBits(0);  // reserves the format areas
    drawVersion();
  }

  // Format information: level M and the mask with a BCH(15,5) remainder,
  // masked with 0x5412, in both copies. Also sets the dark module.
  void drawFormatBits(int mask) {
    int data = kLevelMBits << 3 | mask;
    int rem = data;
    // Polynomial division one bit at a time: rem stays below 10 bits because the XOR clears bit 10
    // whenever it appears. Mask 5 gives data 5, remainder 0xDC and, after the final XOR, 0x40CE.
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    int bits = (data << 10 | rem) ^ 0x5412;
    auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    for (int i = 0; i <= 5; ++i) setFunction(8, i, bit(i));
    setFunction(8, 7, bit(6));
    setFunction(8, 8, bit(7));
    setFunction(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) setFunction(14 - i, 8, bit(i));
    for (int i = 0; i < 8; ++i) setFunction(size_ - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) setFunction(8, size_ - 15 + i, bit(i));
    setFunction(8, size_ - 8, true);
  }

  // Places the codewords in the zigzag order, skipping function modules.
  void drawCodewords(const std::vector<uint8_t>& data) {
    size_t i = 0, total = data.size() * 8;
    // Columns are taken in pairs from the right edge. Stepping from 6 to 5 keeps the later pairs
    // at 5, 3 and 1, so column 0 is still reached as the left half of the last pair.
    for (int right = size_ - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;  // the vertical timing pattern
      bool upward = ((right + 1) & 2) == 0;
      for (int vert = 0; vert < size_; ++vert) {
        int y = upward ? size_ - 1 - vert : vert;
        for (int j = 0; j < 2; ++j) {
          int x = right - j;
          // A version can have a few more free modules than codeword bits (version 2 has 359 for
          // 352). Those left over stay light here but are still masked later.
          if (function_[idx(x, y)] || i >= total) continue;
          dark_[idx(x, y)] = ((data[i >> 3] >> (7 - (i & 7))) & 1) != 0;
          ++i;
        }
      }
    }
  }

  // XORs the mask pattern over the data modules; applying it twice undoes it.
  void applyMask(int mask) {
    for (int y = 0; y < size_; ++y)
      for (int x = 0; x < size_; ++x) {
        if (function_[idx(x, y)]) continue;
        bool invert = false;
        switch (mask) {
          case 0: invert = (x + y) % 2 == 0; break;
          case 1: invert = y % 2 == 0; break;
          case 2: invert = x % 3 == 0; break;
          case 3: invert = (x + y) % 3 == 0; break;
          case 4: invert = (x / 3 + y / 2) % 2 == 0; break;
          case 5: invert = x * y % 2 + x * y % 3 == 0; break;
          case 6: invert = (x * y % 2 + x * y % 3) % 2 == 0; break;
          case 7: invert = ((x + y) % 2 + x * y % 3) % 2 == 0; break;
        }
        if (invert) dark_[idx(x, y)] = !dark_[idx(x, y)];
      }
  }

  Matrix matrix() const {
    Matrix m(static_cast<size_t>(size_), std::vector<bool>(static_cast<size_t>(size_)));
    for (int y = 0; y < size_; ++y)
      for (int x = 0; x < size_; ++x) m[y][x] = get(x, y);
    return m;
  }

 private:
  size_t idx(int x, int y) const { return static_cast<size_t>(y * size_ + x); }

  void setFunction(int x, int y, bool dark) {
    dark_[idx(x, y)] = dark;
    function_[idx(x, y)] = true;
  }

  // A 7 × 7 finder with its light separator, clipped at the symbol's edge.
  void drawFinder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        int x = cx + dx, y = cy + dy;
        if (x < 0 || x >= size_ || y < 0 || y >= size_) continue;
        int dist = std::max(std::abs(dx), std::abs(dy));
        // Distance from the centre gives square rings: 0 and 1 dark, 2 light, 3 dark, and 4 the
        // light separator.
        setFunction(x, y, dist != 2 && dist != 4);
      }
  }

  void drawAlignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
  }

  // Version information for versions 7 and up: six bits and a BCH(18,6)
  // remainder in two 6 × 3 blocks.
  void drawVersion() {
    if (version_ < 7) return;
    int rem = version_;
    // Same division as for the format bits, with a 12-bit remainder. Version 7 leaves 0xC94, so
    // the 18 bits are 0x7C94; the second block is the first with x and y swapped.
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    long bits = static_cast<long>(version_) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      bool bit = ((bits >> i) & 1) != 0;
      int a = size_ - 11 + i % 3, b = i / 3;
      setFunction(a, b, bit);
      setFunction(b, a, bit);
    }
  }

  int version_;
  int size_;
  std::vector<bool> dark_;
  std::vector<bool> function_;
};

// Collects bits with the highest bit of each value first. bytes() drops an incomplete last byte,
// so the caller pads to a full byte beforehand.
class BitBuffer {
 public:
  void append(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
  }
  size_t size() const { return bits_.size(); }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(bits_.size() / 8, 0);
    for (size_t i = 0; i < out.size() * 8; ++i)
      if (bits_[i]) out[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// The generator polynomial of degree n, highest coefficient (always 1) left
// out: the product of (x - α^i) for i in 0..n-1.
std::vector<uint8_t> rsDivisor(int n) {
  std::vector<uint8_t> div(static_cast<size_t>(n), 0);
  div[n - 1] = 1;
  uint8_t root = 1;
  // Each round multiplies the polynomial by (x - root), and subtraction is XOR in this field.
  // Going upwards matters, since div[j + 1] must still hold its old value. For n = 2 the array
  // goes from {0, 1} to {1, 1} to {3, 2}.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      div[j] = detail::gmul(div[j], root);
      if (j + 1 < n) div[j] ^= div[j + 1];
    }
    root = detail::gmul(root, 0x02);
  }
  return div;
}

// Long division by the generator, whose leading 1 is implied: each byte shifts the remainder left
// and the byte pushed out decides the multiple to XOR in. div must not be empty.
std::vector<uint8_t> rsRemainder(const std::vector<uint8_t>& data, const std::vector<uint8_t>& div) {
  std::vector<uint8_t> rem(div.size(), 0);
  for (uint8_t b : data) {
    uint8_t factor = b ^ rem[0];
    rem.erase(rem.begin());
    rem.push_back(0);
    for (size_t i = 0; i < rem.size(); ++i) rem[i] ^= detail::gmul(div[i], factor);
  }
  return rem;
}

// Splits the data codewords into blocks, adds each block's error correction
// and interleaves the lot.
std::vector<uint8_t> addErrorCorrection(const std::vector<uint8_t>& data, int version) {
  int blocks = kBlocks[version], ecc = kEccPerBlock[version];
  int raw = detail::rawCw(version);
  // Blocks differ by at most one data byte, with the shorter ones first. Version 10 has 346
  // codewords in 5 blocks: four carry 43 data bytes and one 44, each with 26 for correction.
  int shortBlocks = blocks - raw % blocks;
  int shortData = raw / blocks - ecc;
  std::vector<uint8_t> div = rsDivisor(ecc);
  std::vector<std::vector<uint8_t>> dataBlocks, eccBlocks;
  size_t k = 0;
  for (int i = 0; i < blocks; ++i) {
    size_t len = static_cast<size_t>(shortData + (i < shortBlocks ? 0 : 1));
    dataBlocks.emplace_back(data.begin() + static_cast<long>(k), data.begin() + static_cast<long>(k + len));
    k += len;
    eccBlocks.push_back(rsRemainder(dataBlocks.back(), div));
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(raw));
  // Runs one step past shortData to collect the extra byte of the longer blocks; the size test
  // skips the short ones.
  for (int i = 0; i <= shortData; ++i)
    for (const auto& b : dataBlocks)
      if (static_cast<size_t>(i) < b.size()) out.push_back(b[i]);
  for (int i = 0; i < ecc; ++i)
    for (const auto& b : eccBlocks) out.push_back(b[i]);
  return out;
}

int runPenalty(int len) { return len >= 5 ? 3 + (len - 5) : 0; }

// The symbol with the given mask, or with the best one when mask < 0.
base::Result<Matrix> build(std::string_view text, int mask) {
  int version = detail::versionFor(text.size());
  if (version == 0) return base::Fail("qr: text too long");

  BitBuffer bb;
  bb.append(0x4, 4);  // byte mode
  // The length field widens to 16 bits at version 10, and versionFor must count the same width or
  // the data could overrun the capacity.
  bb.append(static_cast<uint32_t>(text.size()), version <= 9 ? 8 : 16);
  for (char c : text) bb.append(static_cast<unsigned char>(c), 8);
  size_t capacity = static_cast<size_t>(detail::dataCw(version)) * 8;
  bb.append(0, static_cast<int>(std::min<size_t>(4, capacity - bb.size())));
  bb.append(0, static_cast<int>((8 - bb.size() % 8) % 8));
  // Fills the rest with 0xEC and 0x11 in turn. A one-byte text in version 1 uses 24 of 128 bits
  // with its terminator, so 13 pad bytes follow.
  for (uint8_t pad = 0xEC; bb.size() < capacity; pad ^= 0xEC ^ 0x11) bb.append(pad, 8);

  Symbol sym(version);
  sym.drawFunctionPatterns();
  sym.drawCodewords(addErrorCorrection(bb.bytes(), version));

  if (mask < 0) {
    std::array<int, 8> penalties{};
    for (int m = 0; m < 8; ++m) {
      // The format bits take part in the score, so they are redrawn for each candidate. The second
      // applyMask restores the unmasked data for the next round.
      sym.applyMask(m);
      sym.drawFormatBits(m);
      penalties[m] = detail::Penalty(sym.matrix());
      sym.applyMask(m);
    }
    mask = detail::ChooseMask(penalties);
  }
  sym.applyMask(mask);
  sym.drawFormatBits(mask);
  return sym.matrix();
}

}  // namespace

namespace detail {

// Multiplies in GF(256) by shift and add, from the top bit of b down. A bit shifted out of the
// byte is folded back with 0x11D: 0x80 times 2 becomes 0x100 ^ 0x11D = 0x1D.
uint8_t gmul(uint8_t a, uint8_t b) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((b >> i) & 1) * a;
  }
  return static_cast<uint8_t>(z);
}

// Counts the modules left after the fixed patterns, then drops the bits that fill no whole byte.
// Version 2 has 384 - 25 = 359 bits, which makes 44 codewords.
int rawCw(int v) {
  int bits = (16 * v + 128) * v + 64;
  if (v >= 2) {
    int align = v / 7 + 2;
    bits -= (25 * align - 10) * align - 55;
    if (v >= 7) bits -= 36;
  }
  return bits / 8;
}

int dataCw(int v) { return rawCw(v) - kEccPerBlock[v] * kBlocks[v]; }

// Returns the smallest version that fits, or 0 when none does. Version 1 holds 128 data bits: 14
// bytes need 124 and fit, 15 need 132 and move to version 2. The limit at version 10 is 213 bytes.
int versionFor(size_t bytes) {
  for (int v = 1; v <= kMaxVersion; ++v) {
    size_t countBits = v <= 9 ? 8 : 16;
    if (4 + countBits + 8 * bytes <= static_cast<size_t>(dataCw(v)) * 8) return v;
  }
  return 0;
}

base::Result<Matrix> EncodeWithMask(std::string_view text, int mask) {
  // A negative mask must be refused here, because build would take it as a request to choose one.
  if (mask < 0 || mask > 7) return base::Fail("qr: bad mask");
  return build(text, mask);
}

int Penalty(const Matrix& m) {
  int n = static_cast<int>(m.size());
  int score = 0;
  for (int y = 0; y < n; ++y) {
    int rowRun = 1, colRun = 1;
    for (int x = 1; x < n; ++x) {
      if (m[y][x] == m[y][x - 1]) {
        ++rowRun;
      } else {
        score += runPenalty(rowRun);
        rowRun = 1;
      }
      // Swapping the indices lets the same pass measure column y while it measures row y. Runs
      // still open at the end are scored after the inner loop.
      if (m[x][y] == m[x - 1][y]) {
        ++colRun;
      } else {
        score += runPenalty(colRun);
        colRun = 1;
      }
    }
    score += runPenalty(rowRun) + runPenalty(colRun);
  }
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      bool c = m[y][x];
      // Overlapping 2 × 2 squares each count, so a 3 × 3 area of one colour adds 12.
      if (c == m[y][x + 1] && c == m[y + 1][x] && c == m[y + 1][x + 1]) score += 3;
    }
  long dark = 0;
  for (const auto& row : m)
    for (bool b : row) dark += b;
  long total = static_cast<long>(n) * n;
  if (total > 0) {
    long k = (std::labs(20 * dark - 10 * total) + total - 1) / total;
    score += static_cast<int>(10 * k);
  }
  return score;
}

// The strict comparison keeps the lowest mask number on a tie, so the same text gives the same
// symbol each time.
int ChooseMask(const std::array<int, 8>& penalties) {
  int best = 0;
  for (int m = 1; m < 8; ++m)
    if (penalties[m] < penalties[best]) best = m;
  return best;
}

}  // namespace detail

base::Result<Matrix> Encode(std::string_view text) { return build(text, -1); }

}  // namespace verimo::qr
