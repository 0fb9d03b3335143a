#include "base/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace verimo::base {
namespace {

using nlohmann::json;

struct Record {
  std::string s = "default";
  int64_t n = 7;
  int small = 3;
  bool b = true;
  std::optional<std::string> os = "kept";
  std::vector<std::string> list = {"x"};
};

void ReadAll(JsonReader& r, Record& rec) {
  r.Str("s", rec.s);
  r.Int("n", rec.n);
  r.Int("small", rec.small);
  r.Bool("b", rec.b);
  r.OptStr("os", rec.os);
  r.StrList("list", rec.list);
}

TEST(JsonReader, StrictNamesTheFirstMistypedMember) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // "" when the record reads
  } cases[] = {
      {"all present", R"({"s":"a","n":-5,"small":2,"b":false,"os":"o","list":["p",null]})", ""},
      {"null members read as absent", R"({"s":null,"n":null})", ""},
      {"null record reads as empty", "null", ""},
      {"string for int", R"({"n":"5"})", "json: cannot unmarshal string into field Rec.n of type int64"},
      {"fraction for int", R"({"n":1.5})", "json: cannot unmarshal number into field Rec.n of type int64"},
      {"too large for int", R"({"small":4294967296})", "json: cannot unmarshal number into field Rec.small of type int"},
      {"first of two errors", R"({"s":1,"b":"no"})", "json: cannot unmarshal number into field Rec.s of type string"},
      {"number in list", R"({"list":["a",2]})", "json: cannot unmarshal number into field Rec.list of type string"},
      {"not an object", "[1]", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    Record rec;
    const json j = json::parse(c.text);
    JsonReader r(j, "Rec");
    ReadAll(r, rec);
    if (*c.error == 0) EXPECT_TRUE(r.status()) << c.name << ": " << r.status().error().message;
    else EXPECT_EQ(r.status() ? "" : r.status().error().message, c.error) << c.name;
  }
  Record rec;
  json full = json::parse(R"({"s":"a","n":-5,"small":2,"b":false,"list":["p",null]})");
  JsonReader r(full, "Rec");
  ReadAll(r, rec);
  EXPECT_EQ(rec.s, "a");
  EXPECT_EQ(rec.n, -5);
  EXPECT_EQ(rec.small, 2);
  EXPECT_FALSE(rec.b);
  EXPECT_EQ(rec.os, std::nullopt) << "an absent optional member empties the target";
  EXPECT_EQ(rec.list, (std::vector<std::string>{"p", ""}));
}

TEST(JsonReader, RequireObjectRefusesNullAndMemberWordingNamesOnlyTheMember) {
  json null_value;
  JsonReader required(null_value, "JWK");
  required.RequireObject();
  ASSERT_FALSE(required.status());
  EXPECT_EQ(required.status().error().message, "json: cannot unmarshal null into value of type JWK");

  json body = json::parse(R"({"each":"yes"})");
  JsonReader page(body, "seal", JsonReader::Wording::Member);
  bool each = false;
  page.Bool("each", each);
  ASSERT_FALSE(page.status());
  EXPECT_EQ(page.status().error().message, "json: cannot unmarshal string into each");
  json list = json::parse("[]");
  EXPECT_EQ(JsonReader(list, "seal", JsonReader::Wording::Member).status().error().message,
            "json: cannot unmarshal array into seal");
}

TEST(JsonReader, LenientKeepsDefaultsForAbsentNullAndMistyped) {
  json j = json::parse(R"({"s":5,"n":"x","small":12,"b":null,"list":["a",1,null,"b"],"extra":true})");
  auto r = JsonReader::Lenient(j);
  Record rec;
  ReadAll(r, rec);
  EXPECT_TRUE(r.status());
  EXPECT_EQ(rec.s, "default");
  EXPECT_EQ(rec.n, 7);
  EXPECT_EQ(rec.small, 12) << "a member of the right type overwrites";
  EXPECT_TRUE(rec.b);
  EXPECT_EQ(rec.os, "kept") << "lenient reading never empties a target";
  EXPECT_EQ(rec.list, (std::vector<std::string>{"a", "b"}));

  json not_object = json::parse("[1,2]");
  Record untouched;
  auto nr = JsonReader::Lenient(not_object);
  ReadAll(nr, untouched);
  EXPECT_TRUE(nr.status());
  EXPECT_EQ(untouched.s, "default");

  EXPECT_EQ(JsonStr(j, "s"), "");
  EXPECT_EQ(JsonStr(json::parse(R"({"v":"1.2"})"), "v"), "1.2");
}

TEST(ParseJson, ExplainsSyntaxErrorsWithoutTheLibraryPrefix) {
  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.rfind("parse error", 0), std::string::npos) << bad.error().message;
  EXPECT_EQ(bad.error().message.find("[json."), std::string::npos);
}

}  // namespace
}  // namespace verimo::base
