// Outside JSON is refused by its shape before it can cost memory, and a
// proof file whose members have the wrong type is not a proof file.
#include <gtest/gtest.h>

#include <string>

#include "base/json_limits.h"
#include "base/json_read.h"
#include "store/proof.h"

namespace verimo {
namespace {

// Feeds JSON texts of chosen depth, length and member types to the limit checks and compares
// accepted or refused with a table. The depth and value checks are first called directly, then
// ParseJson and DecodeProofFile get the same kinds of text to show that they refuse them too. The
// last test mostly varies one member of an otherwise good proof file. Nested supplies the
// brackets: Nested(2, "x") gives [[x]].
std::string Nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  // Two rows catch a wrong way of counting. Ten stray closers before 65 openers would leave a
  // counter that runs below zero at 55, under the limit. Two siblings of 60 inside one list reach
  // depth 61, while a count of all openers would say 121.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"flat", R"({"a":[1,2,{"b":null}]})", true},
      {"at the limit", Nested(64), true},
      {"one deeper", Nested(65), false},
      {"objects count too", std::string(65, '{'), false},
      {"brackets in a string", "[\"" + std::string(200, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(200, '{') + "\"]", true},
      {"siblings do not add up", "[" + Nested(60) + "," + Nested(60) + "]", true},
      {"unbalanced closers do not hide depth", std::string(10, ']') + Nested(65), false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CheckJsonDepth(c.text).has_value(), c.ok) << c.name;
  EXPECT_EQ(base::CheckJsonDepth(Nested(65)).error().message, "json: nesting depth exceeds 64");
}

TEST(JsonDepth, ServerAnswersAreRefusedBeforeParsing) {
  // The text is balanced and valid JSON, so only its depth can be the reason for the refusal.
  auto deep = base::ParseJson(Nested(1000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "json: nesting depth exceeds 64");
  EXPECT_TRUE(base::ParseJson(R"({"results":[{"hash":"x"}]})"));
}

// Flat input costs one value per two bytes; a real package proof about four
// per hundred.
TEST(JsonValues, FlatFloodsAreRefusedRealProofsPass) {
  // Each item is followed by a comma and the last comma is then overwritten, so flat(3, "0") gives
  // [0,0,0]. It needs n of at least 1: with 0 the opening bracket itself would be overwritten.
  auto flat = [](size_t n, std::string_view item) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) (s += item) += ',';
    s.back() = ']';
    return s;
  };
  // This text comes to over 11 MB, longer than the 8 MB array that is refused, so a limit on
  // length alone would fail this table.
  std::string package = R"({"files":[)";
  for (int i = 0; i < 100000; ++i)
    package += R"({"p":"photos/2024/img-)" + std::to_string(i) +
               R"(.jpg","h":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","s":123456},)";
  package.back() = ']';
  package += '}';
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"small", flat(1000, "0"), true},
      {"the base allowance", flat(480000, "0"), true},
      {"a flat array of 8 MB", flat(4 << 20, "0"), false},
      {"empty objects", flat(2 << 20, "{}"), false},
      {"empty strings", flat(2 << 20, "\"\""), false},
      {"commas inside strings do not count", "[\"" + std::string(4 << 20, ',') + "\"]", true},
      {"a package of 100,000 files", package, true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CheckJsonLimits(c.text).has_value(), c.ok) << c.name;
  auto refused = base::CheckJsonLimits(flat(4 << 20, "0"));
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 makes this a prefix test; the number in the message is
  // left open.
  EXPECT_EQ(refused.error().message.rfind("json: more than ", 0), 0u) << refused.error().message;
  // Proof files, server answers and request bodies all go through it.
  EXPECT_FALSE(store::DecodeProofFile(flat(4 << 20, "0")));
  EXPECT_FALSE(base::ParseJson(flat(4 << 20, "0")));
}

constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The arguments are pasted in as they are: file_members follows the hash and must begin with a
// comma, top stands before "file" and must end with one.
std::string ProofFileWith(const std::string& file_members, const std::string& top = "") {
  return std::string(R"({"format":"verimo/1","app":"Verimo",)") + top + R"("file":{"hash":")" + kHash + "\"" +
         file_members + R"(},"proof":null})";
}

TEST(ProofFileTypes, MembersOfTheWrongTypeAreRefused) {
  // Null counts as absent, any other wrong type is an error. The "extra" row shows that depth is
  // bounded over the whole text, not just in the expected members.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"well formed", ProofFileWith(R"(,"name":"a.txt","size":5,"chunks":["ab"])"), true},
      {"null members keep defaults", ProofFileWith(R"(,"name":null,"size":null)"), true},
      {"size as text", ProofFileWith(R"(,"size":"5")"), false},
      {"name as number", ProofFileWith(R"(,"name":5)"), false},
      {"size as fraction", ProofFileWith(R"(,"size":5.5)"), false},
      {"chunks holding a number", ProofFileWith(R"(,"chunks":["ab",7])"), false},
      {"chunks as object", ProofFileWith(R"(,"chunks":{})"), false},
      {"format as number", R"({"format":1,"file":{"hash":")" + std::string(kHash) + "\"}}", false},
      {"file as list", R"({"format":"verimo/1","file":[]})", false},
      {"verifyUrl as bool", ProofFileWith("", R"("verifyUrl":true,)"), false},
      {"top level list", "[]", false},
      {"nested far too deep", ProofFileWith(R"(,"extra":)" + Nested(100)), false},
      {"deep brackets alone", Nested(1 << 16), false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::DecodeProofFile(c.text).has_value(), c.ok) << c.name;
}

}  // namespace
}  // namespace verimo
