// The device key file.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "platform/protect.h"
#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

base::Result<std::unique_ptr<Store>> OpenAt(const std::string& dir) {
  KeyHome();
  return Store::Open(dir, {.clock = std::make_shared<base::FakeClock>()});
}

TEST(KeyFile, FirstOpenWritesAndNextOpenLoads) {
  TempDir d;
  std::string id;
  {
    auto s = OpenAt(d.path());
    ASSERT_TRUE(s) << s.error().text();
    id = (*s)->Key().DeviceID();
    ASSERT_TRUE((*s)->Key().Valid());
  }
  std::string text = Slurp(d / "key.json");
  auto j = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Member order as written: v, dpapi, d, x, y, deviceId, created.
  EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,\n  \"dpapi\": true,\n  \"d\": \"")) << text;
  EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
  EXPECT_LT(text.find("\"y\""), text.find("\"deviceId\""));
  EXPECT_LT(text.find("\"deviceId\""), text.find("\"created\""));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["dpapi"], true);
  EXPECT_EQ(j["x"].get<std::string>().size(), 43u);
  EXPECT_EQ(j["y"].get<std::string>().size(), 43u);
  EXPECT_EQ(j["deviceId"], id);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(j["created"], 1'760'000'000'000);
  // The scalar is not in the file in the clear.
  std::string blob;
  ASSERT_TRUE(base::Base64Decode(j["d"].get<std::string>(), blob));
  EXPECT_NE(blob.size(), 32u);

  auto again = OpenAt(d.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Key().DeviceID(), id);
  again->reset();
  EXPECT_EQ(Slurp(d / "key.json"), text) << "loading never rewrites the file";
}

TEST(KeyFile, BrokenFilesMakeANewKey) {
  for (std::string content : {"", "{", "[]", R"({"v":1,"dpapi":true,"d":""})"}) {
    TempDir d;
    Spit(d / "key.json", content);
    auto s = OpenAt(d.path());
    ASSERT_TRUE(s) << content << ": " << s.error().text();
    auto j = nlohmann::json::parse(Slurp(d / "key.json"));
    EXPECT_EQ(j["deviceId"], (*s)->Key().DeviceID()) << content;
  }
}

TEST(KeyFile, RawScalarLoadsAndStaysAsItWas) {
  TempDir d, other;
  std::string scalar;
  std::string id;
  {
    auto s = OpenAt(other.path());
    ASSERT_TRUE(s);
    scalar = (*s)->Key().D();
    id = (*s)->Key().DeviceID();
  }
  std::string text = "{\n  \"v\": 1,\n  \"dpapi\": false,\n  \"d\": \"" + base::Base64Encode(scalar) +
                     "\",\n  \"deviceId\": \"" + id + "\"\n}\n";
  Spit(d / "key.json", text);
  auto s = OpenAt(d.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->Key().DeviceID(), id);
  s->reset();
  EXPECT_EQ(Slurp(d / "key.json"), text);
}

// Without a "dpapi" member the scalar is raw: the flag means false unless
// the file says otherwise.
TEST(KeyFile, MissingProtectionFlagMeansRawScalar) {
  TempDir d, other;
  std::string scalar, id;
  {
    auto s = OpenAt(other.path());
    ASSERT_TRUE(s);
    scalar = (*s)->Key().D();
    id = (*s)->Key().DeviceID();
  }
  std::string text = "{\n  \"v\": 1,\n  \"d\": \"" + base::Base64Encode(scalar) + "\"\n}\n";
  Spit(d / "key.json", text);
  auto s = OpenAt(d.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->Key().DeviceID(), id);
  s->reset();
  EXPECT_EQ(Slurp(d / "key.json"), text);
}

// A link planted at a guessable temporary name must not make the key's
// write land in (or truncate) the file it points to.
TEST(KeyFile, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  TempDir d, outside;
  Spit(outside / "victim", "precious");
  for (const char* name : {"key.json.tmp", "settings.json.tmp"})
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (d / name).c_str()), 0);
  {
    auto s = OpenAt(d.path());
    ASSERT_TRUE(s) << s.error().text();
    (*s)->Flush();
  }
  EXPECT_EQ(Slurp(outside / "victim"), "precious");
  EXPECT_NE(Slurp(d / "key.json").find("\"deviceId\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat((d / "key.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Without HOME (cron, su, a service) the master key is still found in the
// account's home folder, as the password database names it.
TEST(KeyFile, MasterKeyFolderFallsBackToTheAccountsHome) {
  std::string home = KeyHome();
  const char* was_home = std::getenv("HOME");
  std::string saved_home = was_home ? was_home : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto scope = platform::CurrentProtectionScope();
  if (was_home) ::setenv("HOME", saved_home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(scope.key_dir, std::string(pw->pw_dir) + "/.local/share/verimo-keys");
}

// Every failure leaves key.json byte for byte as it was.
TEST(KeyFile, FailuresKeepTheFile) {
  TempDir good;
  std::string text, id;
  {
    auto s = OpenAt(good.path());
    ASSERT_TRUE(s);
    id = (*s)->Key().DeviceID();
  }
  text = Slurp(good / "key.json");
  auto edited = nlohmann::json::parse(text);
  edited["deviceId"] = std::string(32, '0');
  auto badB64 = nlohmann::json::parse(text);
  badB64["d"] = "@@@";
  auto shortRaw = nlohmann::json::parse(text);
  shortRaw["dpapi"] = false;
  shortRaw["d"] = base::Base64Encode(std::string(31, '\x01'));
  auto zeroRaw = nlohmann::json::parse(text);
  zeroRaw["dpapi"] = false;
  zeroRaw["d"] = base::Base64Encode(std::string(32, '\0'));
  zeroRaw["deviceId"] = "";
  struct Case {
    const char* name;
    std::string file;
    std::string err;
  } cases[] = {
      {"edited device ID", edited.dump(2), "device key corrupt"},
      {"not base64", badB64.dump(2), "illegal base64 data in key.json"},
      {"scalar of 31 bytes", shortRaw.dump(2), "bad key length"},
      {"zero scalar", zeroRaw.dump(2), "bad key"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Spit(d / "key.json", c.file);
    auto s = OpenAt(d.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.err) << c.name;
    EXPECT_EQ(Slurp(d / "key.json"), c.file) << c.name;
  }
}

// A key file that exists but cannot be read may still hold the device's key:
// it is reported, never replaced.
TEST(KeyFile, UnreadableFileIsNotReplaced) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "key.json").c_str(), 0700), 0);
  Spit(d / "key.json/keep", "x");
  auto s = OpenAt(d.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("key.json"), std::string::npos) << s.error().text();
  EXPECT_EQ(Slurp(d / "key.json/keep"), "x");
}

// A key.json protected for another user or machine: here another master
// key, found through another XDG_DATA_HOME.
TEST(KeyFile, AnotherUsersKeyCannotBeDecrypted) {
  TempDir d, elsewhere;
  std::string text;
  {
    auto s = OpenAt(d.path());
    ASSERT_TRUE(s);
  }
  text = Slurp(d / "key.json");
  std::string home = KeyHome();
  ::setenv("XDG_DATA_HOME", elsewhere.path().c_str(), 1);
  for (int round = 0; round < 2; ++round) {  // without, then with a master key of its own
    auto s = Store::Open(d.path(), {.clock = std::make_shared<base::FakeClock>()});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(
        "device key cannot be decrypted (key.json belongs to another user or computer?): key protection: the key was made for another user or computer"))
        << s.error().text();
    EXPECT_EQ(Slurp(d / "key.json"), text);
    TempDir fresh;
    ASSERT_TRUE(Store::Open(fresh.path(), {.clock = std::make_shared<base::FakeClock>()}));
  }
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  EXPECT_TRUE(OpenAt(d.path())) << "the owner still opens it";
}

TEST(KeyFile, ProtectionFailureEndsOpen) {
  TempDir d, blocker;
  std::string home = KeyHome();
  Spit(blocker / "file", "x");
  ::setenv("XDG_DATA_HOME", (blocker / "file").c_str(), 1);  // the master key cannot be made
  auto s = Store::Open(d.path(), {.clock = std::make_shared<base::FakeClock>()});
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("key protection: ")) << s.error().text();
  EXPECT_FALSE(Exists(d / "key.json")) << "never stored in the clear";
}

}  // namespace
}  // namespace verimo::store
