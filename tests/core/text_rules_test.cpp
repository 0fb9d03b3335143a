// The shared rules every layer applies to hashes and names.
#include <gtest/gtest.h>

#include "core/fingerprint.h"
#include "core/manifest.h"
#include "core/text.h"

namespace verimo::core {
namespace {

TEST(HashText, LowerCaseIsWrittenEitherCaseIsRead) {
  const std::string lower(64, 'a'), upper(64, 'A');
  std::string mixed = lower;
  // One capital digit is enough to fail the lower-case rule, while the either-case rule still
  // accepts the text.
  mixed[10] = 'F';
  struct Case {
    std::string text;
    bool lower_ok, either_ok;
  } cases[] = {
      {lower, true, true},
      {std::string(64, '0'), true, true},
      {upper, false, true},
      {mixed, false, true},
      {std::string(63, 'a'), false, false},
      {std::string(65, 'a'), false, false},
      {std::string(63, 'a') + "g", false, false},
      {std::string(63, 'a') + " ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // Each text is tested under both rules, so a wrong length or a non-hex character is seen to
    // fail whatever the case setting.
    EXPECT_EQ(IsHashText(c.text, HexCase::kLower), c.lower_ok) << c.text;
    EXPECT_EQ(IsHashText(c.text, HexCase::kEither), c.either_ok) << c.text;
  }
  EXPECT_TRUE(IsHexText("0123456789abcdef0123456789abcdef", 32, HexCase::kLower));
  // An empty text meets a required length of 0 and has no digit to object to, unlike the empty row
  // above, where 64 are required.
  EXPECT_TRUE(IsHexText("", 0, HexCase::kLower));
}

TEST(LowerText, UnicodeLettersAndForeignBytes) {
  EXPECT_EQ(LowerText("ÉTÉ.JPG"), "été.jpg");
  EXPECT_EQ(LowerText("ΣΟΦΙΑ"), "σοφια");
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(LowerText(std::string("A\xff" "B")), std::string("a\xff" "b"));  // not UTF-8: kept
}

TEST(SystemFiles, ExactNamesOnly) {
  for (const char* n : {".DS_Store", "Thumbs.db", "desktop.ini"}) EXPECT_TRUE(IsSystemFile(n)) << n;
  // x.DS_Store shows that the whole name is compared, not its ending.
  for (const char* n : {"thumbs.db", "Desktop.ini", "x.DS_Store", "photo.jpg", ""}) EXPECT_FALSE(IsSystemFile(n)) << n;
}

}  // namespace
}  // namespace verimo::core
