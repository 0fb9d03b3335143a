#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace verimo::i18n {
namespace {

TEST(Translations, DocumentLoads) { ASSERT_TRUE(Load()) << Load().error().text(); }

}  // namespace
}  // namespace verimo::i18n
