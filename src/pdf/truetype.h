// A TrueType font read from disk for embedding: its character map, advance
// widths and metrics, and a subset file that keeps only the outlines a
// document uses.
//
// The certificate's standard fonts know only the code page 1252 characters;
// names and labels in Greek, Cyrillic or with symbols such as ✓ and → are
// drawn with DejaVu Sans from the system's font folder instead (Debian's
// fonts-dejavu-core). Without that package those characters fall back to
// "?" as before.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace verimo::pdf {

class TrueType {
 public:
  // The parsed font, or null when the file is missing or no usable
  // TrueType font (no glyf outlines, no Unicode character map).
  static std::shared_ptr<const TrueType> Load(const std::string& path);
  static std::shared_ptr<const TrueType> Parse(std::string data);

  // The glyph of `cp`; 0 (the missing glyph) when the font has none.
  uint16_t Glyph(char32_t cp) const;
  // Advance width of glyph `gid` in 1/1000 em.
  int Advance(uint16_t gid) const;

  // The font file with the outlines of every glyph not in `used` (nor a
  // part of a composite one that is) left empty. Glyph numbers stay as they
  // are, so text can address glyphs by their number directly.
  std::string Subset(const std::vector<uint16_t>& used) const;

  std::string name;  // PostScript-like name for the font dictionary
  // In 1/1000 em.
  int ascent = 0, descent = 0, bbox[4] = {0, 0, 0, 0};
  bool fixed_pitch = false;

 private:
  struct Table {
    uint32_t offset = 0, length = 0;
  };
  std::string data_;
  std::map<std::string, Table> tables_;
  std::unordered_map<char32_t, uint16_t> cmap_;
  std::vector<uint16_t> advances_;  // font units, by glyph
  int units_per_em_ = 1000;
  int num_glyphs_ = 0;
  bool long_loca_ = false;

  std::string_view table(const std::string& tag) const;
  // Byte range of glyph `gid` inside the glyf table.
  bool glyphRange(uint16_t gid, uint32_t& begin, uint32_t& end) const;
};

// A piece of one line of text: either bytes for the standard font
// (WinAnsi) or glyphs of the embedded font with the characters they show.
struct TextRun {
  bool embedded = false;
  std::string ansi;
  std::vector<std::pair<uint16_t, char32_t>> glyphs;
};
// `text` cut into runs for `font`: characters the standard font lacks and
// the embedded font has go to embedded runs.
std::vector<TextRun> SplitRuns(int font, std::string_view text);

// The embedded font standing in for standard font `font` (kRegular, kBold
// or kMono), found once per process in the usual font folders; null when
// none is installed.
const TrueType* EmbeddedFont(int font);

}  // namespace verimo::pdf
