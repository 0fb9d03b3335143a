#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace verimo::i18n {
namespace {

TEST(Size, English) { EXPECT_EQ(Size("en", 1536), "1.5 KB"); }

}  // namespace
}  // namespace verimo::i18n
