/*
 * Checks how a list of files turns into a manifest with one fixed JSON text and hash, and how such
 * a text is read back. BuildManifest drops system files, normalises paths and sorts them by bytes;
 * Canonical then writes the compact text and Hash is the SHA-256 of that text. Decoding does none
 * of this cleaning, so entries come back exactly as written. Expected digests are computed with
 * OpenSSL in the tests, and the tables at the end pin NFC and NormPath separately.
 */
#include "core/manifest.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace verimo::core {
namespace {

// Calls OpenSSL directly, so an expected hash does not depend on the manifest code being tested.
std::string RefHex(std::string_view data) {
  // A SHA-256 digest has 32 bytes, which become 64 hex digits.
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(d, 32);
}

// Two different, well-formed digests are enough here: BuildManifest is given hashes and sizes, so
// no files need to exist.
const std::string kA = RefHex("a");
const std::string kB = RefHex("b");

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Manifest, FolderWithSystemFile) {
  Manifest m = BuildManifest({{"Fotos/b.jpg", kB, 20}, {"Fotos/a.jpg", kA, 10}, {"Fotos/Thumbs.db", kA, 5}});
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.V, "vrm1-pkg");
  // Spelled out in full because the hash covers these bytes: a.jpg comes first although it was
  // given second, and there is no white space.
  const std::string want = R"({"v":"vrm1-pkg","files":[{"p":"Fotos/a.jpg","h":")" + kA +
                           R"(","s":10},{"p":"Fotos/b.jpg","h":")" + kB + R"(","s":20}]})";
  EXPECT_EQ(m.Canonical(), want);
  EXPECT_EQ(m.Hash(), RefHex(want));
  // 20 + 10; the 5 bytes of Thumbs.db went with its entry.
  EXPECT_EQ(m.TotalSize(), 30);
}

TEST(Manifest, SpellingsOfOneFolderGiveOneHash) {
  const std::string ref = BuildManifest({{"Café/a.txt", kA, 1}}).Hash();
  // Each list must shrink to the single entry of ref. For example, \Café\a.txt gets forward
  // slashes, then loses the leading one, and the last list loses its two system files.
  const std::vector<ManifestFile> same[] = {
      {{"\\Café\\a.txt", kA, 1}},
      {{"//Café/a.txt", kA, 1}},
      {{"Cafe\xcc\x81/a.txt", kA, 1}},  // e + combining acute
      {{"Café/a.txt", Upper(kA), 1}},
      {{"Café/a.txt", kA, 1}, {"Café/.DS_Store", kB, 9}, {"desktop.ini", kB, 1}},
  };
  for (const auto& entries : same) EXPECT_EQ(BuildManifest(entries).Hash(), ref) << entries[0].P;
  // Things that do change the text.
  EXPECT_NE(BuildManifest({{"café/a.txt", kA, 1}}).Hash(), ref);
  // Dot segments and doubled slashes inside a path are kept, so these two count as different
  // paths.
  EXPECT_NE(BuildManifest({{"Café/./a.txt", kA, 1}}).Hash(), ref);
  EXPECT_NE(BuildManifest({{"Café//a.txt", kA, 1}}).Hash(), ref);
}

TEST(Manifest, FilteringAndByteOrder) {
  Manifest m = BuildManifest({
      {"p/b.txt", kA, 1},
      {"p/Desktop.ini", kA, 1},  // only the exact spelling is a system file
      {"p/sub/.DS_Store", kA, 1},
      {"p\\x\\Thumbs.db", kA, 1},
      {"p/a.txt", kA, 1},
      {"p/Z.txt", kA, 1},
      {"p/ä.txt", kA, 1},
      {"p/a.txt", kB, 2},  // duplicates stay, in input order
      {"p/a", kA, 1},
  });
  std::vector<std::string> paths;
  for (const auto& f : m.Files) paths.push_back(f.P);
  // Plain byte order: D (0x44) and Z (0x5A) come before a (0x61), and ä starts with 0xC3 and goes
  // last. p/a precedes p/a.txt because a prefix sorts first.
  EXPECT_EQ(paths, (std::vector<std::string>{"p/Desktop.ini", "p/Z.txt", "p/a", "p/a.txt", "p/a.txt", "p/b.txt",
                                             "p/ä.txt"}));
  // Both entries are p/a.txt, and the one given first must stay first. kB starts with 3e and kA
  // with ca, so breaking the tie by hash would swap them.
  EXPECT_EQ(m.Files[3].H, kA);
  EXPECT_EQ(m.Files[4].H, kB);
}

TEST(Manifest, CanonicalQuotesPathsByteForByte) {
  Manifest m;
  m.V = "something else";  // the written version never changes
  // Set directly, without BuildManifest, so the lower-case hash in the expected text shows that
  // Canonical lowers it while writing. The size of -1 is written unchanged.
  m.Files = {{"a\"b\tc\x01<&>ü\\", Upper(kA), -1}};
  EXPECT_EQ(m.Canonical(), "{\"v\":\"vrm1-pkg\",\"files\":[{\"p\":\"a\\\"b\\tc\\u0001<&>ü\\\\\",\"h\":\"" + kA +
                               "\",\"s\":-1}]}");
  // An empty manifest still writes its files member, as an empty array.
  EXPECT_EQ(Manifest{}.Canonical(), R"({"v":"vrm1-pkg","files":[]})");
  // WriteJson follows the layout of the writer it is given, here nested and indented; the text
  // that gets hashed is the compact one.
  base::JsonWriter w({.indent = 2});
  w.BeginObject().Key("manifest");
  BuildManifest({{"x", kA, 3}}).WriteJson(w);
  w.EndObject();
  EXPECT_EQ(w.str(), "{\n  \"manifest\": {\n    \"v\": \"vrm1-pkg\",\n    \"files\": [\n      {\n        \"p\": "
                     "\"x\",\n        \"h\": \"" +
                         kA + "\",\n        \"s\": 3\n      }\n    ]\n  }\n}");
}

TEST(Manifest, DecodeTakesFilesAsTheyStand) {
  Manifest built = BuildManifest({{"Fotos/b.jpg", kB, 20}, {"Fotos/a.jpg", kA, 10}});
  auto back = ParseManifest(built.Canonical());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Hash(), built.Hash());

  // No filtering, normalisation or sorting on the way in.
  auto raw = ParseManifest(R"({"v":"vrm1-pkg","files":[{"p":"z","h":"AB","s":1},{"p":"\\Thumbs.db","h":"x","s":2}],"x":0})");
  ASSERT_TRUE(raw) << raw.error().message;
  ASSERT_EQ(raw->Files.size(), 2u);
  // AB is neither lower-cased nor refused for its length, and the unknown member x is ignored.
  EXPECT_EQ(raw->Files[0], (ManifestFile{"z", "AB", 1}));
  EXPECT_EQ(raw->Files[1].P, "\\Thumbs.db");
}

TEST(Manifest, DecodeErrorsLeaveTheTargetAlone) {
  struct Case {
    std::string json;
    std::string err;  // exact text, or empty for any type error
  };
  // A missing or null version gives the same message as a wrong one, and the comparison is
  // case-sensitive. A version of the wrong type is a type error instead.
  const Case cases[] = {
      {R"({"v":"vrm1","files":[]})", "not an vrm1 manifest"},
      {R"({"v":"VRM1-PKG","files":[]})", "not an vrm1 manifest"},
      {R"({"files":[]})", "not an vrm1 manifest"},
      {R"({"v":null})", "not an vrm1 manifest"},
      {R"({"v":1,"files":[]})", ""},
      {R"({"v":"vrm1-pkg","files":{}})", ""},
      {R"({"v":"vrm1-pkg","files":[{"p":1}]})", ""},
      {R"({"v":"vrm1-pkg","files":[{"s":"1"}]})", ""},
      {R"({"v":"vrm1-pkg","files":[{"s":1.5}]})", ""},
      {R"({"v":"vrm1-pkg","files":[7]})", ""},
      {R"(["v"])", ""},
  };
  for (const auto& c : cases) {
    // A fresh target per case. Some cases fail only inside the files array, after the version was
    // accepted, so nothing may be stored until the whole value has been read.
    Manifest target = BuildManifest({{"keep", kA, 1}});
    // The case texts are all valid JSON, so parse does not throw and the refusal comes from
    // DecodeManifest.
    auto st = DecodeManifest(nlohmann::json::parse(c.json), target);
    ASSERT_FALSE(st) << c.json;
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().message, c.err) << c.json;
    }
    ASSERT_EQ(target.Files.size(), 1u);
    EXPECT_EQ(target.Files[0].P, "keep");
  }
  // Text that is not JSON comes back as an error result too, not as an exception.
  EXPECT_FALSE(ParseManifest("{\"v\":"));
  EXPECT_FALSE(ParseManifest(""));
}

TEST(NFC, Table) {
  // Byte escapes keep the two spellings of é apart, which look alike as plain text. In the row
  // with two marks, the dot below (class 220) sorts before the dot above (class 230), joins the a
  // to form U+1EA1, and leaves the dot above on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii/", "plain ascii/"},
      {"e\xcc\x81", "\xc3\xa9"},                          // e + acute -> é
      {"\xc3\xa9", "\xc3\xa9"},                           // already composed
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},       // Hangul L+V -> 가
      {"\xea\xb0\x80\xe1\x86\xa8", "\xea\xb0\x81"},       // LV + T -> 각
      {"\xe1\xba\x9b\xcc\xa3", "\xe1\xba\x9b\xcc\xa3"},   // ẛ̣ stays (standard example)
      {"a\xcc\x87\xcc\xa3", "\xe1\xba\xa1\xcc\x87"},      // marks reordered, then composed
      {"\xe2\x84\xab", "\xc3\x85"},                       // Angstrom sign -> Å
      {"\xef\xac\x81", "\xef\xac\x81"},                   // compatibility ligature untouched
      {"\xe0\xa5\x98", "\xe0\xa4\x95\xe0\xa4\xbc"},       // excluded composite stays decomposed
      {"a\xffz", "a\xef\xbf\xbdz"},                       // stray byte -> U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},           // truncated sequence, per byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong slash
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},           // emoji
  };
  // The label is in hex because several inputs are not valid UTF-8.
  for (const auto& [in, want] : cases) EXPECT_EQ(NFC(in), want) << base::HexEncode(in.data(), in.size());
}

TEST(NormPath, OnlyNormalisesWhatItMust) {
  // Only leading slashes go: /a//b/../c/ loses its first character and nothing else, while ///
  // becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\server\\share\\a.txt", "server/share/a.txt"},
      {"/a//b/../c/", "a//b/../c/"},
      {"A\\B", "A/B"},
      {"///", ""},
      {"Cafe\xcc\x81", "Caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormPath(in), want) << in;
}

}  // namespace
}  // namespace verimo::core
