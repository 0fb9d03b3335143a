// A small PDF 1.4 writer, just enough for the one-page certificate: filled
// and stroked vector shapes, text in three of the standard Type 1 fonts (none
// embedded) with the characters they lack drawn from an embedded subset of
// DejaVu Sans (see truetype.h), JPEG images passed through unchanged, clickable URI links, and a
// classic cross-reference table.
//
// Every drawing call takes coordinates with the origin at the top-left corner
// of the page and y growing downwards; the page converts to PDF user space
// (origin bottom-left) itself. Numbers are written with ff() so the output is
// the same on every machine.
//
//   pdf::Doc doc;
//   doc.Title = "...";
//   pdf::Page& p = doc.AddPage(595.28, 841.89);
//   p.Text(pdf::kBold, "Hello", 48, 60, 12, pdf::Hex("#0B0D12"));
//   std::string file = doc.Bytes();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::pdf {

// ---- Colours, fonts, points -------------------------------------------------

// Red, green and blue in 0..1.
struct Color {
  double r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};
// A fill or stroke that may be absent.
using OptColor = std::optional<Color>;

struct Point {
  double x = 0, y = 0;
};

// Indexes into the fixed font table: F1 Helvetica, F2 Helvetica-Bold,
// F3 Courier.
enum Font : int { kRegular = 0, kBold = 1, kMono = 2 };

// "#RRGGBB" (the # is optional) as a colour; anything else gives black.
Color Hex(std::string_view text);

// ---- Text and numbers ---------------------------------------------------------

// One code point decoded from UTF-8 at byte offset `i` of `s` (i < size).
// An invalid or truncated sequence counts as U+FFFD of length 1.
struct Rune {
  char32_t cp = 0;
  size_t len = 0;
};
Rune DecodeRune(std::string_view s, size_t i);

// A number with at most three decimals and no trailing zeros ("595.28",
// "112", "0"). Used for every coordinate, size and colour component.
std::string ff(double x);

// UTF-8 text as WinAnsiEncoding (code page 1252) bytes. Tab, LF and CR become
// spaces, other control characters vanish, characters the code page lacks
// become "?".
std::string winAnsi(std::string_view text);
// Bytes made safe inside a PDF literal string: ( ) \ are escaped, bytes of
// 0x80 and above are written as three-digit octal escapes.
std::string escape(std::string_view bytes);
// "(" + escape(winAnsi(text)) + ")".
std::string pdfString(std::string_view text);
// UTF-16BE with a byte-order mark as a hexadecimal string: "<FEFF...>".
std::string pdfTextString(std::string_view text);

// The advance width of `text` in points at `size`, as drawn in `font`.
double Width(int font, std::string_view text, double size);

// Breaks `text` into lines no wider than `max_width`: paragraphs at line
// feeds, words at white space, and a word wider than a line is cut at code
// point boundaries. An empty paragraph yields one empty line.
std::vector<std::string> Wrap(int font, std::string_view text, double size, double max_width);

// ---- Images -------------------------------------------------------------------

struct ImageSize {
  int w = 0, h = 0;
  int components = 0;  // colour components: 1 grey, 3 colour, 4 CMYK
};
// The pixel size from a JPEG file's frame header; an error when the data is
// no decodable JPEG header.
base::Result<ImageSize> JPEGSize(std::string_view jpeg);

// ---- Document -----------------------------------------------------------------

class Doc;

class Page {
 public:
  Page(double w, double h) : W(w), H(h) {}

  const double W, H;  // page size in points

  // A top-down y value in PDF user space.
  double Y(double y) const { return H - y; }

  // Appends one line to the content stream.
  void op(std::string_view line);

  void Fill(Color c);
  void Stroke(Color c);
  void LineWidth(double w);

  // A filled rectangle without outline; (x, y) is its top-left corner.
  void Rect(double x, double y, double w, double h, Color c);
  void RoundRect(OptColor fill, OptColor stroke, double x, double y, double w, double h, double r,
                 double line_width);
  void Circle(OptColor fill, OptColor stroke, double cx, double cy, double r, double line_width);
  // Paints and ends the current path with whichever colours are present.
  void paint(OptColor fill, OptColor stroke, double line_width);
  // A stroked line through the points; fewer than two points draw nothing.
  // `round` gives round caps and joins, kept local to this line.
  void Polyline(std::span<const Point> points, bool closed, bool round, Color c, double width);
  void Line(double x1, double y1, double x2, double y2, Color c, double width);

  // Text whose baseline starts at (x, y).
  void Text(int font, std::string_view text, double x, double y, double size, Color c);
  // Text whose baseline ends at (right, y).
  void TextRight(int font, std::string_view text, double right, double y, double size, Color c);

  // Places a JPEG file (embedded unchanged) scaled into the box w × h whose
  // top-left corner is (x, y). `doc` numbers the image across all pages.
  // Images are declared DeviceRGB, except single-component (grey) JPEG files,
  // which a reader could not decode as RGB.
  void Image(Doc& doc, std::string jpeg, int pixel_w, int pixel_h, double x, double y, double w,
             double h);
  // A clickable area from (x1, y1) to (x2, y2), y1 above y2, opening `uri`.
  void Link(double x1, double y1, double x2, double y2, std::string uri);

  // The content stream written so far (uncompressed).
  const std::string& buf() const { return buf_; }

 private:
  friend class Doc;
  struct pdfImage {
    std::string name;  // Im1, Im2, ...
    std::string data;  // the JPEG file
    int w = 0, h = 0;  // pixels
  };
  struct link {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // user space
    std::string uri;
  };

  std::string buf_;
  // Glyphs of the embedded fonts this page shows, with their characters,
  // by standard font (regular, bold, mono).
  std::map<uint16_t, char32_t> glyphs_[3];
  std::vector<pdfImage> images_;
  std::vector<link> links_;
};

class Doc {
 public:
  // Info dictionary texts (UTF-8).
  std::string Title, Author, Subject;
  // The creation time written into the info dictionary, Unix milliseconds,
  // shown in the local time zone. 0 means the moment Bytes() runs.
  int64_t CreatedMs = 0;

  // Appends an empty page. The reference stays valid as long as the Doc.
  Page& AddPage(double w, double h);
  const std::vector<std::unique_ptr<Page>>& Pages() const { return pages_; }

  // The complete PDF file.
  std::string Bytes() const;

 private:
  friend class Page;
  std::vector<std::unique_ptr<Page>> pages_;
  int images_ = 0;  // image counter across all pages
};

}  // namespace verimo::pdf
