// The platform's protection of the device key's scalar.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/folders.h"
#include "platform/protect.h"
#include "store_test_util.h"

namespace verimo::platform {
namespace {

using store::testing::TempDir;

// These tests check that a secret protected under one scope opens again only under the same scope.
// A scope is made of a key folder, a machine id and a user id; this helper puts the folder inside
// the test's temporary one, so the user's real key is not touched. Protect creates the master key
// in that folder when needed and returns an encrypted blob, and Unprotect turns the blob back into
// the secret. Failures come back as errors that begin with "key protection: ".
ProtectionScope Scope(const TempDir& d) {
  return {.key_dir = d.path() + "/verimo-keys", .machine_id = "0123456789abcdef0123456789abcdef", .uid = ::getuid()};
}

TEST(Protect, RoundTripAndPrivateMasterKey) {
  TempDir d;
  auto s = Scope(d);
  std::string secret(32, '\x07');
  auto a = Protect(secret, s);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->is_protected);
  // The blob is a version byte, a 12-byte nonce, the ciphertext, as long as the secret, and a
  // 16-byte tag: 61 bytes here.
  EXPECT_EQ(a->blob.size(), 1 + 12 + 32 + 16u);
  EXPECT_EQ(a->blob.find(secret), std::string::npos);
  // A second blob of the same secret differs (fresh nonce) but opens alike.
  auto b = Protect(secret, s);
  ASSERT_TRUE(b);
  EXPECT_NE(a->blob, b->blob);
  for (const auto* blob : {&a->blob, &b->blob}) {
    auto plain = Unprotect(*blob, true, s);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, secret);
  }
  struct stat st {};
  ASSERT_EQ(::stat(s.key_dir.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the folder and the
  // key are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((s.key_dir + "/master.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Protect, UnprotectedInputPassesThrough) {
  TempDir d;
  auto plain = Unprotect("raw bytes", false, Scope(d));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "raw bytes");
  EXPECT_FALSE(store::testing::Exists(Scope(d).key_dir)) << "nothing is created for a raw scalar";
}

// A blob opens only for the same master key, machine and user, and only
// when it is intact.
TEST(Protect, RefusesOtherScopesAndDamage) {
  TempDir d, other;
  auto s = Scope(d);
  auto p = Protect("secret", s);
  ASSERT_TRUE(p);
  std::string flipped = p->blob;
  flipped[20] ^= 1;
  std::string badTag = p->blob;
  badTag.back() ^= 0x80;
  std::string newer = p->blob;
  newer[0] = 2;
  ASSERT_TRUE(Protect("x", Scope(other)));  // another user's master key exists

  // Each copy differs from s in one field, so a refusal can only come from that field.
  ProtectionScope otherMachine = s, otherUid = s;
  otherMachine.machine_id = "ffffffffffffffffffffffffffffffff";
  otherUid.uid = s.uid + 1;
  ProtectionScope noMaster = s;
  noMaster.key_dir = d.path() + "/nowhere";
  struct Case {
    const char* name;
    std::string blob;
    ProtectionScope scope;
  } cases[] = {
      {"other master key", p->blob, Scope(other)},
      {"other machine", p->blob, otherMachine},
      {"other user id", p->blob, otherUid},
      {"no master key at all", p->blob, noMaster},
      {"flipped ciphertext bit", flipped, s},
      {"flipped tag bit", badTag, s},
      {"unknown version", newer, s},
      {"truncated", p->blob.substr(0, 20), s},
      {"empty", "", s},
  };
  for (const auto& c : cases) {
    auto r = Unprotect(c.blob, true, c.scope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with("key protection: ")) << c.name << ": " << r.error().text();
  }
  EXPECT_FALSE(store::testing::Exists(noMaster.key_dir)) << "unprotecting never makes a master key";
}

TEST(Protect, FailureToProtectSaysSo) {
  TempDir d;
  store::testing::Spit(d.path() + "/file", "x");
  ProtectionScope s = Scope(d);
  // A folder cannot be made below a plain file, whoever runs the test; a folder without write
  // permission would not stop root.
  s.key_dir = d.path() + "/file/verimo-keys";  // below a plain file
  auto r = Protect("secret", s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("key protection: ")) << r.error().text();
}

TEST(Protect, DefaultScopeFollowsDataHome) {
  TempDir d;
  std::string old = Env("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", d.path().c_str(), 1);
  // The scope is worked out from the environment, so the variable has to be set before this call
  // and before the calls below that pass no scope.
  auto s = CurrentProtectionScope();
  EXPECT_EQ(s.key_dir, d.path() + "/verimo-keys");
  EXPECT_EQ(s.uid, ::getuid());
  auto p = Protect("abc");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(store::testing::Exists(d.path() + "/verimo-keys/master.key"));
  EXPECT_EQ(*Unprotect(p->blob, true), "abc");
  // An empty old value is put back by unsetting the variable, so later tests in the same process
  // see the environment as it was.
  if (old.empty()) ::unsetenv("XDG_DATA_HOME");
  else ::setenv("XDG_DATA_HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace verimo::platform
