#include "certificate/certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/clock.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "pdf/pdf.h"
#include "testutil/pdf_util.h"

namespace verimo::certificate {
namespace {

const std::string kHash = "3f7a9c0d2e4b6a8c1d3e5f7a9b0c2d4e6f8a0b1c3d5e7f9a2b4c6d8e0f1a3b5c";
const std::string kTx = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";

CertData anchored(std::string lang) {
  CertData d;
  d.Lang = std::move(lang);
  d.Name = "Mietvertrag 2026.pdf";
  d.CategoryLabel = "Document";
  d.Mime = "application/pdf";
  d.Size = 1536;
  d.Hash = kHash;
  d.ChunkRoot = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
  d.Label = "Signed copy";
  d.SealedAt = 1'767'323'045'000;
  d.Status = "anchored";
  d.Headline = "anchor";
  d.ProvenAt = 1'767'323'046'000;
  d.Evidence = {i18n::T(d.Lang, "ev.server", {"host", "seal.verimo.example"}),
                i18n::T(d.Lang, "ev.anchor", {"block", "1234567", "network", "Casper", "tx", kTx.substr(0, 16)})};
  d.SignerName = "Anna Muster";
  d.SignerDomain = "example.com";
  d.SignerVerified = true;
  d.SignerAt = 1'767'000'000'000;
  d.Issuer = "seal.verimo.example";
  d.DeviceID = "0123456789abcdef0123456789abcdef";
  d.Network = "casper";
  d.BlockHeight = 1234567;
  d.AnchoredAt = 1'767'323'999'000;
  d.TxHash = kTx;
  d.TxURL = "https://cspr.live/deploy/" + kTx;
  d.ContractHash = "hash-5b2e0cba1b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6";
  d.Root = "aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44";
  d.VerifyURL = "https://seal.verimo.example/v/" + kHash;
  d.Prev = "1111222233334444555566667777888899990000aaaabbbbccccddddeeeeffff";
  return d;
}

// A proof without a bundle: nothing known about the anchoring.
CertData unanchored(std::string lang, std::string status) {
  CertData d = anchored(std::move(lang));
  d.Status = std::move(status);
  d.Headline.clear();
  d.SignerAt = 0;
  d.BlockHeight = 0;
  d.AnchoredAt = 0;
  d.TxHash.clear();
  d.TxURL.clear();
  d.ContractHash.clear();
  d.Root.clear();
  d.SignerVerified = false;
  d.Prev.clear();
  return d;
}

std::string content(const CertData& d) {
  pdf::Doc doc = Layout(d, 1'767'400'000'000);
  return doc.Pages().at(0)->buf();
}

// The text operator that draws `text` in `font` at `size` at (x, y), y from
// the top of the page.
std::string textOp(int font, double size, double x, double y, std::string_view text) {
  return "BT /F" + std::to_string(font + 1) + " " + pdf::ff(size) + " Tf " + pdf::ff(x) + " " +
         pdf::ff(841.89 - y) + " Td (" + pdf::escape(pdf::winAnsi(text)) + ") Tj ET";
}

bool draws(const std::string& buf, std::string_view text) {
  return buf.find("(" + pdf::escape(pdf::winAnsi(text)) + ") Tj") != std::string::npos;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(CertificateParts, Group) {
  struct Case {
    int64_t n;
    const char* lang;
    const char* want;
  } cases[] = {
      {1234567, "fr", "1 234 567"},       {1234567, "it", "1.234.567"},   {1234567, "en", "1,234,567"},
      {1234567, "de", "1\xE2\x80\x99" "234\xE2\x80\x99" "567"},           {1234567, "es", "1.234.567"},
      {1234567, "pt", "1,234,567"},       {1234567, "DE-ch", "1\xE2\x80\x99" "234\xE2\x80\x99" "567"},
      {999, "en", "999"},                 {1000, "en", "1,000"},          {0, "en", "0"},
      {123456, "it", "123.456"},          {-1234, "en", "-1,234"},
  };
  for (const auto& c : cases) EXPECT_EQ(group(c.n, c.lang), c.want) << c.n << " " << c.lang;
}

TEST(CertificateParts, SafeLink) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://seal.verimo.example/v/abc", true},
      {"http://seal.verimo.example/v/abc", false},
      {"HTTPS://seal.verimo.example/", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"https://a.example/x y", false},
      {"https://a.example/x\\y", false},
      {"https://a.example/\"", false},
      {"https://a.example/<", false},
      {"https://a.example/>", false},
      {"https://a.example/\n", false},
      {"https://a.example/\r", false},
      {"https://a.example/\t", false},
      {"https://a.example/" + std::string(2047 - 18, 'a'), true},
      {"https://a.example/" + std::string(2048 - 18, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeLink(c.url), c.want) << c.url.substr(0, 40);
}

TEST(CertificateParts, Ellipsize) {
  // Courier: 6 points per code point at size 10.
  struct Case {
    std::string text;
    double max;
    std::string want;
  } cases[] = {
      {"abcdef", 36, "abcdef"},
      {"abcdef", 35, "\xE2\x80\xA6" "cdef"},
      {"abcdef", 24, "\xE2\x80\xA6" "def"},
      {"abcdef", 23, "\xE2\x80\xA6" "ef"},
      {"abcdef", 1, "\xE2\x80\xA6" "f"},  // at least one code point stays
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", 18, "\xE2\x80\xA6\xC3\xBC\xC3\x9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(ellipsize(pdf::kMono, c.text, 10, c.max), c.want) << c.text << " " << c.max;
}

// The headline names the strongest checked evidence; without one, the
// status decides. Only evidence that anchors or time-stamps gets the accent.
TEST(CertificateLayout, BadgeByHeadline) {
  // The badge circle starts at (88, 162) from the top: 88 679.89 in user space.
  const std::string accent = "1 0.278 0.243 rg", amber = "0.91 0.639 0.227 rg";
  struct Case {
    std::string status, headline;
    std::string fill;   // the circle's fill
    std::string width;  // check mark 5.2, clock hands 4
    std::string title;
  } cases[] = {
      {"anchored", "bitcoin", accent, "5.2 w", "Anchored in Bitcoin"},
      {"sealed", "rfc3161", accent, "5.2 w", "Time-stamped by an independent authority"},
      {"anchored", "anchor", accent, "5.2 w", "Anchored on Casper"},
      {"anchored", "", accent, "5.2 w", "Anchored on Casper"},
      {"test", "test", amber, "5.2 w", "Test network \xE2\x80\x93 never anchored"},
      {"test", "", amber, "5.2 w", "Test network \xE2\x80\x93 never anchored"},
      {"sealed", "server", amber, "4 w", "Sealed \xE2\x80\x93 confirmed by the seal server"},
      {"submitted", "", amber, "4 w", "Sealed \xE2\x80\x93 confirmed by the seal server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.headline);
    CertData d = c.status == "anchored" ? anchored("en") : unanchored("en", c.status);
    d.Headline = c.headline;
    d.BitcoinHeight = 876543;
    d.HeadlineDetail = "Example TSA";
    std::string buf = content(d);
    size_t at = buf.find("\n88 679.89 m\n");
    ASSERT_NE(at, std::string::npos);
    std::string after = buf.substr(at, 300);
    EXPECT_NE(after.find(c.fill + "\nf\nq\n1 J 1 j\n1 1 1 RG\n" + c.width + "\n"), std::string::npos) << after;
    EXPECT_NE(buf.find(textOp(pdf::kBold, 17, 100, 158, c.title)), std::string::npos);
    if (c.headline == "bitcoin")
      EXPECT_TRUE(draws(buf, "Block height 876,543 \xC2\xB7 " + i18n::DateTime("en", d.ProvenAt)));
    if (c.headline == "rfc3161") EXPECT_TRUE(draws(buf, "Example TSA \xC2\xB7 " + i18n::DateTime("en", d.ProvenAt)));
    // A test seal has no rows waiting for an anchoring that never comes.
    EXPECT_EQ(draws(buf, "Transaction hash"), c.status != "test");
    EXPECT_FALSE(draws(buf, "Anchored on Casper") && c.status != "anchored");
  }
}

TEST(CertificateLayout, EnglishRepeatsOnlyInOtherLanguages) {
  std::string en = content(anchored("en"));
  std::string de = content(anchored("de"));
  const char* rowKeys[] = {"cert.hash",     "cert.chunk", "cert.proven", "cert.signer",  "cert.device",
                           "cert.evidence", "cert.tx",    "cert.root",   "cert.versions"};
  // Row label repeats are the only text in regular 7.
  EXPECT_EQ(count(en, "/F1 7 Tf"), 0u);
  EXPECT_EQ(count(de, "/F1 7 Tf"), std::size(rowKeys));
  for (const char* key : rowKeys) {
    EXPECT_TRUE(draws(de, i18n::T("de", key))) << key;
    EXPECT_TRUE(draws(de, i18n::T("en", key))) << key;
  }
  EXPECT_NE(de.find(textOp(pdf::kRegular, 9, 118, 92, "Certificate of authenticity")), std::string::npos);
  EXPECT_NE(de.find(textOp(pdf::kRegular, 8, 100, 187, "Anchored on Casper")), std::string::npos);
  EXPECT_TRUE(draws(de, "Verify online"));
  EXPECT_TRUE(draws(de, "Verify independently: compute the SHA-256 of the file and open the link."));
  EXPECT_EQ(count(en, "(Verify online) Tj"), 1u);
  // The footer repeat is the only text in regular 7.5 besides the two bottom lines.
  EXPECT_EQ(count(en, "/F1 7.5 Tf"), 2u);
  EXPECT_GT(count(de, "/F1 7.5 Tf"), 2u);
}

TEST(CertificateLayout, WithoutBundleRowsArePending) {
  CertData d = unanchored("en", "sealed");
  std::string buf = content(d);
  // The sub-line shows the sealing time; four rows show the pending text in
  // the regular font.
  EXPECT_TRUE(draws(buf, "Sealed at " + i18n::DateTime("en", d.ProvenAt)));
  std::regex pending(R"(/F1 9\.5 Tf 180 [0-9.]+ Td \(pending\) Tj)");
  EXPECT_EQ(std::distance(std::sregex_iterator(buf.begin(), buf.end(), pending), std::sregex_iterator()), 2);
  EXPECT_FALSE(draws(buf, "Versions"));
  EXPECT_TRUE(draws(buf, "Casper Mainnet (casper)"));
  EXPECT_TRUE(draws(buf, "Anna Muster \xE2\x80\x93 example.com (self-declared)"));

  CertData a = anchored("fr");
  std::string fr = content(a);
  EXPECT_TRUE(draws(fr, i18n::T("fr", "cert.block") + " 1 234 567 \xC2\xB7 " + i18n::DateTime("fr", a.AnchoredAt)));
  CertData it = anchored("it");
  EXPECT_TRUE(draws(content(it), i18n::T("it", "cert.block") + " 1.234.567 \xC2\xB7 " + i18n::DateTime("it", it.AnchoredAt)));
  std::string en = content(anchored("en"));
  EXPECT_TRUE(draws(en, "Anna Muster \xE2\x80\x93 example.com"));
  EXPECT_TRUE(draws(en, "verified by the seal server on " + i18n::DateTime("en", a.SignerAt)));
}

TEST(CertificateLayout, SignerAndVersionTexts) {
  struct Case {
    std::string name, domain;
    bool verified;
    std::string want;
  } cases[] = {
      {"", "example.com", true, "\xE2\x80\x93"},
      {"Anna", "", true, "Anna (self-declared)"},
      {"Anna", "", false, "Anna (self-declared)"},
      {"Anna", "ex.org", false, "Anna \xE2\x80\x93 ex.org (self-declared)"},
  };
  for (const auto& c : cases) {
    CertData d = unanchored("en", "sealed");
    d.SignerName = c.name, d.SignerDomain = c.domain, d.SignerVerified = c.verified;
    EXPECT_TRUE(draws(content(d), c.want)) << c.want;
  }
  CertData d = unanchored("en", "sealed");
  d.Prev = "aaaabbbbccccdddd";
  d.Next = {"short", "0123456789abcdef0000", "fedcba9876543210"};
  std::string buf = content(d);
  EXPECT_TRUE(draws(buf, "New version of aaaabbbbccccdddd\xE2\x80\xA6"));
  EXPECT_TRUE(draws(buf, "A newer version exists: 0123456789abcdef\xE2\x80\xA6"));
  EXPECT_TRUE(draws(buf, "A newer version exists: fedcba9876543210\xE2\x80\xA6"));
  EXPECT_EQ(count(buf, "(A newer version exists: "), 2u);
  d.Prev = "aaaabbbbccccddd";  // 15 characters: no line
  d.Next = {"short"};
  EXPECT_FALSE(draws(content(d), "Versions"));
}

TEST(CertificateLayout, LongNameKeepsTwoLinesAndItsEnd) {
  CertData d = anchored("en");
  d.Name = "The quarterly report of the regional office about the renovation of the old town hall and "
           "everything that happened around it in the year, with all the appendices, photographs and "
           "letters of the neighbours that came in afterwards final-version-7.pdf";
  std::vector<std::string> lines = pdf::Wrap(pdf::kBold, d.Name, 15, 467.28);
  ASSERT_GE(lines.size(), 4u);
  std::string buf = content(d);
  EXPECT_NE(buf.find(textOp(pdf::kBold, 15, 64, 246, lines[0])), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(buf, m, std::regex(R"(BT /F2 15 Tf 64 577\.89 Td \((.*)\) Tj ET)")));
  std::string second = m[1];
  EXPECT_TRUE(second.starts_with("\\205")) << second;
  EXPECT_TRUE(second.ends_with("final-version-7.pdf")) << second;
  EXPECT_LE(pdf::Width(pdf::kBold, "\xE2\x80\xA6" + second.substr(4), 15), 467.28);
  EXPECT_EQ(buf.find("BT /F2 15 Tf 64 559.89 "), std::string::npos);  // no third line

  d.Name.clear();
  EXPECT_TRUE(draws(content(d), kHash.substr(0, 16) + "\xE2\x80\xA6"));
}

TEST(CertificateLayout, PortraitThumbnail) {
  CertData d = anchored("en");
  d.ThumbJPEG = testing::MakeJPEG(300, 600);
  d.Label.clear();
  // Name, meta: 30 + 18 + 13 + 8 = 69 < 28 + 112, so the panel is 140 high
  // and the 56 × 112 image sits at 206 + (140 - 112) / 2 = 220 from the top.
  std::string buf = content(d);
  EXPECT_NE(buf.find("q 56 0 0 112 477.28 509.89 cm /Im1 Do Q\nq\n0.894 0.902 0.922 RG\n0.8 w\n"
                     "477.28 509.89 56 112 re S Q\n"),
            std::string::npos);
  // The panel: a rounded rectangle from 206 to 346 (user space 635.89 down to 495.89).
  EXPECT_NE(buf.find("\n58 495.89 m\n"), std::string::npos);

  // The name wraps at 467.28 − 72.
  d.Name = "Quarterly report of the regional office about the renovation of the old hall.pdf";
  auto narrow = pdf::Wrap(pdf::kBold, d.Name, 15, 395.28);
  ASSERT_NE(narrow, pdf::Wrap(pdf::kBold, d.Name, 15, 467.28));
  buf = content(d);
  for (size_t i = 0; i < narrow.size(); ++i)
    EXPECT_NE(buf.find(textOp(pdf::kBold, 15, 64, 246 + 18.0 * i, narrow[i])), std::string::npos) << narrow[i];

  // A thumbnail that is no JPEG is left out.
  d.ThumbJPEG = "not a jpeg";
  EXPECT_EQ(content(d).find("/Im1 Do"), std::string::npos);
}

TEST(CertificateLayout, LinksAndQrSymbol) {
  CertData d = anchored("en");
  std::string pdfBytes = Certificate(d, base::FakeClock());
  // The transaction row, the QR square and the link text are clickable.
  EXPECT_EQ(count(pdfBytes, "/URI (" + d.VerifyURL + ")"), 2u);
  EXPECT_EQ(count(pdfBytes, "/URI (" + d.TxURL + ")"), 1u);
  EXPECT_NE(content(d).find("1 1 1 rg\n435.28 "), std::string::npos);

  // Too long for a symbol: no white square, but the heading and the link
  // text are still there.
  d.VerifyURL = "https://seal.verimo.example/v/" + std::string(200, 'a');
  std::string buf = content(d);
  EXPECT_EQ(buf.find("1 1 1 rg\n435.28 "), std::string::npos);
  EXPECT_TRUE(draws(buf, "Verify online"));
  for (const auto& l : pdf::Wrap(pdf::kRegular, d.VerifyURL, 9.5, 363.28)) EXPECT_TRUE(draws(buf, l));

  // Plain http: printed, never clickable.
  d = unanchored("en", "sealed");
  d.VerifyURL = "http://seal.example.org:8080/v/" + kHash;
  pdfBytes = Certificate(d, base::FakeClock());
  EXPECT_EQ(pdfBytes.find("/Annots"), std::string::npos);
  buf = content(d);
  for (const auto& l : pdf::Wrap(pdf::kRegular, d.VerifyURL, 9.5, 363.28)) EXPECT_TRUE(draws(buf, l));
  EXPECT_NE(buf.find("1 1 1 rg\n435.28 "), std::string::npos);
}

std::string squeeze(std::string s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ws = s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\f' || s[i] == '\r';
    if (s.compare(i, 2, "\xC2\xA0") == 0) ws = true, ++i;
    if (ws) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += s[i];
  }
  return out;
}

// Certificates in every language and state, read back by qpdf and pdftotext.
TEST(CertificateTools, ReadBackByIndependentTools) {
  testing::TempDir dir;
  std::string jpeg = testing::MakeJPEG(160, 120);
  base::FakeClock clock;
  for (std::string lang : {"en", "de", "it", "fr", "es"}) {
    struct Variant {
      std::string name;
      CertData d;
    } variants[] = {
        {"anchored-thumb", anchored(lang)},
        {"anchored", anchored(lang)},
        {"test", unanchored(lang, "test")},
        {"queued-thumb", unanchored(lang, "sealed")},
    };
    variants[0].d.ThumbJPEG = jpeg;
    variants[3].d.ThumbJPEG = jpeg;
    for (const auto& v : variants) {
      SCOPED_TRACE(lang + "/" + v.name);
      std::string path = dir.Write(lang + "-" + v.name + ".pdf", Certificate(v.d, clock));
      auto check = testing::RunTool({"qpdf", "--check", path});
      EXPECT_EQ(check.exit_code, 0) << check.out;
      EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

      auto text = testing::RunTool({"pdftotext", "-enc", "UTF-8", path, "-"});
      ASSERT_EQ(text.exit_code, 0);
      std::string got = squeeze(text.out);
      const bool test = v.d.Status == "test";
      std::string statusKey = v.d.Status == "anchored" ? "cert.h.anchor" : test ? "cert.h.test" : "cert.h.server";
      auto title = [&](const std::string& l) { return i18n::T(l, statusKey, {"network", "Casper"}); };
      std::vector<std::string> want = {
          i18n::T(lang, "cert.title"), title(lang), i18n::T(lang, "cert.verify"),
          i18n::T(lang, "cert.footer"), v.d.Hash, v.d.DeviceID, v.d.VerifyURL.substr(0, 40),
      };
      for (const char* key : {"cert.hash", "cert.chunk", "cert.proven", "cert.signer", "cert.device", "cert.evidence"})
        want.push_back(i18n::T(lang, key));
      if (v.d.Status != "anchored") want.push_back(i18n::T(lang, "cert.network"));
      if (!test)
        for (const char* key : {"cert.tx", "cert.root"}) want.push_back(i18n::T(lang, key));
      for (const auto& e : v.d.Evidence) want.push_back(e);
      if (lang == "de") {
        for (const char* key : {"cert.title", "cert.verify", "cert.footer", "cert.device"}) want.push_back(i18n::T("en", key));
        want.push_back(title("en"));
      }
      if (v.d.BlockHeight > 0) want.push_back(group(v.d.BlockHeight, lang));
      else if (!test) want.push_back(i18n::T(lang, "cert.pending"));
      for (const auto& w : want) EXPECT_NE(got.find(squeeze(w)), std::string::npos) << "missing: " << w;
    }
  }
}

// The rendered pages carry a QR symbol that reads back as the link.
TEST(CertificateTools, RenderedQrDecodesToTheLink) {
  testing::TempDir dir;
  struct Case {
    std::string lang;
    bool thumb;
    size_t pages;
  } cases[] = {{"en", false, 1}, {"de", true, 1}, {"fr", true, 2}};
  for (const auto& c : cases) {
    CertData d = anchored(c.lang);
    if (c.thumb) d.ThumbJPEG = testing::MakeJPEG(120, 160);
    if (c.pages == 1) d.Prev.clear();  // no versions row
    for (int i = 0; c.pages == 2 && i < 12; ++i) d.Next.push_back(base::Sprintf("%016d", i) + std::string(48, 'f'));
    ASSERT_EQ(Layout(d, 0).Pages().size(), c.pages) << c.lang;
    std::string path = dir.Write(c.lang + ".pdf", Certificate(d, base::FakeClock()));
    std::string prefix = dir.path() + "/" + c.lang;
    auto render = testing::RunTool({"pdftoppm", "-r", "150", "-gray", path, prefix});
    ASSERT_EQ(render.exit_code, 0);
    // The symbol is on the last page.
    for (size_t i = 1; i <= c.pages; ++i) {
      auto r = testing::RunTool({"zbarimg", "--raw", "-q", prefix + "-" + std::to_string(i) + ".pgm"});
      if (i < c.pages) {
        EXPECT_EQ(r.out, "") << c.lang << " page " << i;
      } else {
        EXPECT_EQ(r.exit_code, 0) << c.lang;
        EXPECT_EQ(r.out, d.VerifyURL + "\n") << c.lang;
      }
    }
  }
}

// Nothing but the foot lines may come near the bottom of a page: what does
// not fit is drawn tighter or continues on another page.
TEST(CertificateLayout, FootOfPageStaysClear) {
  CertData photo = anchored("de");
  photo.ThumbJPEG = testing::MakeJPEG(300, 600);
  photo.Prev.clear();
  CertData full = photo;
  full.Prev = kHash;
  CertData versions = anchored("it");
  for (int i = 0; i < 120; ++i) versions.Next.push_back(base::Sprintf("%016d", i) + std::string(48, 'f'));
  struct Case {
    std::string name;
    CertData d;
    size_t pages;
    double pitch;  // distance between the rules of one-line rows; 0: not checked
  } cases[] = {
      {"english", anchored("en"), 1, 22},
      {"german", anchored("de"), 1, 32},
      {"german photo", photo, 1, 0},  // fits with narrower gaps between rows
      {"german photo with versions", full, 1, 0},
      {"many versions", versions, 3, 32},
  };
  const std::regex text(R"(BT /F\d [\d.]+ Tf (-?[\d.]+) (-?[\d.]+) Td \((.*)\) Tj ET)");
  const std::regex rect(R"((?:^|\n)(-?[\d.]+) (-?[\d.]+) (-?[\d.]+) (-?[\d.]+) re)");
  const std::regex rule(R"(\n48 (-?[\d.]+) m\n547.28 \1 l\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pdf::Doc doc = Layout(c.d, 0);
    ASSERT_EQ(doc.Pages().size(), c.pages);
    std::string all;
    for (const auto& page : doc.Pages()) {
      const std::string& buf = page->buf();
      all += buf;
      int foot = 0;
      for (std::sregex_iterator it(buf.begin(), buf.end(), text), e; it != e; ++it) {
        double top = 841.89 - std::stod((*it)[2]);
        if (std::abs(top - 815.89) < 0.001) ++foot;
        else EXPECT_LE(top, 797.89) << (*it)[3];
      }
      EXPECT_EQ(foot, 2);
      for (std::sregex_iterator it(buf.begin(), buf.end(), rect), e; it != e; ++it)
        EXPECT_LE(841.89 - std::stod((*it)[2]), 797.9) << (*it)[0];
    }
    if (c.pitch > 0) {
      // The rules of the first page's rows, from the hash row on.
      const std::string& buf = doc.Pages()[0]->buf();
      std::vector<double> ys;
      for (std::sregex_iterator it(buf.begin(), buf.end(), rule), e; it != e; ++it) ys.push_back(std::stod((*it)[1]));
      ASSERT_GE(ys.size(), 4u);
      EXPECT_NEAR(ys[0] - ys[1], c.pitch, 0.001);
      EXPECT_NEAR(ys[1] - ys[2], c.pitch, 0.001);
    }
    for (const auto& h : c.d.Next)
      EXPECT_EQ(count(all, "(Esiste una versione pi\\371 recente: " + h.substr(0, 16) + "\\205) Tj"), 1u) << h;
  }
}


// A label far longer than any the program makes itself (a proof from
// elsewhere) is cut with an ellipsis above the foot of the page; the facts
// go on to the next page.
TEST(CertificateLayout, EndlessLabelStopsAboveTheFoot) {
  CertData d = unanchored("de", "sealed");
  d.ThumbJPEG = testing::MakeJPEG(300, 600);
  d.Label.clear();
  for (int i = 0; i < 400; ++i) d.Label += "Wort" + std::to_string(i) + " ";
  pdf::Doc doc = Layout(d, 0);
  const std::regex text(R"(BT /F\d [\d.]+ Tf (-?[\d.]+) (-?[\d.]+) Td \((.*)\) Tj ET)");
  const std::string& first = doc.Pages().at(0)->buf();
  std::string last;
  for (std::sregex_iterator it(first.begin(), first.end(), text), e; it != e; ++it) {
    double top = 841.89 - std::stod((*it)[2]);
    if (std::abs(top - 815.89) < 0.001) continue;  // the foot lines
    EXPECT_LE(top, 797.89) << (*it)[3];
    if ((*it)[3].str().find("Wort") != std::string::npos) last = (*it)[3];
  }
  EXPECT_TRUE(last.ends_with("\\205")) << last;  // "…" in the page's encoding
  EXPECT_GE(doc.Pages().size(), 2u);
}

struct Word {
  double yMin, yMax;
  std::string text;
};

// The words of each page with their lower edge, as pdftotext -bbox reads
// them (y from the top of the page).
std::vector<std::vector<Word>> BoxedWords(const std::string& path) {
  auto r = testing::RunTool({"pdftotext", "-bbox", "-enc", "UTF-8", path, "-"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::vector<Word>> pages;
  const std::regex word(R"re(<word xMin="[\d.]+" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">([^<]*)</word>)re");
  size_t at = 0;
  while ((at = r.out.find("<page ", at)) != std::string::npos) {
    size_t end = r.out.find("</page>", at);
    std::string body = r.out.substr(at, end - at);
    std::vector<Word> words;
    for (std::sregex_iterator it(body.begin(), body.end(), word), e; it != e; ++it)
      words.push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]});
    pages.push_back(std::move(words));
    at = end;
  }
  return pages;
}

// Five languages, three kinds of image, three label lengths, with and
// without version lines and signer: one page wherever the content fits,
// and no word below the bottom rule except the two foot lines, on any page.
TEST(CertificateTools, GridFitsOnePageAndKeepsTheFootClear) {
  testing::TempDir dir;
  const std::string landscape = testing::MakeJPEG(400, 300), portrait = testing::MakeJPEG(300, 400);
  base::FakeClock clock;
  std::string label60, label120;
  while (label60.size() < 60) label60 += label60.empty() ? "Vertrag" : " Vertrag";
  label60.resize(60);
  while (label120.size() < 120) label120 += label120.empty() ? "Unterschrift" : " Unterschrift";
  label120.resize(120);
  int n = 0;
  for (std::string lang : {"en", "de", "it", "fr", "es"})
    for (int image = 0; image < 3; ++image)
      for (const std::string& label : {std::string(), label60, label120})
        for (bool extras : {false, true}) {
          CertData d = unanchored(lang, "sealed");
          d.Name = "Urlaubsfoto am Strand 2026.jpg";
          d.CategoryLabel = i18n::T(lang, "cat.image");
          d.Mime = "image/jpeg";
          d.Size = 3'456'789;
          d.Label = label;
          if (image == 0) d.ThumbJPEG = landscape;
          if (image == 1) d.ThumbJPEG = portrait;
          if (extras) {
            d.Prev = kHash;
            d.Next = {kTx};
            d.SignerName = "Anna Muster";
            d.SignerDomain = "example.com";
          } else {
            d.SignerName.clear();
            d.SignerDomain.clear();
          }
          std::string what = lang + " image " + std::to_string(image) + " label " +
                             std::to_string(label.size()) + (extras ? " extras" : "");
          SCOPED_TRACE(what);
          std::string path = dir.Write("c" + std::to_string(n++) + ".pdf", Certificate(d, clock));
          auto pages = BoxedWords(path);
          // The one combination that cannot fit: with English repeats every
          // row is at least 22 high, so a portrait image's panel (140),
          // eleven rows at the tightest gaps (29 each, the versions row 31)
          // and the QR symbol (112) need 206 + 140 + 18 + 321 + 16 + 112 =
          // 813 points, beyond the content's end at 797.89.
          const bool fits = !(image == 1 && extras && lang != "en");
          EXPECT_EQ(pages.size(), fits ? 1u : 2u);
          for (const auto& words : pages) {
            EXPECT_FALSE(words.empty());
            // Above the bottom rule, or one of the two foot lines below it
            // (baseline 815.89, 7.5 points); nothing further down.
            for (const auto& w : words)
              EXPECT_TRUE(w.yMax <= 801.89 || (w.yMin >= 805 && w.yMax <= 821)) << w.text << " " << w.yMin << ".." << w.yMax;
          }
        }
  EXPECT_EQ(n, 90);
}

// The issuer is the seal server, by its public address (the operator's name
// first when the server declares one); the program's maker is named
// nowhere. A seal on the test network is named as such, with one sentence
// saying what that means, and never "anchored".
TEST(CertificateLayout, IssuerAndTheTestNetwork) {
  CertData d = unanchored("en", "test");
  d.Issuer.clear();
  d.VerifyURL = "https://user:secret@seals.example.org:8443/v/" + kHash;
  d.Network = "casper-test";
  d.Evidence = {i18n::T("en", "ev.test", {"network", "casper-test"})};
  std::string buf = content(d);
  EXPECT_TRUE(draws(buf, "seals.example.org:8443"));
  EXPECT_TRUE(draws(buf, "Seal server"));
  EXPECT_EQ(buf.find("seal.verimo.example"), std::string::npos);
  EXPECT_FALSE(draws(buf, "user:secret@seals.example.org:8443"));
  EXPECT_NE(buf.find(textOp(pdf::kBold, 17, 100, 158, i18n::T("en", "cert.h.test"))), std::string::npos);
  EXPECT_EQ(buf.find("Anchored"), std::string::npos);
  // The sentence is wrapped into the network row; its words are all there.
  std::string all;
  for (const auto& l : pdf::Wrap(pdf::kRegular, i18n::T("en", "status.testNet.why"), 9.5, 367.28)) {
    EXPECT_TRUE(draws(buf, l)) << l;
    all += l;
  }
  EXPECT_FALSE(all.empty());

  d.Issuer = "seals.example.org";
  d.IssuerName = "Example Notary Ltd";
  buf = content(d);
  EXPECT_TRUE(draws(buf, "Example Notary Ltd"));
  EXPECT_TRUE(draws(buf, "Seal server seals.example.org"));
  for (const std::string lang : {"en", "de", "it", "fr", "es"}) {
    std::string pdfBytes = Certificate(anchored(lang), base::FakeClock());
    EXPECT_EQ(pdfBytes.find("Corvana"), std::string::npos) << lang;
    EXPECT_EQ(content(anchored(lang)).find("Corvana"), std::string::npos) << lang;
  }

  testing::TempDir dir;
  d.VerifyURL = "https://seals.example.org/v/" + kHash;
  std::string path = dir.Write("test.pdf", Certificate(d, base::FakeClock()));
  const std::string shots = std::string(VERIMO_BIN_DIR) + "/screenshots";
  std::filesystem::create_directories(shots);
  auto render = testing::RunTool({"pdftoppm", "-r", "110", "-png", "-singlefile", path, shots + "/certificate-test-network-en"});
  EXPECT_EQ(render.exit_code, 0);
}

// A link to this computer is useless to anyone the certificate is given
// to: no QR symbol, no link; the block says how to check the proof instead.
TEST(CertificateLayout, NoLinkToThisComputer) {
  struct Case {
    std::string url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8080/v/" + kHash, true},
      {"https://127.8.9.1/v/" + kHash, true},
      {"http://localhost:9000/v/" + kHash, true},
      {"https://app.localhost/v/" + kHash, true},
      {"http://[::1]:8080/v/" + kHash, true},
      {"http://0.0.0.0/v/" + kHash, true},
      {"", true},
      {"https://seal.example.org/v/" + kHash, false},
      {"http://192.168.1.10:8080/v/" + kHash, false},
      {"https://127.example.org/v/" + kHash, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LocalLink(c.url), c.local);
    CertData d = anchored("de");
    d.VerifyURL = c.url;
    std::string buf = content(d);
    const bool qr = buf.find("1 1 1 rg\n435.28 ") != std::string::npos;
    EXPECT_EQ(qr, !c.local);
    EXPECT_EQ(draws(buf, i18n::T("de", "cert.verify")), !c.local);
    EXPECT_EQ(draws(buf, i18n::T("de", "cert.check")), c.local);
    EXPECT_EQ(draws(buf, i18n::T("en", "cert.check")), c.local);
    if (!c.url.empty()) EXPECT_EQ(buf.find(pdf::escape(pdf::winAnsi(c.url.substr(0, 20)))) == std::string::npos, c.local);
  }
  CertData d = anchored("en");
  d.VerifyURL = "http://127.0.0.1:8080/v/" + kHash;
  std::string pdfBytes = Certificate(d, base::FakeClock());
  EXPECT_EQ(pdfBytes.find("127.0.0.1"), std::string::npos);
  std::string buf = content(d);
  for (const auto& l : pdf::Wrap(pdf::kRegular, i18n::T("en", "cert.checkLocal"), 9, 499.28)) EXPECT_TRUE(draws(buf, l)) << l;
}

// The signer row gives the date the server verified or was told the
// identity, and says so when that was after the seal.
TEST(CertificateLayout, SignerDateAndLateDeclaration) {
  struct Case {
    bool verified, late;
    std::string domain;
    std::vector<std::string> lines;
  } cases[] = {
      {true, false, "example.com", {"Anna Muster \xE2\x80\x93 example.com", "verified by the seal server on @"}},
      {false, false, "", {"Anna Muster", "declared to the seal server on @, not verified"}},
      {false, true, "example.com", {"Anna Muster \xE2\x80\x93 example.com", "declared to the seal server on @, not verified", "declared after sealing"}},
      {true, true, "example.com", {"Anna Muster \xE2\x80\x93 example.com", "verified by the seal server on @", "declared after sealing"}},
  };
  for (const auto& c : cases) {
    CertData d = anchored("en");
    d.SignerVerified = c.verified;
    d.SignerDomain = c.domain;
    d.SignerLate = c.late;
    std::string buf = content(d);
    const std::string date = i18n::DateTime("en", d.SignerAt);
    for (std::string l : c.lines) {
      if (size_t at = l.find('@'); at != std::string::npos) l.replace(at, 1, date);
      EXPECT_TRUE(draws(buf, l)) << l;
    }
    EXPECT_EQ(buf.find("declared after sealing") != std::string::npos, c.late);
    EXPECT_EQ(buf.find("(self-declared)"), std::string::npos);
  }
}

// A package lists its first files with their sizes and counts the rest.
TEST(CertificateLayout, PackageListsItsFiles) {
  CertData d = anchored("en");
  d.Prev.clear();
  d.ChunkRoot = d.Hash;
  d.Files = 30;
  for (int i = 0; i < 30 && d.Members.size() < kMaxListedMembers; ++i)
    d.Members.push_back({"photos/2026/holiday-" + std::to_string(i) + ".jpg", 2000 + i});
  // In German, with its taller rows, the list still leaves the page to the
  // verification block.
  CertData de = anchored("de");
  de.Files = d.Files;
  de.Members = d.Members;
  de.Prev.clear();         // a package has no versions
  de.ChunkRoot = de.Hash;  // and its chunk root is its manifest's hash
  EXPECT_EQ(Layout(de, 0).Pages().size(), 1u);
  testing::TempDir dir;
  const std::string shots = std::string(VERIMO_BIN_DIR) + "/screenshots";
  std::filesystem::create_directories(shots);
  std::string path = dir.Write("package.pdf", Certificate(de, base::FakeClock()));
  EXPECT_EQ(testing::RunTool({"pdftoppm", "-r", "110", "-png", path, shots + "/certificate-package-de"}).exit_code, 0);
  std::string buf = content(d);
  EXPECT_TRUE(draws(buf, i18n::T("en", "cert.members")));
  EXPECT_TRUE(draws(buf, "photos/2026/holiday-0.jpg \xC2\xB7 2.0 kB"));
  EXPECT_TRUE(draws(buf, "photos/2026/holiday-" + std::to_string(kMaxListedMembers - 1) + ".jpg \xC2\xB7 2.0 kB"));
  EXPECT_TRUE(draws(buf, "\xE2\x80\xA6 and " + std::to_string(30 - kMaxListedMembers) + " more"));

  d.Files = 2;
  d.Members = {{"a.txt", 1}, {std::string(300, 'x') + "-end.txt", 5}};
  buf = content(d);
  EXPECT_TRUE(draws(buf, "a.txt \xC2\xB7 1 B"));
  EXPECT_EQ(buf.find(" more) Tj"), std::string::npos);
  // A long path keeps its end, with its size beside it.
  const std::regex longPath(R"(\(\\205x+-end\.txt \\267 5 B\) Tj)");
  EXPECT_TRUE(std::regex_search(buf, longPath));
}

// Names and labels in Greek, Cyrillic, with accents and symbols: read back
// exactly by a text extractor, drawn from an embedded font subset (no "?"
// and no replacement boxes), in every language of the certificate. The
// rendered pages are kept under build/screenshots/ for a look.
TEST(CertificateTools, LabelsInEveryScriptReadBackFromAnEmbeddedSubset) {
  testing::TempDir dir;
  const std::string shots = std::string(VERIMO_BIN_DIR) + "/screenshots";
  std::filesystem::create_directories(shots);
  struct Case {
    std::string lang, name, label;
  } cases[] = {
      {"en", "Report \xE2\x86\x92 final.pdf", "Gr\xC3\xB6\xC3\x9F" "e \xE2\x9C\x93 \xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
      {"de", "\xD0\x94\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80 \xE2\x84\x96 7.pdf",
       "Vertrag \xE2\x9C\x93 gepr\xC3\xBC" "ft \xE2\x86\x92 \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"fr", "\xCE\xA3\xCF\x8D\xCE\xBC\xCE\xB2\xCE\xB1\xCF\x83\xCE\xB7.pdf",
       "\xC3\x89t\xC3\xA9 \xE2\x80\x94 \xC2\xAB\xC3\xA7" "a va\xC2\xBB \xE2\x89\xA0 \xE2\x88\x9E \xE2\x98\x85"},
      {"it", "Perch\xC3\xA9 \xC3\xA8 cos\xC3\xAC \xE2\x9C\x94.txt",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x86\x90 \xE2\x86\x91 \xE2\x86\x93 \xCE\xA9 \xE2\x82\xAC"},
      {"es", "\xC2\xBF" "Se\xC3\xB1or? \xE2\x80\xA2 \xE2\x9C\x93.odt",
       "A\xC3\xB1o \xE2\x84\xA2 \xE2\x80\x93 \xD0\xAF \xCE\xBB \xE2\x9C\x93 \xE2\x86\x92 \xC3\x91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    CertData d = anchored(c.lang);
    d.Name = c.name;
    d.Label = c.label;
    d.SignerName = "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \xCE\x86\xCE\xBD\xCE\xBD\xCE\xB1";
    std::string pdf = Certificate(d, base::FakeClock());
    std::string path = dir.Write(c.lang + ".pdf", pdf);

    auto text = testing::RunTool({"pdftotext", "-enc", "UTF-8", path, "-"});
    ASSERT_EQ(text.exit_code, 0);
    EXPECT_NE(text.out.find("\xE2\x80\x9C" + c.label + "\xE2\x80\x9D"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(c.name), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(d.SignerName), std::string::npos) << text.out;
    // Nothing became a question mark or a replacement character (the
    // Spanish name has its own "?").
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '?'), c.lang == "es" ? 1 : 0) << text.out;
    EXPECT_EQ(text.out.find("\xEF\xBF\xBD"), std::string::npos);

    // One embedded TrueType subset per style used, with a Unicode map.
    auto fonts = testing::RunTool({"pdffonts", path});
    ASSERT_EQ(fonts.exit_code, 0);
    EXPECT_TRUE(std::regex_search(fonts.out, std::regex(R"([A-Z]{6}\+DejaVuSans +CID TrueType +Identity-H +yes yes yes)")))
        << fonts.out;
    EXPECT_TRUE(std::regex_search(fonts.out, std::regex(R"([A-Z]{6}\+DejaVuSans-Bold +CID TrueType +Identity-H +yes yes yes)")))
        << fonts.out;
    // A subset: the whole font alone is over 700 KB.
    EXPECT_LT(pdf.size(), 150'000u);

    auto check = testing::RunTool({"qpdf", "--check", path});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    std::string prefix = shots + "/certificate-scripts-" + c.lang;
    auto render = testing::RunTool({"pdftoppm", "-r", "110", "-png", "-singlefile", path, prefix});
    EXPECT_EQ(render.exit_code, 0);
  }
}

}  // namespace
}  // namespace verimo::certificate
