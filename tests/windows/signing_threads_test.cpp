// Signing and checking from threads that end at once: nothing the signer
// keeps per thread may be torn down after the cryptography library's own
// per-thread state at thread exit (which crashed the Windows build).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/device_key.h"

namespace verimo::core {
namespace {

TEST(SigningThreads, ShortLivedThreadsSignAndCheckAndEndCleanly) {
  auto key = NewKey();
  ASSERT_TRUE(key.has_value());
  const SignatureVerifier verifier(key->JWK());
  std::atomic<int> good{0};
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        auto sig = key->Sign("vrm1|message");
        if (sig && verifier.Verify("vrm1|message", *sig)) ++good;
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(good.load(), 64);
}

}  // namespace
}  // namespace verimo::core
