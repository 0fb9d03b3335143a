/*
 * Checks the functions that cut raw values out of JSON text without rewriting them. MemberBytes
 * gives the bytes of one top-level member, and ElementBytes gives those of each array element.
 * Inner spacing and escapes must survive unchanged, while the white space around a value is
 * dropped.
 */
#include "wire/json_slice.h"

#include <gtest/gtest.h>

namespace verimo::wire {
namespace {

TEST(MemberBytes, FindsValuesExactly) {
  struct Case {
    const char* json;
    const char* key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"({"a":1,"exact": {"x" : [1, "]}"]} ,"b":2})", "exact", R"({"x" : [1, "]}"]})"},
      {R"(  {"exact":null}  )", "exact", "null"},
      {R"({"exact":"a\"b"})", "exact", R"("a\"b")"},
      {R"({"exact":1,"exact":{"k":2}})", "exact", R"({"k":2})"},   // the last one counts
      {R"({"\u0065xact":true})", "exact", "true"},                  // escaped key
      {R"({"exactly":1})", "exact", std::nullopt},
      {R"({"other":{"exact":1}})", "exact", std::nullopt},          // only the top level
      {R"([{"exact":1}])", "exact", std::nullopt},
      {R"({"exact":)", "exact", std::nullopt},
      {R"({})", "exact", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MemberBytes(c.json, c.key), c.want) << c.json;
}

TEST(ElementBytes, SplitsArrays) {
  // Commas and brackets inside strings or nested arrays must not split an element.
  auto got = ElementBytes(" [ {\"a\":\"x,y\"} ,\n 12, \"q]\" , [1,[2]], null ] ");
  ASSERT_TRUE(got);
  std::vector<std::string_view> want = {"{\"a\":\"x,y\"}", "12", "\"q]\"", "[1,[2]]", "null"};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(ElementBytes("[]")->size(), 0u);
  EXPECT_FALSE(ElementBytes("{}"));
  EXPECT_FALSE(ElementBytes("[1,"));
}

TEST(ElementBytes, DeepNestingDoesNotRecurse) {
  // Kept in a variable because the returned views point into it. The outermost brackets hold a
  // single element, itself 200000 levels deep, where one call per level could exhaust the stack.
  std::string deep = "[" + std::string(200000, '[') + std::string(200000, ']') + "]";
  auto got = ElementBytes(deep);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

}  // namespace
}  // namespace verimo::wire
