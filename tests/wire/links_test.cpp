/*
 * Pins the exact text of verification links and identity messages, including how trailing slashes
 * are handled and which separator is used.
 */
#include <gtest/gtest.h>

#include "wire/records.h"

namespace verimo::wire {
namespace {

TEST(VerifyURL, OneFormWhateverTheAddressEndsWith) {
  const std::string h(64, 'a');
  struct Case {
    std::string server, want;
  } cases[] = {
      {"https://seal.example", "https://seal.example/v/" + h},
      {"https://seal.example/", "https://seal.example/v/" + h},
      {"https://seal.example//", "https://seal.example/v/" + h},
      {"http://127.0.0.1:8080/base", "http://127.0.0.1:8080/base/v/" + h},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyURL(c.server, h), c.want) << c.server;
}

TEST(IdentityMessage, FieldsInOrder) {
  // The time goes in as plain decimal digits, without grouping.
  EXPECT_EQ(IdentityMessage("Ann", "ann.example", 1700000000000), "vrm1-id|Ann|ann.example|1700000000000");
}

}  // namespace
}  // namespace verimo::wire
