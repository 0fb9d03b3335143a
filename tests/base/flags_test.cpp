#include "base/flags.h"

#include <gtest/gtest.h>

namespace verimo::base {
namespace {

struct Parsed {
  bool b = false;
  std::string s;
  Duration d = 0;
  std::vector<std::string> list;
};

Result<Parsed> ParseArgs(std::vector<std::string> args, std::vector<std::string>* rest = nullptr) {
  Parsed p;
  FlagSet fs;
  fs.Bool("b", &p.b);
  fs.String("s", &p.s);
  fs.Duration("d", &p.d);
  fs.Strings("l", &p.list);
  if (auto st = fs.Parse(args); !st) return std::unexpected(st.error());
  if (rest) *rest = fs.Rest();
  return p;
}

TEST(FlagSet, Values) {
  auto p = ParseArgs({"-b", "--s", "x", "-s=y", "--d=1m", "--b=false"});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->b);  // the last value wins
  EXPECT_EQ(p->s, "y");
  EXPECT_EQ(p->d, 60 * kSecond);
  EXPECT_TRUE(p->list.empty());

  p = ParseArgs({"--l", "a", "-s", "x", "--l=b", "-l", "a"});  // every occurrence counts
  ASSERT_TRUE(p);
  EXPECT_EQ(p->list, (std::vector<std::string>{"a", "b", "a"}));

  p = ParseArgs({"-s", "-b"});  // a value may look like a flag
  ASSERT_TRUE(p);
  EXPECT_EQ(p->s, "-b");
  EXPECT_FALSE(p->b);

  std::vector<std::string> rest;
  p = ParseArgs({"-b", "--", "-s", "x"}, &rest);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->b);
  EXPECT_EQ(p->s, "");
  EXPECT_EQ(rest, (std::vector<std::string>{"-s", "x"}));
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"--d=abc"}, "invalid value \"abc\" for flag -d: parse error"},
      {{"--b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"--=b"}, "bad flag syntax: --=b"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_FALSE(p) << c.args[0];
    EXPECT_EQ(p.error().text(), c.msg);
  }
}

}  // namespace
}  // namespace verimo::base
