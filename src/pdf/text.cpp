// Text handling of the PDF writer: numbers, colours, WinAnsi encoding, string
// literals, widths and line breaking.
#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "pdf/font_widths.h"
#include "pdf/pdf.h"
#include "pdf/truetype.h"

namespace verimo::pdf {
namespace {

// What DecodeRune reports for broken input. embeddedGlyph turns it away by name, so damaged bytes
// show as the standard font's "?" even when the embedded font has a glyph for U+FFFD.
constexpr char32_t kReplacement = 0xFFFD;

// Code page 1252's bytes 0x80..0x9F and the code points they stand for; the five
// unassigned bytes are absent.
struct CpByte {
  char32_t cp;
  unsigned char b;
};
constexpr CpByte kCp1252High[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

// The WinAnsi byte for one code point, or -1 when the code point is dropped.
int ansiByte(char32_t cp) {
  // These three have to be tested before the general control range below, which would drop them
  // and join the words on either side.
  if (cp == '\t' || cp == '\n' || cp == '\r') return ' ';
  if (cp < 0x20) return -1;
  // In these two ranges the byte equals the code point. The gap 0x80..0x9F is where code page 1252
  // departs from Unicode, so its characters are looked up in the table instead.
  if (cp <= 0x7F || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (const auto& e : kCp1252High)
    if (e.cp == cp) return e.b;
  // Thin and narrow no-break spaces become plain spaces here, which also keeps embeddedGlyph from
  // looking for a glyph for them.
  if (cp == 0x2009 || cp == 0x202F) return ' ';
  if (cp == 0x2713 || cp == 0x2714) return 'v';
  return '?';
}

// The embedded glyph for `cp` in `font`: for the characters code page 1252
// lacks (and the check marks it has only as "v"), when a font is installed
// that has them; 0 otherwise.
uint16_t embeddedGlyph(int font, char32_t cp) {
  // Everything below 0x100 stays with the standard font. This also removes the real question mark,
  // so a "?" from ansiByte further down can only mean that the code page lacks the character.
  if (cp < 0x100 || cp == kReplacement) return 0;
  int b = ansiByte(cp);
  if (b != '?' && cp != 0x2713 && cp != 0x2714) return 0;
  const TrueType* f = EmbeddedFont(font);
  return f ? f->Glyph(cp) : 0;
}

// Width of one code point in 1/1000 em.
int runeUnits(int font, char32_t cp) {
  // A non-zero glyph implies that EmbeddedFont returned a font, so the pointer needs no second
  // test. SplitRuns makes its choice with the same embeddedGlyph call, which keeps measured widths
  // in step with the runs.
  if (uint16_t g = embeddedGlyph(font, cp)) return EmbeddedFont(font)->Advance(g);
  int b = ansiByte(cp);
  // Dropped characters take no room, in Courier too, so this test comes before the fixed width.
  if (b < 0) return 0;
  switch (font) {
    case kRegular: return kHelveticaWidths[static_cast<size_t>(b)];
    case kBold: return kHelveticaBoldWidths[static_cast<size_t>(b)];
    // Courier gives each character 600 units; font numbers outside the enum are measured the same
    // way.
    default: return 600;
  }
}

// Adds whole units and leaves scaling to unitsToPoints, so no rounding builds up along the text.
// Five Courier letters give 3000 units, which at size 10 is 30 points.
int64_t textUnits(int font, std::string_view text) {
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    units += runeUnits(font, r.cp);
    i += r.len;
  }
  return units;
}

double unitsToPoints(int64_t units, double size) { return static_cast<double>(units) * size / 1000; }

// White space as separator between words (Unicode's White_Space set).
bool isSpace(char32_t cp) {
  // The no-break spaces 0xA0 and 0x202F count as separators too, so Wrap may break a line at them
  // and otherwise puts a plain space in their place.
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Cuts `s` into its words without copying: the views point into the caller's text and must not
// outlive it. Runs of white space, also at the ends, produce no empty words.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise this is the byte offset where the current word
  // began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    bool sp = isSpace(r.cp);
    if (sp && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!sp && start == std::string_view::npos) {
      start = i;
    }
    i += r.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

// The lead byte gives the length and the first bits, and each continuation byte adds six more: E2
// 82 AC goes 0x2, 0x82, 0x20AC. Failures report length 1, so loops that advance by `len` always
// move on and try again at the next byte.
Rune DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp, min;
  // C0 and C1 could only start overlong forms, and bytes above F4 would lead beyond U+10FFFF, so
  // they are refused along with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + n > s.size()) return {kReplacement, 1};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = at(i + k);
    if ((cc & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. Surrogates are refused as well, which pdfTextString relies on when it writes units up
  // to 0xFFFF unchanged.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, n};
}

Color Hex(std::string_view text) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  std::string bytes;
  // The length is checked before decoding, so short forms such as "#FFF" end up black. "#FF8000"
  // gives 1, 128/255 (about 0.502) and 0.
  if (text.size() != 6 || !base::HexDecode(text, bytes) || bytes.size() != 3) return {};
  auto comp = [&](int k) { return static_cast<unsigned char>(bytes[k]) / 255.0; };
  return {comp(0), comp(1), comp(2)};
}

std::string ff(double x) {
  // A non-finite number has no PDF form; it would make the file unreadable.
  if (!std::isfinite(x)) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  // The three decimals guard the integer part while zeros are stripped: 100 prints as "100.000",
  // shrinks to "100." and then loses the point, keeping its own zeros.
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative value rounds to "-0.000", which is plain zero.
  if (s.empty() || s == "-" || s == "-0") return "0";
  return s;
}

std::string winAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    int b = ansiByte(r.cp);
    if (b >= 0) out.push_back(static_cast<char>(b));
    i += r.len;
  }
  return out;
}

std::vector<TextRun> SplitRuns(int font, std::string_view text) {
  std::vector<TextRun> runs;
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    i += r.len;
    uint16_t g = embeddedGlyph(font, r.cp);
    // A new run starts whenever the kind of font changes: "a→b" gives three runs if the embedded
    // font has the arrow, otherwise one run with the bytes "a?b". Text made up solely of dropped
    // characters still yields one run, with empty `ansi`.
    if (runs.empty() || runs.back().embedded != (g != 0)) runs.push_back({.embedded = g != 0});
    if (g != 0) {
      runs.back().glyphs.emplace_back(g, r.cp);
    } else if (int b = ansiByte(r.cp); b >= 0) {
      runs.back().ansi.push_back(static_cast<char>(b));
    }
  }
  return runs;
}

std::string escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x80) {
      // Always three digits, so a digit that follows in the text cannot be read as part of the
      // escape: 0xE9 becomes \351.
      out += base::Sprintf("\\%03o", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string pdfString(std::string_view text) { return "(" + escape(winAnsi(text)) + ")"; }

std::string pdfTextString(std::string_view text) {
  std::string out = "<FEFF";
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600, giving D83D and
    // DE00. The low half can use r.cp directly because subtracting 0x10000 leaves the lowest ten
    // bits alone.
    if (r.cp > 0xFFFF) {
      char32_t v = r.cp - 0x10000;
      out += base::Sprintf("%04X%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                           static_cast<unsigned>(0xDC00 + (r.cp & 0x3FF)));
    } else {
      out += base::Sprintf("%04X", static_cast<unsigned>(r.cp));
    }
    i += r.len;
  }
  return out + ">";
}

double Width(int font, std::string_view text, double size) {
  return unitsToPoints(textUnits(font, text), size);
}

// Fills each line greedily. Words are rejoined with single spaces, so the original spacing inside
// a paragraph is lost. Empty text gives one empty line, and a trailing line feed adds one.
std::vector<std::string> Wrap(int font, std::string_view text, double size, double max_width) {
  std::vector<std::string> lines;
  auto fits = [&](std::string_view s) { return Width(font, s, size) <= max_width; };
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view para = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::vector<std::string_view> words = fields(para);
    std::string cur;
    for (std::string_view word : words) {
      std::string cand = cur.empty() ? std::string(word) : cur + " " + std::string(word);
      if (fits(cand)) {
        cur = std::move(cand);
        continue;
      }
      if (!cur.empty()) lines.push_back(cur);
      // Reached when the word does not fit behind the current line, or alone on a fresh one. Each
      // pass removes at least one code point, so the loop ends even if max_width is narrower than
      // a single character.
      while (!word.empty() && !fits(word)) {
        // The longest prefix of whole code points that fits, at least one.
        size_t cut = DecodeRune(word, 0).len;
        int64_t units = runeUnits(font, DecodeRune(word, 0).cp);
        while (cut < word.size()) {
          Rune r = DecodeRune(word, cut);
          // Uses the same integer units and conversion as Width, so a piece longer than one code
          // point also passes `fits`.
          if (unitsToPoints(units + runeUnits(font, r.cp), size) > max_width) break;
          units += runeUnits(font, r.cp);
          cut += r.len;
        }
        lines.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
      }
      // The rest of a cut word opens the next line, and later words may join it. It may be empty
      // if the cuts used up the word.
      cur = std::string(word);
    }
    // A paragraph without words still yields a line, while an empty remainder after cutting does
    // not.
    if (!cur.empty() || words.empty()) lines.push_back(cur);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace verimo::pdf
