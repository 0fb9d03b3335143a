/*
 * Exercises a registry kept as one JSON file in the configuration folder, and the documents folder
 * lookup that consults it. Each test runs in its own TempHome, so the hive file starts out absent
 * and the user's real one is never touched. Tests write through regSet or a regCreate handle, then
 * check the result through the reading calls or by parsing the file. In the file, a root such as
 * HKEY_CURRENT_USER holds one member for each stored key, named by its full path, with the values
 * inside.
 */
#include "platform/registry.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/folders.h"
#include "temp_home.h"

namespace verimo::platform {
namespace {

using RegistryTest = test_support::TempHome;

// DocumentsDir() reads the value "Personal" of this key.
constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

TEST_F(RegistryTest, HiveLivesInTheConfigurationFolder) {
  EXPECT_EQ(HivePath(), config_ + "/verimo/registry.json");
  // Without the variable the path is built from HOME. TempHome's config_ is that same .config
  // folder, so two different rules arrive at one path here.
  Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(HivePath(), home_ + "/.config/verimo/registry.json");
}

TEST_F(RegistryTest, ReadsFollowTheWindowsContract) {
  // An empty name stands for the key's default value. "Empty" is stored with no text to show that
  // this differs from a value that is missing.
  ASSERT_TRUE(regSet("Software\\Verimo\\Test", {{"", "default"}, {"Empty", ""}, {"Name", "Value"}}));
  struct Case {
    RegRoot root;
    const char* path;
    const char* name;
    bool ok;
    const char* want;
  } cases[] = {
      {RegRoot::CurrentUser, "Software\\Verimo\\Test", "Name", true, "Value"},
      {RegRoot::CurrentUser, "SOFTWARE\\verimo\\TEST", "nAME", true, "Value"},  // letter case does not matter
      {RegRoot::CurrentUser, "Software\\Verimo\\Test", "", true, "default"},
      {RegRoot::CurrentUser, "Software\\Verimo\\Test", "Empty", true, ""},     // empty value: no error
      {RegRoot::CurrentUser, "Software\\Verimo\\Test", "Missing", false, ""},  // missing value
      {RegRoot::CurrentUser, "Software\\Verimo\\Other", "Name", false, ""},    // missing key
      {RegRoot::CurrentUser, "Software\\Verimo", "Name", false, ""},           // parent has no values
      {RegRoot::LocalMachine, "Software\\Verimo\\Test", "Name", false, ""},    // nothing under HKLM
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.name);
    auto v = regGetString(c.root, c.path, c.name);
    // The two-way comparison also makes the dereference below valid: where ok is true, v is known
    // to hold a value.
    ASSERT_EQ(v.has_value(), c.ok) << (v ? *v : v.error().text());
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST_F(RegistryTest, KeysAndValuesKeepTheirFirstSpelling) {
  ASSERT_TRUE(regSet("Software\\Classes\\.verimo", {{"Content Type", "a"}}));
  // The second write differs from the first only in letter case, so it must land in the same key:
  // "Content Type" goes from "a" to "b" and the default value is added beside it.
  ASSERT_TRUE(regSet("software\\classes\\.VERIMO", {{"content type", "b"}, {"", "Verimo.Proof"}}));
  auto doc = nlohmann::json::parse(Read(HivePath()));
  auto& keys = doc["HKEY_CURRENT_USER"];
  // A size of one shows two things: the other spelling made no second key, and the parents
  // "Software" and "Software\Classes" are not stored as members of their own.
  ASSERT_EQ(keys.size(), 1u);
  auto& key = keys["Software\\Classes\\.verimo"];
  EXPECT_EQ(key, nlohmann::json({{"Content Type", "b"}, {"", "Verimo.Proof"}}));
}

TEST_F(RegistryTest, DwordsAreNumbersAndTextsAreStrings) {
  auto key = regCreate("Software\\Verimo\\Numbers");
  ASSERT_TRUE(key) << key.error().text();
  // This is the largest 32-bit value; kept as a signed 32-bit number it would turn negative and
  // fail the unsigned check below.
  ASSERT_TRUE(key->setDWORD("Size", 4294967295u));
  ASSERT_TRUE(key->setString("Text", "12"));
  // The handle is closed before the file is read, so the check does not depend on when a handle
  // writes its values out.
  key->close();
  auto doc = nlohmann::json::parse(Read(HivePath()));
  auto& values = doc["HKEY_CURRENT_USER"]["Software\\Verimo\\Numbers"];
  EXPECT_TRUE(values["Size"].is_number_unsigned());
  EXPECT_EQ(values["Size"].get<uint64_t>(), 4294967295u);
  EXPECT_TRUE(values["Text"].is_string());
  // Read as text, a number comes back in decimal.
  EXPECT_EQ(*regGetString(RegRoot::CurrentUser, "Software\\Verimo\\Numbers", "Size"), "4294967295");

  struct stat st {};
  ASSERT_EQ(::stat(HivePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, WritesUnderLocalMachineFail) {
  auto key = regCreate(RegRoot::LocalMachine, "Software\\Verimo");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "RegCreateKeyEx Software\\Verimo: Access is denied.");
  // The refusal must come before anything is written, so not even an empty hive appears.
  EXPECT_FALSE(Exists(HivePath()));
}

TEST_F(RegistryTest, DeleteTreeTakesTheKeyAndWhatIsBelowOnly) {
  ASSERT_TRUE(regSet("Software\\Classes\\*\\shell\\Verimo", {{"", "Seal"}}));
  ASSERT_TRUE(regSet("Software\\Classes\\*\\shell\\Verimo\\command", {{"", "cmd"}}));
  ASSERT_TRUE(regSet("Software\\Classes\\*\\shell\\VerimoVerify", {{"", "Verify"}}));
  EXPECT_TRUE(regExists("Software\\Classes\\*\\shell"));  // keys on the way exist

  // The path is given in another letter case on purpose: deletion has to match keys as loosely as
  // reading does.
  regDeleteTree("software\\classes\\*\\shell\\VERIMO");
  EXPECT_FALSE(regExists("Software\\Classes\\*\\shell\\Verimo"));
  EXPECT_FALSE(regExists("Software\\Classes\\*\\shell\\Verimo\\command"));
  EXPECT_TRUE(regExists("Software\\Classes\\*\\shell\\VerimoVerify"));  // same prefix, not below

  regDeleteTree("Software\\Classes\\*\\shell\\VerimoVerify");
  regDeleteTree("Software\\Classes\\*\\shell\\VerimoVerify");  // missing: nothing happens
  // A parent that was never written exists only through the keys below it. Once the last of them
  // is gone, "Software\Classes" is gone too.
  EXPECT_FALSE(regExists("Software\\Classes"));
  // An empty hive leaves no file behind.
  EXPECT_FALSE(Exists(HivePath()));
}

TEST_F(RegistryTest, ValueDeletion) {
  ASSERT_TRUE(regSet("Software\\Run", {{"Verimo", "x"}, {"Other", "y"}}));
  // The result tells whether a value was really removed, so the same deletion repeated gives
  // false.
  EXPECT_TRUE(regDeleteValue("Software\\Run", "VERIMO"));
  EXPECT_FALSE(regDeleteValue("Software\\Run", "Verimo"));
  EXPECT_FALSE(regDeleteValue("Software\\Nothing", "Verimo"));
  EXPECT_FALSE(regGetString(RegRoot::CurrentUser, "Software\\Run", "Verimo"));
  EXPECT_EQ(*regGetString(RegRoot::CurrentUser, "Software\\Run", "Other"), "y");

  regDeleteKeyIfEmpty("Software\\Run");  // still holds "Other"
  EXPECT_TRUE(regExists("Software\\Run"));
  ASSERT_TRUE(regDeleteValue("Software\\Run", "Other"));
  regDeleteKeyIfEmpty("Software\\Run");
  EXPECT_FALSE(regExists("Software\\Run"));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // Each write re-reads the hive under the lock; without it, writers would
  // overwrite each other's values.
  constexpr int kThreads = 4, kEach = 25;
  // Each thread writes to its own key, yet all of them share one file. A lost update would
  // therefore show as a missing value among the 4 x 25 = 100 read back after the joins.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        (void)regSet("Software\\Verimo\\T" + std::to_string(t), {{"v" + std::to_string(i), "x"}});
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(regGetString(RegRoot::CurrentUser, "Software\\Verimo\\T" + std::to_string(t), "v" + std::to_string(i)));
}

TEST_F(RegistryTest, DamagedHiveIsKeptAsideAndReplaced) {
  // A hive that does not parse reads as empty instead of failing. Once a write has succeeded, the
  // old bytes are found unchanged under the .bad name and the hive holds the new value.
  Write(HivePath(), "{not json");
  EXPECT_FALSE(regExists("Software"));
  ASSERT_TRUE(regSet("Software\\Verimo", {{"a", "b"}}));
  EXPECT_EQ(Read(HivePath() + ".bad"), "{not json");
  EXPECT_EQ(*regGetString(RegRoot::CurrentUser, "Software\\Verimo", "a"), "b");
}

TEST_F(RegistryTest, DocumentsFolderOrder) {
  // The sources are added from the weakest to the strongest, user-dirs.dirs, then the registry
  // value, then VERIMO_DOCS, so each new one has to win over those already in place.
  Write(config_ + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(DocumentsDir(), home_ + "/Docs");

  // Taken as stored, without expanding references.
  ASSERT_TRUE(regSet(kShellFolders, {{"Personal", "%USERPROFILE%\\Documents"}}));
  EXPECT_EQ(DocumentsDir(), "%USERPROFILE%\\Documents");

  Set("VERIMO_DOCS", "/override");
  EXPECT_EQ(DocumentsDir(), "/override");
  // The override has to go first, or it would hide the effect of the empty registry value.
  Set("VERIMO_DOCS", std::nullopt);

  ASSERT_TRUE(regSet(kShellFolders, {{"Personal", ""}}));  // empty: the next rule
  EXPECT_EQ(DocumentsDir(), home_ + "/Docs");
}

}  // namespace
}  // namespace verimo::platform
