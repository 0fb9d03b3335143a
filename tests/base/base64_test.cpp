#include "base/base64.h"

#include <gtest/gtest.h>

namespace verimo::base {
namespace {

TEST(Base64, EncodesAllFormsOfAllTailLengths) {
  struct Case {
    std::string in;
    Base64Form form;
    std::string want;
  };
  const std::string bin("\xfb\xff\xfe", 3);
  const Case cases[] = {
      {"", Base64Form::kStd, ""},
      {"f", Base64Form::kStd, "Zg=="},
      {"fo", Base64Form::kStd, "Zm8="},
      {"foo", Base64Form::kStd, "Zm9v"},
      {"foob", Base64Form::kRawStd, "Zm9vYg"},
      {bin, Base64Form::kStd, "+//+"},
      {bin, Base64Form::kURL, "-__-"},
      {bin + "a", Base64Form::kURL, "-__-YQ=="},
      {bin + "a", Base64Form::kRawURL, "-__-YQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, c.form), c.want) << c.want;
    std::string back;
    ASSERT_TRUE(Base64Decode(c.want, back, c.form)) << c.want;
    EXPECT_EQ(back, c.in) << c.want;
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    std::string in;
    Base64Form form;
  };
  const Case cases[] = {
      {"Zg", Base64Form::kStd},        // padding missing
      {"Zg=", Base64Form::kStd},       // padding short
      {"Zm9v=", Base64Form::kStd},     // padding where none belongs
      {"Zg==", Base64Form::kRawURL},   // padding in a raw form
      {"Z", Base64Form::kRawStd},      // a lone symbol is no byte
      {"Zg==Zg==", Base64Form::kStd},  // data after padding
      {"-__-", Base64Form::kStd},      // URL alphabet in standard text
      {"+//+", Base64Form::kRawURL},   // standard alphabet in URL text
      {"Zm 9v", Base64Form::kStd},     // space
      {"Zm9v\x80", Base64Form::kStd},  // high byte
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    EXPECT_FALSE(Base64Decode(c.in, out, c.form)) << c.in;
    EXPECT_EQ(out, "unchanged");
  }
}

TEST(Base64, SkipsLineBreaks) {
  std::string out;
  ASSERT_TRUE(Base64Decode("Zm9v\r\nYmFy", out));
  EXPECT_EQ(out, "foobar");
}

}  // namespace
}  // namespace verimo::base
