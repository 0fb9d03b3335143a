/*
 * Tests the PDF writer from the bottom up: number, colour and text helpers by table, then page
 * operators as exact text, then whole documents. Page tests compare what each drawing call appends
 * to the page's buffer, where y has been flipped from the caller's top-down coordinates to PDF's
 * bottom-up ones. Document tests build the bytes once and take them apart again through the
 * cross-reference table, numbered objects and inflated streams. Object numbers are spelled out, so
 * a change in writing order breaks many expectations at once. Some tests also need the qpdf tool
 * and the DejaVu Sans font installed.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "base/strings.h"
#include "pdf/pdf.h"
#include "pdf/truetype.h"
#include "testutil/pdf_util.h"

namespace verimo::pdf {
namespace {

// Numbers are rounded to three decimals and trailing zeros dropped, so 0.0006 gives 0.001 and
// 2.0001 gives 2. A negative value that rounds to zero must lose its sign, and NaN or infinity
// becomes 0 because PDF has no syntax for them.
TEST(PdfNumbers, ff) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {595.28, "595.28"}, {112, "112"},     {0.25, "0.25"},  {2.0001, "2"},       {-0.0001, "0"},
      {10, "10"},         {0.1, "0.1"},     {0, "0"},        {-12.5, "-12.5"},    {841.89, "841.89"},
      {100, "100"},       {0.0006, "0.001"}, {1234567.8916, "1234567.892"}, {-0.0004, "0"},
      {NAN, "0"},         {INFINITY, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ff(c.in), c.want) << c.in;
}

// The leading # is optional and letter case is ignored. Input that isn't exactly six hex digits
// yields the default colour, which is drawn as black, rather than an error.
TEST(PdfColors, Hex) {
  struct Case {
    const char* in;
    Color want;
  } cases[] = {
      {"#FF473E", {1, 0x47 / 255.0, 0x3E / 255.0}},
      {"ff473e", {1, 0x47 / 255.0, 0x3E / 255.0}},
      {"#0B0D12", {0x0B / 255.0, 0x0D / 255.0, 0x12 / 255.0}},
      {"#FFF", {}},
      {"#GG0000", {}},
      {"", {}},
      {"#FF473E00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.in), c.want) << c.in;
}

TEST(PdfText, WinAnsiAndEscape) {
  struct Case {
    std::string in, want;  // want: escape(winAnsi(in))
  } cases[] = {
      {"plain", "plain"},
      {"a\tb\nc\rd", "a b c d"},
      {"x\x01\x1fy", "xy"},
      {"\xE2\x82\xAC \xE2\x80\x93 \xE2\x80\xA6", "\\200 \\226 \\205"},   // € – …
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "??"},                            // 中 😀
      {"(a\\b)", "\\(a\\\\b\\)"},
      {"\xC3\xA9\xC3\xBF\xC2\xA0", "\\351\\377\\240"},                   // é ÿ nbsp
      {"\xE2\x80\x89\xE2\x80\xAF", "  "},                                 // thin, narrow nbsp
      {"\xE2\x9C\x93\xE2\x9C\x94", "vv"},                                 // check marks
      {"\xC2\x80\xC2\x9F", "??"},                                         // C1 controls
      {"a\xFFz\xC3", "a?z?"},                                             // invalid UTF-8
      {"\xC5\x92\xE2\x84\xA2\xE2\x80\x99", "\\214\\231\\222"},           // Œ ™ ’
      {"~\x7F", "~\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(winAnsi(c.in)), c.want) << c.in;
}

// The code page's high half must be exactly Windows-1252: compare every code
// point of the Basic Multilingual Plane with the C library's converter.
TEST(PdfText, WinAnsiIsExactlyWindows1252) {
  iconv_t cd = iconv_open("WINDOWS-1252", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int mapped = 0;
  for (char32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    // Surrogates aren't characters and have no valid UTF-8 form, so they can't be fed to either
    // converter.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char in[4];
    // Below 0x800 UTF-8 takes two bytes, and the rest of the plane takes three. U+20AC, for
    // instance, becomes E2 82 AC.
    size_t n = cp < 0x800 ? 2 : 3;
    if (n == 2) {
      in[0] = static_cast<char>(0xC0 | (cp >> 6));
      in[1] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      in[0] = static_cast<char>(0xE0 | (cp >> 12));
      in[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      in[2] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    // The expectation starts as "?" and is replaced only where a mapping exists. 0xA0 to 0xFF keep
    // their own value, four characters have hand-picked substitutes, and the C1 controls 0x80 to
    // 0x9F match no branch and so stay "?".
    std::string want = "?";
    if (cp >= 0xA0 && cp <= 0xFF) {
      want = std::string(1, static_cast<char>(cp));
    } else if (cp == 0x2009 || cp == 0x202F) {
      want = " ";
    } else if (cp == 0x2713 || cp == 0x2714) {
      want = "v";
    } else if (cp > 0x9F) {
      char out[4];
      char* ip = in;
      char* op = out;
      size_t il = n, ol = sizeof out;
      // Called without input, iconv returns to its initial state, so a failed conversion of one
      // code point can't affect the next.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // iconv moves op past what it wrote, so the difference is the output length. Exactly one
      // byte is accepted.
      if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && op - out == 1) {
        auto b = static_cast<unsigned char>(out[0]);
        if (b >= 0x80 && b <= 0x9F) {
          want = std::string(1, out[0]);
          ++mapped;
        }
      }
    }
    ASSERT_EQ(winAnsi(std::string_view(in, n)), want) << std::hex << static_cast<uint32_t>(cp);
  }
  iconv_close(cd);
  // The 32 positions from 0x80 to 0x9F hold 27 characters, as Windows-1252 leaves five unassigned.
  // The count guards against a converter that fails on every input, which would otherwise make "?"
  // the expected answer everywhere.
  EXPECT_EQ(mapped, 27);
}

// Text strings are UTF-16BE in hex behind the byte order mark FEFF. Above U+FFFF a surrogate pair
// is needed: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give D83D and lower ten
// 0x200 give DE00. Invalid UTF-8 becomes U+FFFD here, not "?".
TEST(PdfText, PdfStrings) {
  EXPECT_EQ(pdfString("https://x.example/v/(a)"), "(https://x.example/v/\\(a\\))");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "<FEFF>"},
      {"A\xC3\xA9", "<FEFF004100E9>"},
      {"\xF0\x9F\x98\x80", "<FEFFD83DDE00>"},    // U+1F600
      {"\xF4\x8F\xBF\xBF", "<FEFFDBFFDFFF>"},    // U+10FFFF
      {"\xE2\x80\x93x", "<FEFF20130078>"},
      {"\xFF", "<FEFFFFFD>"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfTextString(c.in), c.want) << c.in;
}

// Widths are those of the text as drawn: a dropped control counts 0, and a character no font
// covers counts as the "?" that replaces it. At size 1000 the result equals the font's own units.
TEST(PdfText, WidthTellingRows) {
  struct Case {
    std::string text;
    int regular, bold;  // 1/1000 em
  } cases[] = {
      {" ", 278, 278},          {"0123456789", 5560, 5560},   {"@", 1015, 975},
      {"W", 944, 944},          {"i", 222, 278},              {"m", 833, 889},
      {"\xE2\x80\xA6", 1000, 1000}, {"\xE2\x80\x93", 556, 556}, {"\xC2\xA0", 278, 278},
      {"\xC2\xAD", 333, 333},   {"\x7F", 350, 350},           {"\x01", 0, 0},
      {"\xE2\x82\xAC", 556, 556}, {"\xC3\xA9", 556, 556},     {"\xE4\xB8\xAD", 556, 611},  // "?"
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Width(kRegular, c.text, 1000), c.regular) << c.text;
    EXPECT_DOUBLE_EQ(Width(kBold, c.text, 1000), c.bold) << c.text;
  }
  // Courier is 600 units per character, so three characters at size 10 make 18. Counting the bytes
  // of é would give 24.
  EXPECT_DOUBLE_EQ(Width(kMono, "ab\xC3\xA9", 10), 18);
  // The units sum to 3167, so the width is 72.841 points: plain advances with no kerning.
  EXPECT_DOUBLE_EQ(Width(kRegular, "Verimo", 23), 23 * (667 + 556 + 333 + 222 + 833 + 556) / 1000.0);
}

// The limit is inclusive: "aa bb" is 5 × 6 = 30 points and fits in 30. At 20 points three
// characters (18) fit and a fourth (24) doesn't, so longer words are cut. A newline always starts
// another line, even an empty one at the end, and runs of white space shrink to one space.
TEST(PdfText, Wrap) {
  using Lines = std::vector<std::string>;
  // Courier at size 10 is 6 points per character.
  struct Case {
    std::string text;
    double max;
    Lines want;
  } cases[] = {
      {"", 100, {""}},
      {"a\n\nb", 100, {"a", "", "b"}},
      {"  a \t  b  ", 100, {"a b"}},
      {"aa bb cc", 30, {"aa bb", "cc"}},
      {"abcdefgh", 20, {"abc", "def", "gh"}},
      {"abcdefg h", 20, {"abc", "def", "g h"}},        // the rest of a cut word continues the line
      {"xx abcdefgh", 20, {"xx", "abc", "def", "gh"}},
      {"abc", 1, {"a", "b", "c"}},                     // at least one code point per line
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 12, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
      {"a\n", 100, {"a", ""}},
      {"   ", 100, {""}},
      {"a\xC2\xA0" "b", 100, {"a b"}},                 // no-break space is white space too
      {"abc", -1, {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(kMono, c.text, 10, c.max), c.want) << c.text << " / " << c.max;

  // Proportional font: every emitted line fits, and only spaces are lost.
  std::string text = "Verify independently: compute the SHA-256 of the file and open the link.";
  // Breaking at a space removes it, so both sides are compared without spaces. The comma discards
  // the count that erase returns and yields the stripped copy.
  auto squeeze = [](std::string s) { return std::erase(s, ' '), s; };
  for (double max : {40.0, 90.0, 200.0}) {
    std::string joined;
    for (const auto& l : Wrap(kRegular, text, 9, max)) {
      EXPECT_LE(Width(kRegular, l, 9), max) << l;
      joined += l;
    }
    EXPECT_EQ(squeeze(joined), squeeze(text));
  }
}

// On a page 100 high, a rectangle at y 20 with height 40 has its lower edge at 100 - 20 - 40 = 40,
// while text with its baseline at 60 lands at 40. Right-aligned "ab" is 12 points wide in Courier
// 10, so it starts at 88. Circle arcs are Bézier curves with control points 0.5523 of the radius
// from the axis: 5.523 for radius 10.
TEST(PdfPage, DrawingOperators) {
  Doc doc;
  Page& p = doc.AddPage(200, 100);
  const Color red{1, 0, 0}, blue{0, 0, 1};
  struct Case {
    // The cases share one page and run in table order, so a second image added among them would be
    // /Im2.
    std::function<void()> draw;
    std::string want;
  } cases[] = {
      {[&] { p.Rect(10, 20, 30, 40, red); }, "1 0 0 rg\n10 40 30 40 re f\n"},
      {[&] { p.paint(red, blue, 0.5); }, "1 0 0 rg\n0 0 1 RG\n0.5 w\nb\n"},
      {[&] { p.paint(std::nullopt, blue, 2); }, "0 0 1 RG\n2 w\ns\n"},
      {[&] { p.paint(std::nullopt, std::nullopt, 2); }, "n\n"},
      {[&] { p.Text(kBold, "Hi (1)\t\xE2\x82\xAC", 48, 60, 12, red); },
       "1 0 0 rg\nBT /F2 12 Tf 48 40 Td (Hi \\(1\\) \\200) Tj ET\n"},
      {[&] { p.TextRight(kMono, "ab", 100, 10, 10, blue); }, "0 0 1 rg\nBT /F3 10 Tf 88 90 Td (ab) Tj ET\n"},
      {[&] { p.Line(0, 0, 10, 10, red, 0.6); }, "q\n1 0 0 RG\n0.6 w\n0 100 m\n10 90 l\nS Q\n"},
      {[&] {
         const Point pts[] = {{0, 0}, {10, 0}, {10, 10}};
         p.Polyline(pts, true, true, blue, 1);
       },
       "q\n1 J 1 j\n0 0 1 RG\n1 w\n0 100 m\n10 100 l\n10 90 l\nh\nS Q\n"},
      {[&] {
         // A single point has no segment to stroke, so nothing at all is written, not even the
         // state save and restore.
         const Point pts[] = {{5, 5}};
         p.Polyline(pts, false, false, blue, 1);
       },
       ""},
      {[&] { p.Circle(red, std::nullopt, 50, 50, 10, 1); },
       "60 50 m\n60 55.523 55.523 60 50 60 c\n44.477 60 40 55.523 40 50 c\n"
       "40 44.477 44.477 40 50 40 c\n55.523 40 60 44.477 60 50 c\n1 0 0 rg\nf\n"},
      {[&] { p.RoundRect(blue, std::nullopt, 10, 10, 100, 50, 10, 0); },
       "20 40 m\n100 40 l\n105.523 40 110 44.477 110 50 c\n110 80 l\n110 85.523 105.523 90 100 90 c\n"
       "20 90 l\n14.477 90 10 85.523 10 80 c\n10 50 l\n10 44.477 14.477 40 20 40 c\n0 0 1 rg\nf\n"},
      {[&] { p.Image(doc, "jpeg", 3, 4, 10, 10, 50, 40); }, "q 50 0 0 40 10 50 cm /Im1 Do Q\n"},
  };
  for (auto& c : cases) {
    // The buffer only grows, so the text after the old length is what this call added.
    size_t before = p.buf().size();
    c.draw();
    EXPECT_EQ(p.buf().substr(before), c.want);
  }
  // Images are numbered across the whole document.
  Page& p2 = doc.AddPage(100, 100);
  p2.Image(doc, "jpeg", 1, 1, 0, 0, 1, 1);
  EXPECT_NE(p2.buf().find("/Im2 Do"), std::string::npos);
}

std::string inflate(std::string_view z) {
  std::string out(1 << 20, '\0');
  // On entry n is the buffer's capacity, on return the number of bytes written. Content beyond 1
  // MiB doesn't fit and gives the failure text, which then shows up in the caller's comparison.
  uLongf n = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK)
    return "<inflate failed>";
  out.resize(n);
  return out;
}

// Checks the cross-reference table and trailer against the file itself and
// returns the number of entries.
int checkXref(const std::string& pdf) {
  // The last startxref is the one PDF readers follow, hence the search from the end.
  size_t sx = pdf.rfind("startxref\n");
  EXPECT_NE(sx, std::string::npos);
  size_t xref = std::stoul(pdf.substr(sx + 10));
  EXPECT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  size_t line = xref + 5;
  size_t eol = pdf.find('\n', line);
  std::string sub = pdf.substr(line, eol - line);
  EXPECT_EQ(sub.substr(0, 2), "0 ");
  // The count includes the free entry 0, so a file with eight objects reports 9.
  int n = std::stoi(sub.substr(2));
  size_t entry = eol + 1;
  // Each entry is exactly 20 bytes, including the space before its newline. The arithmetic below
  // relies on this to reach entry i at 20 × i.
  EXPECT_EQ(pdf.substr(entry, 20), "0000000000 65535 f \n");
  for (int i = 1; i < n; ++i) {
    std::string e = pdf.substr(entry + 20 * i, 20);
    EXPECT_EQ(e.substr(10), " 00000 n \n") << "entry " << i;
    size_t off = std::stoul(e.substr(0, 10));
    std::string head = std::to_string(i) + " 0 obj\n";
    // The recorded offset must land on the object's own header, which catches offsets that are
    // shifted or swapped.
    EXPECT_EQ(pdf.compare(off, head.size(), head), 0) << "object " << i;
  }
  EXPECT_EQ(pdf.compare(entry + 20 * n, 8, "trailer\n"), 0);
  EXPECT_TRUE(pdf.ends_with("\n%%EOF\n"));
  return n;
}

// Returns the body between an object's header and its endobj, or an empty string if the number
// isn't found. The newline before the number keeps a search for object 7 from matching "17 0 obj".
std::string object(const std::string& pdf, int num) {
  std::string head = "\n" + std::to_string(num) + " 0 obj\n";
  size_t at = pdf.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return pdf.substr(at, pdf.find("\nendobj\n", at) - at);
}

// Sets the time zone for one scope and puts the old one back at the end. The environment belongs
// to the whole process, so tests using this can't run on parallel threads. tzset makes the C
// library reread the variable.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because the pointer from getenv may not survive the setenv that follows.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  // Keeps an unset TZ apart from an empty one, since the two can mean different zones.
  bool had_ = false;
};

// The objects are catalog 1, page tree 2, fonts 3 to 5, content 6, page 7 and info 8. /Size is 9
// because it counts entry 0 as well.
TEST(PdfDoc, OnePageHasEightObjects) {
  ScopedTZ tz("UTC0");
  Doc doc;
  doc.Title = "Zertifikat \xE2\x80\x93 \xC3\xA9";
  doc.Author = "Verimo";
  doc.Subject = "abc";
  doc.CreatedMs = 1'767'323'045'000;  // 2026-01-02 03:04:05 UTC
  Page& p = doc.AddPage(595.28, 841.89);
  p.Text(kRegular, "Hello", 48, 60, 12, {});
  std::string pdf = doc.Bytes();

  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_EQ(checkXref(pdf), 9);
  EXPECT_NE(pdf.find("trailer\n<< /Size 9 /Root 1 0 R /Info 8 0 R >>\nstartxref\n"), std::string::npos);
  EXPECT_EQ(object(pdf, 1), "<< /Type /Catalog /Pages 2 0 R >>");
  EXPECT_EQ(object(pdf, 2), "<< /Type /Pages /Kids [7 0 R] /Count 1 >>");
  EXPECT_EQ(object(pdf, 4), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  EXPECT_EQ(object(pdf, 7),
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 3 0 R "
            "/F2 4 0 R /F3 5 0 R >> /ProcSet [/PDF /Text /ImageB /ImageC] >> /Contents 6 0 R >>");
  EXPECT_EQ(object(pdf, 8),
            "<< /Title <FEFF005A006500720074006900660069006B0061007400202013002000E9> /Author "
            "<FEFF0056006500720069006D006F> /Subject <FEFF006100620063> /Producer (Verimo) "
            "/Creator (Verimo for Linux) /CreationDate (D:20260102030405+00'00') >>");
  // The content stream inflates back to the page's operators.
  std::string content = object(pdf, 6);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(content, m, std::regex("^<< /Filter /FlateDecode /Length (\\d+) >>\nstream\n")));
  // The length comes from the dictionary, as compressed bytes can contain anything and can't be
  // searched for an end. The size check then shows that /Length leaves out the newline before
  // endstream.
  size_t len = std::stoul(m[1]);
  EXPECT_EQ(content.size(), m[0].length() + len + std::string("\nendstream").size());
  EXPECT_EQ(inflate(content.substr(m[0].length(), len)), p.buf());
  EXPECT_EQ(pdf.find("/XObject"), std::string::npos);
  EXPECT_EQ(pdf.find("/Annots"), std::string::npos);
}

// POSIX zone strings count hours west of UTC, so the signs are the reverse of those in the PDF
// date. XST-5:30 is ahead of UTC and moves 03:04 to 08:34, while YST+3:45 moves it back to 23:19
// the day before.
TEST(PdfDoc, CreationDateZone) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "(D:20260102030405+00'00')"},
      {"XST-5:30", "(D:20260102083405+05'30')"},
      {"YST+3:45", "(D:20260101231905-03'45')"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    Doc doc;
    doc.CreatedMs = 1'767'323'045'000;
    doc.AddPage(10, 10);
    EXPECT_NE(doc.Bytes().find(c.want), std::string::npos) << c.tz;
  }
}

TEST(PdfDoc, ImagesLinksAndPagesAreNumberedInOrder) {
  Doc doc;
  std::string jpeg = testing::MakeJPEG(30, 20);
  Page& p1 = doc.AddPage(200, 100);
  p1.Image(doc, jpeg, 30, 20, 10, 10, 30, 20);
  // A link takes two corners, unlike an image, which takes a corner and a size. The y values 10
  // and 30 flip to 90 and 70 on this page, and the lower one is written first.
  p1.Link(10, 10, 40, 30, "https://a.example/(x)");
  p1.Link(0, 0, 5, 5, "https://b.example/");
  Page& p2 = doc.AddPage(100, 200);
  // Drawing the same bytes again stores them again, as object 11 under the name /Im2.
  p2.Image(doc, jpeg, 30, 20, 0, 0, 30, 20);
  std::string pdf = doc.Bytes();

  // Fonts 3-5; page 1: image 6, links 7 and 8, content 9, page 10; page 2:
  // image 11, content 12, page 13; info 14.
  EXPECT_EQ(checkXref(pdf), 15);
  EXPECT_EQ(object(pdf, 7),
            "<< /Type /Annot /Subtype /Link /Rect [10 70 40 90] /Border [0 0 0] /A << /S /URI /URI "
            "(https://a.example/\\(x\\)) >> >>");
  EXPECT_NE(object(pdf, 6).find("<< /Type /XObject /Subtype /Image /Width 30 /Height 20 /ColorSpace /DeviceRGB "
                                "/BitsPerComponent 8 /Filter /DCTDecode /Length " +
                                std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg + "\nendstream"),
            std::string::npos);
  EXPECT_NE(object(pdf, 10).find(" /XObject << /Im1 6 0 R >> >> /Contents 9 0 R /Annots [7 0 R 8 0 R] >>"),
            std::string::npos);
  EXPECT_NE(object(pdf, 13).find(" /XObject << /Im2 11 0 R >> >> /Contents 12 0 R >>"), std::string::npos);
  EXPECT_EQ(object(pdf, 2), "<< /Type /Pages /Kids [10 0 R 13 0 R] /Count 2 >>");
  EXPECT_NE(pdf.find("/Root 1 0 R /Info 14 0 R"), std::string::npos);

  testing::TempDir dir;
  std::string path = dir.Write("doc.pdf", pdf);
  auto check = testing::RunTool({"qpdf", "--check", path});
  EXPECT_EQ(check.exit_code, 0) << check.out;
}

TEST(PdfImage, JPEGSize) {
  auto ok = JPEGSize(testing::MakeJPEG(300, 600));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->w, 300);
  EXPECT_EQ(ok->h, 600);
  EXPECT_EQ(ok->components, 3);
  auto grey = JPEGSize(testing::MakeJPEG(7, 5, true));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->w, 7);
  EXPECT_EQ(grey->components, 1);
  std::string jpeg = testing::MakeJPEG(8, 8);
  // The last case begins like a real JPEG but is cut after 20 bytes, so a correct start alone must
  // not be enough.
  for (std::string_view bad : {std::string_view(), std::string_view("not a jpeg at all"),
                               std::string_view(jpeg).substr(0, 20)}) {
    auto r = JPEGSize(bad);
    EXPECT_FALSE(r) << bad.size();
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("jpeg: "));
    }
  }
}

// A grey JPEG declared as RGB would not decode; it is declared grey.
TEST(PdfImage, GreyJpegIsDeclaredGrey) {
  Doc doc;
  Page& p = doc.AddPage(100, 100);
  // The caller passes only width and height, so the colour space has to be found in the JPEG data
  // itself.
  p.Image(doc, testing::MakeJPEG(20, 10, true), 20, 10, 0, 0, 20, 10);
  p.Image(doc, testing::MakeJPEG(20, 10), 20, 10, 0, 20, 20, 10);
  std::string pdf = doc.Bytes();
  EXPECT_NE(object(pdf, 6).find("/Width 20 /Height 10 /ColorSpace /DeviceGray /BitsPerComponent 8"), std::string::npos);
  EXPECT_NE(object(pdf, 7).find("/Width 20 /Height 10 /ColorSpace /DeviceRGB /BitsPerComponent 8"), std::string::npos);
  testing::TempDir dir;
  auto check = testing::RunTool({"qpdf", "--check", dir.Write("grey.pdf", pdf)});
  EXPECT_EQ(check.exit_code, 0) << check.out;
}

}  // namespace
}  // namespace verimo::pdf

namespace verimo::pdf {
namespace {

// Characters Windows-1252 lacks come from the embedded font, in their own
// runs of the same text object; the rest stays in the standard font.
TEST(PdfEmbedded, RunsWidthsAndFontObjects) {
  const TrueType* sans = EmbeddedFont(kRegular);
  ASSERT_NE(sans, nullptr) << "DejaVu Sans is missing (scripts/setup installs fonts-dejavu-core)";
  // Glyph 0 stands for a missing character, so the asserts confirm that the font really has both.
  const uint16_t check = sans->Glyph(0x2713), alpha = sans->Glyph(0x03B1);
  ASSERT_NE(check, 0);
  ASSERT_NE(alpha, 0);
  EXPECT_EQ(sans->Glyph(0x4E2D), 0);  // no CJK in DejaVu Sans: stays "?"

  EXPECT_DOUBLE_EQ(Width(kRegular, "\xE2\x9C\x93", 1000), sans->Advance(check));
  // Each character is measured in the font that will draw it: 556 units for "a" in Helvetica plus
  // the embedded font's advance for alpha.
  EXPECT_DOUBLE_EQ(Width(kRegular, "a\xCE\xB1", 1000), 556 + sans->Advance(alpha));

  Doc doc;
  Page& p = doc.AddPage(200, 100);
  p.Text(kRegular, "ok \xE2\x9C\x93 \xCE\xB1", 10, 20, 12, {});
  // The space between the two symbols goes back to the standard font, which makes four runs. The
  // position is set once, and each run then continues where the last one ended. Embedded text is
  // written as four-digit hex glyph numbers, not character codes.
  EXPECT_EQ(p.buf(), base::Sprintf("0 0 0 rg\nBT 10 80 Td /F1 12 Tf (ok ) Tj /F4 12 Tf <%04X> Tj /F1 12 Tf ( ) Tj "
                                   "/F4 12 Tf <%04X> Tj ET\n",
                                   check, alpha));
  std::string file = doc.Bytes();
  for (const char* part : {"/Subtype /Type0", "/Encoding /Identity-H", "/Subtype /CIDFontType2",
                           "/CIDToGIDMap /Identity", "/ToUnicode", "/FontFile2", "/F4 "})
    EXPECT_NE(file.find(part), std::string::npos) << part;
  EXPECT_EQ(file.find("/F5 "), std::string::npos);  // bold was not used
  // The widths array lists glyphs in ascending order, whatever order the text used them in.
  const uint16_t lo = std::min(check, alpha), hi = std::max(check, alpha);
  EXPECT_NE(file.find(base::Sprintf("/W [%u [%d] %u [%d] ]", lo, sans->Advance(lo), hi, sans->Advance(hi))),
            std::string::npos);

  // Text the standard font covers is written exactly as before.
  Doc plain;
  plain.AddPage(10, 10).Text(kRegular, "abc", 0, 0, 5, {});
  EXPECT_EQ(plain.Bytes().find("Type0"), std::string::npos);
}

}  // namespace
}  // namespace verimo::pdf
