// Drawing operations of a page and serialisation of the whole document.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>

#include "base/local_time.h"
#include "base/strings.h"
#include "base/version.h"
#include "pdf/pdf.h"
#include "pdf/truetype.h"

namespace verimo::pdf {
namespace {

// Bézier control distance for a quarter circle of radius 1.
constexpr double kArc = 0.5523;

// Ties a name used in content streams to a standard font: Page::Text selects the font by
// `resource`, and Doc::Bytes lists the same name in every page's resources with an object built
// from `base`.
struct FontDef {
  const char* resource;
  const char* base;
};
// Indexed directly by the Font enum, so the order must stay regular, bold, mono. A further entry
// also needs kFontCount, kEmbeddedResources and Page::glyphs_ to grow with it.
constexpr FontDef kFonts[] = {{"F1", "Helvetica"}, {"F2", "Helvetica-Bold"}, {"F3", "Courier"}};
constexpr int kFontCount = 3;
// The embedded stand-ins of the three, in the same order.
constexpr const char* kEmbeddedResources[] = {"F4", "F5", "F6"};

// An index outside the table falls back to kRegular, so font 7 or -1 gives "F1".
const char* fontResource(int font) {
  return kFonts[font >= 0 && font < kFontCount ? font : kRegular].resource;
}

// Numbers joined by single spaces, each written with ff.
std::string nums(std::initializer_list<double> v) {
  std::string out;
  for (double x : v) {
    if (!out.empty()) out.push_back(' ');
    out += ff(x);
  }
  return out;
}

// Yields a zlib stream, the form /FlateDecode expects.
std::string deflate(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                     reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                     Z_BEST_COMPRESSION);
  // compress2 into a buffer of compressBound bytes only fails when memory
  // runs out; an empty stream is the only thing left to write then.
  if (rc != Z_OK) return {};
  // compress2 has replaced the capacity in `n` with the bytes written; without this cut the zero
  // padding would count towards the stream's /Length.
  out.resize(n);
  return out;
}

// "D:YYYYMMDDHHmmSS+HH'MM'" in the local time zone.
std::string pdfDate(int64_t ms) {
  // Integer division drops the milliseconds: 1999 becomes second 1.
  const base::LocalTime local = base::ToLocalTime(ms / 1000);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local.tm);
  // The sign is taken before the offset is made positive, so both fields print without one: -12600
  // gives "-", then 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03'30'".
  long off = local.offset_seconds;
  const char* sign = off < 0 ? "-" : "+";
  if (off < 0) off = -off;
  return base::Sprintf("D:%s%s%02ld'%02ld'", stamp, sign, off / 3600, off / 60 % 60);
}

// Accumulates the file and remembers where each object starts.
class Writer {
 public:
  // Numbers 1 to `reserved` get an empty slot and are handed out only by passing `num` explicitly.
  // Each must be written before the cross-reference table is, or its entry would keep offset 0.
  explicit Writer(int reserved) : offsets_(static_cast<size_t>(reserved), 0), next_(reserved + 1) {}

  // Offsets are positions in this string, so the file header must go in before the first object,
  // and nothing may be inserted ahead of an object already written.
  std::string out;

  // Writes a plain object and returns its number; `num` 0 takes the next one.
  int Object(const std::string& dict, int num = 0) {
    num = begin(num);
    out += dict;
    out += "\nendobj\n";
    return num;
  }

  // `entries` comes without the enclosing << >>. /Length counts `data` as stored, so after
  // compression, and leaves out the line break before "endstream".
  int Stream(const std::string& entries, const std::string& data, int num = 0) {
    num = begin(num);
    out += base::Sprintf("<< %s /Length %zu >>\nstream\n", entries.c_str(), data.size());
    out += data;
    out += "\nendstream\nendobj\n";
    return num;
  }

  int Count() const { return static_cast<int>(offsets_.size()); }
  // `num` must lie in 1..Count(); it isn't checked.
  size_t Offset(int num) const { return offsets_[static_cast<size_t>(num - 1)]; }

 private:
  // Keeps offsets_.size() equal to next_ - 1, so a new number always matches the slot just pushed.
  int begin(int num) {
    if (num == 0) {
      num = next_++;
      offsets_.push_back(0);
    }
    // Recorded before the "N 0 obj" line is added, because a cross-reference entry has to point at
    // the first digit of that line.
    offsets_[static_cast<size_t>(num - 1)] = out.size();
    out += base::Sprintf("%d 0 obj\n", num);
    return num;
  }

  std::vector<size_t> offsets_;  // by object number - 1
  int next_;
};

// Six capital letters naming this subset, as readers expect before the
// font's name ("ABCDEF+DejaVuSans"); the same glyphs give the same tag.
std::string subsetTag(const std::map<uint16_t, char32_t>& glyphs) {
  uint32_t h = 2166136261u;
  // The map iterates in ascending glyph order, so the order in which text was drawn doesn't affect
  // the tag. Only glyph numbers enter the hash, which wraps at 32 bits.
  for (const auto& [gid, cp] : glyphs) h = (h ^ gid) * 16777619u;
  std::string tag;
  // Base-26 digits, lowest first: h = 27 gives B, then B from the remaining 1, then four A, so
  // "BBAAAA".
  for (int i = 0; i < 6; ++i, h /= 26) tag.push_back(static_cast<char>('A' + h % 26));
  return tag;
}

// The character a glyph shows, as UTF-16 hexadecimal for the ToUnicode map.
std::string utf16Hex(char32_t cp) {
  if (cp > 0xFFFF) {
    // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
    // 0x3D give D83D and lower ten bits 0x200 give DE00.
    char32_t v = cp - 0x10000;
    return base::Sprintf("%04X%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                         static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
  }
  return base::Sprintf("%04X", static_cast<unsigned>(cp));
}

// Writes a Type 0 font over a CIDFontType2 with the glyph subset of `tt`
// (glyph numbers as character codes, Identity-H), its widths and a
// ToUnicode map so that text extraction gives back the characters. Returns
// the Type 0 font's object number.
int embedFont(Writer& wr, const TrueType& tt, const std::map<uint16_t, char32_t>& glyphs) {
  std::vector<uint16_t> used;
  for (const auto& [gid, cp] : glyphs) used.push_back(gid);
  const std::string file = tt.Subset(used);
  const std::string name = subsetTag(glyphs) + "+" + tt.name;
  // Objects are written from the innermost outwards, since each dictionary needs the number of the
  // one it refers to. /Length1 is the size before compression.
  int font_file = wr.Stream(base::Sprintf("/Length1 %zu /Filter /FlateDecode", file.size()), deflate(file));
  int descriptor = wr.Object(base::Sprintf(
      "<< /Type /FontDescriptor /FontName /%s /Flags %d /FontBBox [%d %d %d %d] /ItalicAngle 0 /Ascent %d "
      "/Descent %d /CapHeight %d /StemV 80 /FontFile2 %d 0 R >>",
      name.c_str(), tt.fixed_pitch ? 33 : 32, tt.bbox[0], tt.bbox[1], tt.bbox[2], tt.bbox[3], tt.ascent, tt.descent,
      tt.ascent, font_file));
  std::string widths;
  // Each entry reads "glyph [width]", such as "36 [684]". Glyph numbers can serve as character
  // identifiers because Subset keeps them unchanged and /CIDToGIDMap is /Identity.
  for (uint16_t gid : used) widths += base::Sprintf("%u [%d] ", static_cast<unsigned>(gid), tt.Advance(gid));
  int cid = wr.Object(base::Sprintf(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /%s /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(Identity) /Supplement 0 >> /FontDescriptor %d 0 R /DW 1000 /W [%s] /CIDToGIDMap /Identity >>",
      name.c_str(), descriptor, widths.c_str()));

  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  auto it = glyphs.begin();
  while (it != glyphs.end()) {
    // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100, 100
    // and 50.
    size_t n = std::min<size_t>(100, static_cast<size_t>(std::distance(it, glyphs.end())));
    cmap += base::Sprintf("%zu beginbfchar\n", n);
    for (size_t k = 0; k < n; ++k, ++it)
      cmap += base::Sprintf("<%04X> <%s>\n", static_cast<unsigned>(it->first), utf16Hex(it->second).c_str());
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  int to_unicode = wr.Stream("/Filter /FlateDecode", deflate(cmap));
  return wr.Object(base::Sprintf(
      "<< /Type /Font /Subtype /Type0 /BaseFont /%s /Encoding /Identity-H /DescendantFonts [%d 0 R] "
      "/ToUnicode %d 0 R >>",
      name.c_str(), cid, to_unicode));
}

}  // namespace

// ---- Page ---------------------------------------------------------------------

void Page::op(std::string_view line) {
  buf_ += line;
  buf_ += '\n';
}

// The colour stays in force in the content stream until the next change, so each drawing method
// sets its own first.
void Page::Fill(Color c) { op(nums({c.r, c.g, c.b}) + " rg"); }
void Page::Stroke(Color c) { op(nums({c.r, c.g, c.b}) + " RG"); }
void Page::LineWidth(double w) { op(ff(w) + " w"); }

void Page::Rect(double x, double y, double w, double h, Color c) {
  Fill(c);
  // PDF rectangles start at the lower-left corner: on a page 800 high, y = 100 and h = 50 give
  // Y(150) = 650.
  op(nums({x, Y(y + h), w, h}) + " re f");
}

void Page::paint(OptColor fill, OptColor stroke, double line_width) {
  if (fill && stroke) {
    Fill(*fill);
    Stroke(*stroke);
    LineWidth(line_width);
    op("b");
  } else if (fill) {
    Fill(*fill);
    op("f");
  } else if (stroke) {
    Stroke(*stroke);
    LineWidth(line_width);
    op("s");
  } else {
    // Ends the path without painting it; otherwise its segments would carry over into the next
    // shape.
    op("n");
  }
}

void Page::RoundRect(OptColor fill, OptColor stroke, double x, double y, double w, double h, double r,
                     double line_width) {
  // Distance from an arc's end to its control point: r = 10 gives k = 5.523, which puts the
  // control point 4.477 from the corner. `r` isn't limited here, so callers keep it within half
  // the shorter side.
  double k = kArc * r;
  double x0 = x, x1 = x + w;
  // From here on y0 is the bottom edge and y1 the top one. The outline starts right of the
  // bottom-left corner and runs counter-clockwise.
  double y0 = Y(y + h), y1 = y0 + h;
  op(nums({x0 + r, y0}) + " m");
  op(nums({x1 - r, y0}) + " l");
  op(nums({x1 - r + k, y0, x1, y0 + r - k, x1, y0 + r}) + " c");
  op(nums({x1, y1 - r}) + " l");
  op(nums({x1, y1 - r + k, x1 - r + k, y1, x1 - r, y1}) + " c");
  op(nums({x0 + r, y1}) + " l");
  op(nums({x0 + r - k, y1, x0, y1 - r + k, x0, y1 - r}) + " c");
  op(nums({x0, y0 + r}) + " l");
  op(nums({x0, y0 + r - k, x0 + r - k, y0, x0 + r, y0}) + " c");
  paint(fill, stroke, line_width);
}

void Page::Circle(OptColor fill, OptColor stroke, double cx, double cy, double r, double line_width) {
  double k = kArc * r;
  double y = Y(cy);
  // Four quarter arcs, counter-clockwise from the rightmost point, each starting where the last
  // one ended.
  op(nums({cx + r, y}) + " m");
  op(nums({cx + r, y + k, cx + k, y + r, cx, y + r}) + " c");
  op(nums({cx - k, y + r, cx - r, y + k, cx - r, y}) + " c");
  op(nums({cx - r, y - k, cx - k, y - r, cx, y - r}) + " c");
  op(nums({cx + k, y - r, cx + r, y - k, cx + r, y}) + " c");
  paint(fill, stroke, line_width);
}

void Page::Polyline(std::span<const Point> points, bool closed, bool round, Color c, double width) {
  if (points.size() < 2) return;
  // The matching Q at the end restores the previous colour, width, caps and joins, so nothing set
  // here reaches later drawing.
  op("q");
  if (round) op("1 J 1 j");
  Stroke(c);
  LineWidth(width);
  op(nums({points[0].x, Y(points[0].y)}) + " m");
  for (size_t i = 1; i < points.size(); ++i) op(nums({points[i].x, Y(points[i].y)}) + " l");
  // Closing with h gives the first point a proper join; merely returning to it would leave two
  // line caps there.
  if (closed) op("h");
  op("S Q");
}

void Page::Line(double x1, double y1, double x2, double y2, Color c, double width) {
  const Point pts[] = {{x1, y1}, {x2, y2}};
  Polyline(pts, false, false, c, width);
}

void Page::Text(int font, std::string_view text, double x, double y, double size, Color c) {
  Fill(c);
  std::vector<TextRun> runs = SplitRuns(font, text);
  // Empty text and text the standard font covers alone take this short form; empty text still
  // writes an empty string.
  if (runs.size() <= 1 && (runs.empty() || !runs[0].embedded)) {
    op(base::Sprintf("BT /%s %s Tf %s Td (%s) Tj ET", fontResource(font), ff(size).c_str(),
                     nums({x, Y(y)}).c_str(), escape(runs.empty() ? "" : runs[0].ansi).c_str()));
    return;
  }
  // Runs of both fonts in one text object: each shown run moves the text
  // position on by its own width.
  const int f = font >= 0 && font < kFontCount ? font : kRegular;
  // Td sets the start once for the whole line. `f` is range-checked above because it indexes both
  // kEmbeddedResources and glyphs_.
  std::string line = base::Sprintf("BT %s Td", nums({x, Y(y)}).c_str());
  for (const auto& run : runs) {
    if (run.embedded) {
      line += base::Sprintf(" /%s %s Tf <", kEmbeddedResources[f], ff(size).c_str());
      for (const auto& [gid, cp] : run.glyphs) {
        // Four digits per glyph, as Identity-H reads two-byte codes.
        line += base::Sprintf("%04X", static_cast<unsigned>(gid));
        // Doc::Bytes builds the font subset from this record, so a glyph left out here would have
        // no outline in the file. When one glyph shows two characters, the first is kept for text
        // extraction.
        glyphs_[f].emplace(gid, cp);
      }
      line += "> Tj";
    } else {
      line += base::Sprintf(" /%s %s Tf (%s) Tj", fontResource(font), ff(size).c_str(), escape(run.ansi).c_str());
    }
  }
  op(line + " ET");
}

void Page::TextRight(int font, std::string_view text, double right, double y, double size, Color c) {
  // With right = 500 and a width of 80 the text starts at 420; Width must get the same font and
  // size as Text.
  Text(font, text, right - Width(font, text, size), y, size, c);
}

void Page::Image(Doc& doc, std::string jpeg, int pixel_w, int pixel_h, double x, double y, double w,
                 double h) {
  // The counter belongs to the document, so names stay unique across pages, starting with Im1.
  std::string name = "Im" + std::to_string(++doc.images_);
  // An image fills the unit square; the matrix scales it to w × h and moves its lower-left corner
  // into place. This runs before `name` is moved from below.
  op(base::Sprintf("q %s 0 0 %s %s cm /%s Do Q", ff(w).c_str(), ff(h).c_str(),
                   nums({x, Y(y + h)}).c_str(), name.c_str()));
  images_.push_back({std::move(name), std::move(jpeg), pixel_w, pixel_h});
}

void Page::Link(double x1, double y1, double x2, double y2, std::string uri) {
  // The y values swap roles when flipped: on a page 800 high, 100 and 120 become 700 and 680, and
  // the lower one is stored first.
  links_.push_back({x1, Y(y2), x2, Y(y1), std::move(uri)});
}

// ---- Doc ----------------------------------------------------------------------

Page& Doc::AddPage(double w, double h) {
  // Pages are held by pointer, so a growing vector doesn't move them and earlier references stay
  // valid.
  pages_.push_back(std::make_unique<Page>(w, h));
  return *pages_.back();
}

std::string Doc::Bytes() const {
  // Objects 1 and 2 (catalog and page tree) are written last but numbered
  // first, so readers find the root at a fixed number.
  Writer wr(2);
  // The bytes above 0x7F in the second line mark the file as binary, so that transfer tools don't
  // treat it as text.
  wr.out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

  std::vector<int> font_nums;
  for (const auto& f : kFonts)
    font_nums.push_back(wr.Object(base::Sprintf(
        "<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding /WinAnsiEncoding >>", f.base)));

  // The embedded fonts, each a subset of the glyphs all pages show.
  std::string embedded_res;
  for (int f = 0; f < kFontCount; ++f) {
    std::map<uint16_t, char32_t> glyphs;
    // Merges the pages' glyphs into one subset per font; a glyph already present keeps its first
    // character.
    for (const auto& page : pages_) glyphs.insert(page->glyphs_[f].begin(), page->glyphs_[f].end());
    const TrueType* tt = EmbeddedFont(f);
    // A font no page draws with is neither written nor listed in the resources.
    if (glyphs.empty() || !tt) continue;
    int n = embedFont(wr, *tt, glyphs);
    embedded_res += base::Sprintf("/%s %d 0 R ", kEmbeddedResources[f], n);
  }

  std::vector<int> page_nums;
  for (const auto& page : pages_) {
    std::string xobjects;
    for (const auto& im : page->images_) {
      // Read only for the number of components; width and height come from the caller, and an
      // unreadable header falls back to DeviceRGB.
      auto info = JPEGSize(im.data);
      const char* space = info && info->components == 1 ? "DeviceGray" : "DeviceRGB";
      int n = wr.Stream(base::Sprintf("/Type /XObject /Subtype /Image /Width %d /Height %d "
                                      "/ColorSpace /%s /BitsPerComponent 8 /Filter /DCTDecode",
                                      im.w, im.h, space),
                        im.data);
      xobjects += base::Sprintf("/%s %d 0 R ", im.name.c_str(), n);
    }
    std::string annots;
    for (const auto& l : page->links_) {
      int n = wr.Object("<< /Type /Annot /Subtype /Link /Rect [" + nums({l.x1, l.y1, l.x2, l.y2}) +
                        "] /Border [0 0 0] /A << /S /URI /URI " + pdfString(l.uri) + " >> >>");
      if (!annots.empty()) annots.push_back(' ');
      annots += base::Sprintf("%d 0 R", n);
    }
    int content = wr.Stream("/Filter /FlateDecode", deflate(page->buf_));

    std::string res = "<< /Font << ";
    for (int i = 0; i < kFontCount; ++i) res += base::Sprintf("/%s %d 0 R ", kFonts[i].resource, font_nums[i]);
    res += embedded_res;
    res += ">> /ProcSet [/PDF /Text /ImageB /ImageC]";
    if (!page->images_.empty()) res += " /XObject << " + xobjects + ">>";
    res += " >>";
    // The list of references turns into a whole dictionary entry here; a page without links keeps
    // an empty string and gets no /Annots.
    if (!annots.empty()) annots = " /Annots [" + annots + "]";
    // Written after its images, links and content, whose numbers it needs. The parent can be named
    // already because number 2 is reserved.
    page_nums.push_back(wr.Object(base::Sprintf(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s] /Resources %s /Contents %d 0 R%s >>",
        nums({page->W, page->H}).c_str(), res.c_str(), content, annots.c_str())));
  }

  int64_t created = CreatedMs;
  if (created == 0) {
    // Cut to whole seconds, which is all the date string shows. The result stays local, so a later
    // call takes the time anew.
    created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() * 1000;
  }
  int info = wr.Object(base::Sprintf(
      "<< /Title %s /Author %s /Subject %s /Producer (Verimo) /Creator (Verimo for %s) "
      "/CreationDate (%s) >>",
      pdfTextString(Title).c_str(), pdfTextString(Author).c_str(), pdfTextString(Subject).c_str(),
      std::string(kSystemName).c_str(), pdfDate(created).c_str()));

  // The catalog and, below, the page tree fill the two reserved slots; the tree has to wait until
  // every page has its number.
  wr.Object("<< /Type /Catalog /Pages 2 0 R >>", 1);
  std::string kids;
  for (int n : page_nums) {
    if (!kids.empty()) kids.push_back(' ');
    kids += base::Sprintf("%d 0 R", n);
  }
  wr.Object(base::Sprintf("<< /Type /Pages /Kids [%s] /Count %zu >>", kids.c_str(), page_nums.size()), 2);

  // Taken before the table is appended, since startxref must give the position of the word "xref".
  size_t xref = wr.out.size();
  // One more than the objects written, for the free entry 0 that heads the table.
  int size = wr.Count() + 1;
  std::string& out = wr.out;
  out += base::Sprintf("xref\n0 %d\n0000000000 65535 f \n", size);
  // Every entry must be exactly 20 bytes, because readers seek to entry n by multiplication; the
  // space before the line break makes up that length.
  for (int n = 1; n < size; ++n) out += base::Sprintf("%010zu 00000 n \n", wr.Offset(n));
  out += base::Sprintf("trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R >>\nstartxref\n%zu\n%%%%EOF\n", size,
                       info, xref);
  // `out` is a reference to the writer's string, so without std::move the whole file would be
  // copied.
  return std::move(out);
}

}  // namespace verimo::pdf
