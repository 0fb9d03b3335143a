/*
 * Pins the exact bytes a seal is made of. Submit holds the fields; Message joins them with bars,
 * Leaf hashes a shorter joined text that includes the device ID, and WriteJson and SubmitFromJson
 * carry the same fields as JSON. The expected texts are written out literally, so a change in
 * field order or in the handling of empty fields fails here. The later tables cover the helpers
 * that clean MIME types, derive them from names, sort files into categories and quote strings.
 */
#include "core/seal_record.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace verimo::core {
namespace {

// Hashes through OpenSSL directly, so the leaf tests compare against a value worked out apart from
// Leaf.
std::string RefHex(std::string_view data) {
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(d, 32);
}

// Each digest comes from a different word, so two fields that change places change the expected
// text.
const std::string kH = RefHex("file");
const std::string kCR = RefHex("root");
const std::string kPrev = RefHex("prev");
const std::string kVfp = RefHex("vfp");
const std::string kDev = "0123456789abcdef0123456789abcdef";

// Vfp, Prev and Label stay empty; each test sets those it needs.
Submit Plain() {
  Submit s;
  s.Hash = kH;
  s.Kind = kKindFile;
  s.CapturedAt = 1700000000123;
  s.Size = 1234;
  s.Mime = "image/png";
  s.ChunkRoot = kCR;
  return s;
}

TEST(Submit, MessageBytes) {
  Submit s = Plain();
  // Empty fields keep their bars, so there are always nine. The double bar after the time is the
  // empty Vfp, and the two at the end stand before the empty Prev and Label.
  EXPECT_EQ(s.Message(), "vrm1|" + kH + "|2|1700000000123||1234|image/png|" + kCR + "||");

  Submit full = s;
  full.Vfp = kVfp;
  full.Prev = kPrev;
  full.Label = "abc";
  full.Kind = kKindPackage;
  full.Size = -5;  // written as it stands
  // The label enters as its SHA-256, here that of abc. An empty label, as above, leaves the field
  // empty instead of giving the hash of an empty text.
  EXPECT_EQ(full.Message(), "vrm1|" + kH + "|5|1700000000123|" + kVfp + "|-5|image/png|" + kCR + "|" + kPrev +
                                "|ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Fields go in verbatim: a bar inside a field is not escaped.
  Submit odd = s;
  odd.Mime = "a|b";
  EXPECT_EQ(odd.Message(), "vrm1|" + kH + "|2|1700000000123||1234|a|b|" + kCR + "||");
}

TEST(Submit, LeafBytes) {
  Submit s = Plain();
  // The leaf text ends in a bar even when Prev is empty, so the number of fields stays the same.
  EXPECT_EQ(s.Leaf(kDev), RefHex("vrm1|" + kH + "|" + kDev + "|2|1700000000123|1234|" + kCR + "|"));
  s.Prev = kPrev;
  EXPECT_EQ(s.Leaf(kDev), RefHex("vrm1|" + kH + "|" + kDev + "|2|1700000000123|1234|" + kCR + "|" + kPrev));

  // Label, visual fingerprint and MIME type change the message, not the leaf.
  Submit other = s;
  other.Label = "abd";
  other.Vfp = kVfp;
  other.Mime = "text/plain";
  EXPECT_EQ(other.Leaf(kDev), s.Leaf(kDev));
  EXPECT_NE(other.Message(), s.Message());
  // The same submission from two devices must give two different leaves.
  EXPECT_NE(s.Leaf(kDev), s.Leaf("ffffffffffffffffffffffffffffffff"));
}

TEST(Submit, Tf1Forms) {
  // MessageTf1 keeps its last bar when the fingerprint is empty; LeafTf1 has no field for it and
  // ends with the time.
  EXPECT_EQ(MessageTf1(kH, 2, -7, ""), "tf1|" + kH + "|2|-7|");
  EXPECT_EQ(MessageTf1(kH, 5, 99, kVfp), "tf1|" + kH + "|5|99|" + kVfp);
  EXPECT_EQ(LeafTf1(kH, kDev, 2, 99), RefHex("tf1|" + kH + "|" + kDev + "|2|99"));
}

TEST(Submit, JsonRoundTrip) {
  Submit s = Plain();
  base::JsonWriter w;
  s.WriteJson(w);
  // Empty Vfp, Prev and Label are left out, not written as empty strings.
  EXPECT_EQ(w.str(), R"({"hash":")" + kH + R"(","kind":2,"capturedAt":1700000000123,"size":1234,"mime":"image/png","chunkRoot":")" +
                         kCR + R"("})");
  s.Vfp = kVfp;
  s.Prev = kPrev;
  s.Label = "Ü <&>";
  // Makes Mime disappear from the second text as well.
  s.Mime.clear();
  base::JsonWriter w2;
  s.WriteJson(w2);
  EXPECT_EQ(w2.str(), R"({"hash":")" + kH + R"(","kind":2,"capturedAt":1700000000123,"vfp":")" + kVfp +
                          R"(","size":1234,"chunkRoot":")" + kCR + R"(","prev":")" + kPrev + R"(","label":"Ü <&>"})");
  auto back = SubmitFromJson(nlohmann::json::parse(w2.str()));
  ASSERT_TRUE(back) << back.error().message;
  // Message contains each field set above, so this one comparison covers them all, including the
  // Mime that was left out and must read back as empty.
  EXPECT_EQ(back->Message(), s.Message());

  // The last entry is a whole number but does not fit in 32 bits, so kind needs a range check
  // besides the type check.
  const char* bad[] = {R"({"kind":"2"})", R"({"hash":5})", R"({"size":1.5})", R"({"capturedAt":true})", "[]",
                       R"({"kind":99999999999})"};
  for (const char* b : bad) EXPECT_FALSE(SubmitFromJson(nlohmann::json::parse(b))) << b;
  // Null reads like an absent field and unknown members are skipped; decoding does not insist on a
  // hash.
  auto nulls = SubmitFromJson(nlohmann::json::parse(R"({"hash":null,"kind":5,"extra":[1]})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Kind, 5);
  EXPECT_EQ(nulls->Hash, "");
}

TEST(NormMime, Table) {
  // Parameters after the semicolon are cut and outer spaces trimmed; what is then empty, over 100
  // characters long or holds a character outside the accepted set becomes
  // application/octet-stream. Lower-casing has to come before the character check, or the Kelvin
  // sign would be refused instead of turning into k.
  const std::pair<std::string, std::string> cases[] = {
      {"Text/HTML; charset=UTF-8", "text/html"},
      {"  image/png  ", "image/png"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"image/svg+xml", "image/svg+xml"},
      {"plain", "plain"},  // no check for a slash
      {"", "application/octet-stream"},
      {";charset=x", "application/octet-stream"},
      {"text/ html", "application/octet-stream"},
      {"x_y/z", "application/octet-stream"},
      {"text/plaín", "application/octet-stream"},
      {"\xc2\xa0image/PNG\xe3\x80\x80", "image/png"},  // Unicode spaces trimmed
      {"text/mar\xe2\x84\xaa" "down", "text/markdown"},  // Kelvin sign lower-cases to k
      {"image/\xff", "application/octet-stream"},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), "application/octet-stream"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormMime(in), want) << in;
}

TEST(MimeOf, Table) {
  // What counts is the text after the last dot of the last path part, with either slash as
  // separator. The dot in /home/a.b/README belongs to a folder, while .verimo is all extension.
  const std::pair<std::string, std::string> cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"C:\\Users\\x\\Report.PDF", "application/pdf"},
      {"/home/a.b/README", "application/octet-stream"},
      {"dir.d\\file", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".verimo", "application/vnd.verimo+json"},
      {"clip.ts", "video/mp2t"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"beat.flp", "application/octet-stream"},
      {"run.PS1", "text/plain"},
      {"a.jfif", "image/jpeg"},
      {"a.aiff", "audio/aiff"},
      {"a.indd", "application/x-indesign"},
      {"a.unknownext", "application/octet-stream"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MimeOf(in), want) << in;
}

TEST(Category, Table) {
  struct Case {
    std::string mime, name, want;
  };
  // A telling MIME type wins over the name: clip.ts is video as video/mp2t, while main.ts with
  // application/octet-stream is judged by its extension and becomes code. The dot in dir.zip/file
  // belongs to the folder, so it does not count.
  const Case cases[] = {
      {"application/vnd.verimo.package+json", "x.zip", "package"},
      {"image/png", "x.zip", "image"},
      {"video/mp2t", "clip.ts", "video"},
      {"audio/mpeg", "a.mp3", "audio"},
      {"application/pdf", "a.txt", "pdf"},
      {"application/octet-stream", "lib.RS", "other"},
      {"text/plain", "report.TXT", "document"},
      {"application/octet-stream", "main.ts", "code"},
      {"application/octet-stream", "a.tgz", "archive"},
      {"text/csv", "a.csv", "spreadsheet"},
      {"application/x", "deck.PPTX", "presentation"},
      {"application/x", "noext", "other"},
      {"application/x", "dir.zip/file", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(Category(c.mime, c.name), c.want) << c.mime << " " << c.name;
}

TEST(JSString, Escapes) {
  // Quotes, backslashes and bytes below 0x20 are escaped; 0x7F and anything above pass through
  // unchanged. The last row gives its length of 3 because a plain C string would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\tb\x01", R"("a\tb\u0001")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\x1f\x7f", "\"\\b\\f\\n\\r\\u001f\x7f\""},
      {"ü<>&", "\"ü<>&\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // line separator stays
      {"\xff\xfe", "\"\xff\xfe\""},          // invalid UTF-8 copied as is
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  // The closing quote is part of the result, so an empty input yields two characters.
  for (const auto& [in, want] : cases) EXPECT_EQ(JSString(in), want) << in;
}

}  // namespace
}  // namespace verimo::core
