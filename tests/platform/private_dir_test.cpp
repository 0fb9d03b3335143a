// Private per-user folders in places every account can write to.
#include "platform/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace verimo::platform {
namespace {

namespace fs = std::filesystem;

// Each case plants something at the name PrivateDirIn will look for, verimo-<uid> below a fresh
// parent, and then checks whether the call takes or refuses it.
TEST(PrivateDir, TakenOnlyWhenItIsARealFolderOfThisUser) {
  const bool root = ::getuid() == 0;
  struct Case {
    const char* what;
    // Both paths are passed in because the link cases need a target beside the name as well as the
    // name itself.
    std::function<void(const std::string& mine, const std::string& parent)> plant;
    bool ok;
  } cases[] = {
      {"missing: created", [](auto&, auto&) {}, true},
      {"ours but open to others: made private", [](auto& mine, auto&) { ::mkdir(mine.c_str(), 0777); ::chmod(mine.c_str(), 0777); }, true},
      {"a link to a folder", [](auto& mine, auto& parent) {
         // The target is a real folder of this user, so the refusal can only come from the name
         // being a link.
         fs::create_directories(parent + "/elsewhere");
         (void)::symlink((parent + "/elsewhere").c_str(), mine.c_str());
       }, false},
      {"a dangling link", [](auto& mine, auto& parent) { (void)::symlink((parent + "/nowhere").c_str(), mine.c_str()); }, false},
      {"a plain file", [](auto& mine, auto&) { std::ofstream(mine) << "x"; }, false},
  };
  for (const auto& c : cases) {
    // mkdtemp writes the final name over the X's, so it needs this writable string.
    std::string tmpl = (fs::temp_directory_path() / "verimo-private-XXXXXX").string();
    std::string parent = ::mkdtemp(tmpl.data());
    std::string mine = parent + "/verimo-" + std::to_string(::getuid());
    c.plant(mine, parent);
    auto got = PrivateDirIn(parent);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (got) {
      EXPECT_EQ(*got, mine);
      // lstat looks at the name itself, where stat would follow a link.
      struct stat st {};
      ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    } else {
      EXPECT_EQ(got.error().text(), mine + " is not a private folder of this user") << c.what;
    }
    // Giving a folder to another uid takes root, so other users skip this part.
    if (root) {
      // Another account's folder at the name.
      fs::remove_all(mine);
      ::mkdir(mine.c_str(), 0777);
      ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
      EXPECT_FALSE(PrivateDirIn(parent)) << "another account's folder";
    }
    fs::remove_all(parent);
  }
}

}  // namespace
}  // namespace verimo::platform
