#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace verimo::base {
namespace {

TEST(JsonWriter, IndentedRecordMatchesGoLayout) {
  JsonWriter w({.indent = 2});
  w.BeginObject()
      .Field("v", 1)
      .Field("name", "a<b>&\"c\"")
      .Key("empty").BeginArray().EndArray()
      .Key("obj").BeginObject().EndObject()
      .Key("list").BeginArray().String("x").Int(-2).EndArray()
      .Key("bundle").Raw(R"({"a" :[1, 2.50,{}],"b":null})")
      .EndObject();
  EXPECT_EQ(w.Line(),
            "{\n"
            "  \"v\": 1,\n"
            "  \"name\": \"a<b>&\\\"c\\\"\",\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    -2\n"
            "  ],\n"
            "  \"bundle\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": null\n"
            "  }\n"
            "}\n");
}

TEST(JsonWriter, CompactAndOmitEmpty) {
  JsonWriter w;
  w.BeginObject().OmitEmpty("a", "").OmitEmpty("n", 0).OmitEmpty("b", "x").OmitEmptyRaw("r", "null")
      .Key("raw").Raw(" [ 1 , {\"k\" : true} ] ").EndObject();
  EXPECT_EQ(w.str(), R"({"b":"x","raw":[1,{"k":true}]})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
    bool html;
  } cases[] = {
      {"plain", "\"plain\"", false},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\"", false},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\"", false},
      {"<&>", "\"<&>\"", false},
      {"<&>", "\"\\u003c\\u0026\\u003e\"", true},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", false},
      {"bad\xff", "\"bad\\ufffd\"", false},
      {"\xc3\xa4\xf0\x9f\x98\x80", "\"\xc3\xa4\xf0\x9f\x98\x80\"", false},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", false},  // an encoded surrogate is invalid
      // Escapes between runs of plain text, at both ends and back to back.
      {"\"a\\b\x7f<c\xc3\xa4" "d\"\"", "\"\\\"a\\\\b\x7f\\u003cc\xc3\xa4" "d\\\"\\\"\"", true},
      {"", "\"\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in, c.html), c.want) << c.in;
}

TEST(JsonWriter, RawRejectsBrokenJsonAsNull) {
  for (std::string_view bad : {"{", "[1,]", "{\"a\" 1}", "01", "tru", "\"open", "[1] 2"}) {
    JsonWriter w;
    w.BeginArray().Raw(bad).EndArray();
    EXPECT_EQ(w.str(), "[null]") << bad;
  }
}

// A package's manifest of many files is one long flat list: it is copied
// whole, whatever the number of its values; only nesting is bounded.
TEST(JsonWriter, RawKeepsLongListsAndBoundsOnlyDepth) {
  std::string list = "[";
  for (int i = 0; i < 100000; ++i) list += R"({"p":"d/f)" + std::to_string(i) + R"(","h":"ab","s":1},)";
  list.back() = ']';
  JsonWriter w;
  w.BeginObject().Key("manifest").Raw(list).EndObject();
  EXPECT_EQ(w.str(), R"({"manifest":)" + list + "}");
  JsonWriter deep;
  deep.BeginArray().Raw(std::string(20000, '[') + std::string(20000, ']')).EndArray();
  EXPECT_EQ(deep.str(), "[null]");
}

TEST(JsonWriter, Numbers) {
  EXPECT_EQ(JsonNumber(1.5), "1.5");
  EXPECT_EQ(JsonNumber(100000), "100000");
  EXPECT_EQ(JsonNumber(1e21), "1e+21");
  EXPECT_EQ(JsonNumber(1e-7), "1e-7");
}

}  // namespace
}  // namespace verimo::base
