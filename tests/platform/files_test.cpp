/*
 * Exercises the file layer against a real folder. Each test makes its own TempDir, builds the
 * starting state with plain streams, system calls or std::filesystem, and reads the outcome back
 * with Slurp, ModeOf or a directory listing, so a mistake in the layer cannot hide behind the
 * layer's own reading. Counting the entries of the folder is how leftover temporary files are
 * caught.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/subprocess.h"

namespace verimo::platform {
namespace {

using testutil::TempDir;

// A file that cannot be opened gives "", the same as an empty one, so a caller that cares must
// check for existence separately.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next call looks at it.
void Spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The mask 07777 keeps the setuid, setgid and sticky bits too, so a stray one fails a comparison
// with 0755. A failed stat gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WriteFileAtomic, ReplacesWithPrivateFile) {
  TempDir d;
  std::string p = d / "f.json";
  Spit(p + ".tmp", "stale");
  ::chmod((p + ".tmp").c_str(), 0644);
  for (auto dur : {Durability::kSynced, Durability::kRenameOnly}) {
    // Truncating keeps the mode, so in the second round the file is already 0600; the first round
    // is the one that shows a mode being replaced.
    Spit(p, "old contents");
    ASSERT_TRUE(WriteFileAtomic(p, "new", dur));
    EXPECT_EQ(Slurp(p), "new");
    // A file at the old fixed temporary name is not ours: left alone.
    EXPECT_EQ(Slurp(p + ".tmp"), "stale");
    // Two entries are the target and the stale ".tmp"; a third would be a temporary file left
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 2);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(WriteFileAtomic, FailedRenameLeavesNoTemporaryFile) {
  TempDir d;
  std::string p = d / "dir";
  ::mkdir(p.c_str(), 0700);
  ::mkdir((p + "/inside").c_str(), 0700);  // a non-empty folder cannot be replaced
  auto r = WriteFileAtomic(p, "x");
  ASSERT_FALSE(r);
  // The text must name the step that failed: the folder in the way only matters once the new
  // contents are moved into place.
  EXPECT_NE(r.error().text().find("rename"), std::string::npos) << r.error().text();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);
  auto r2 = WriteFileAtomic(d / "missing/f", "x");
  EXPECT_FALSE(r2);
}

// Concurrent writers of one path: their bytes must never mix.
TEST(WriteFileAtomic, ConcurrentWritersNeverMix) {
  TempDir d;
  std::string p = d / "proof.verimo";
  // The sizes differ as well as the letters, so a short write over a longer file would show as b's
  // followed by a's.
  std::string a(1 << 20, 'a'), b(1 << 19, 'b');
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) (void)WriteFileAtomic(p, t % 2 ? a : b, Durability::kRenameOnly);
    });
  for (int i = 0; i < 40; ++i) {
    std::string got = Slurp(p);
    // Until the first rename the path does not exist and Slurp gives "".
    if (!got.empty()) {
      ASSERT_TRUE(got == a || got == b) << "mixed file of " << got.size() << " bytes";
    }
  }
  for (auto& t : ts) t.join();
  // With the writers joined the file must exist, so an empty result no longer passes.
  std::string got = Slurp(p);
  EXPECT_TRUE(got == a || got == b);
}

TEST(WriteFileAtomic, GivesExactlyTheModeAskedFor) {
  TempDir d;
  // Under this mask a mode merely passed to open would come out as 0755 & ~077 = 0700, so the test
  // fails unless the mode is set explicitly.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(d / "script", "#!/bin/sh\n", Durability::kRenameOnly, 0755));
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(d / "script"), 0755u);
}

TEST(CopyFileAtomic, KeepsThePreviousCopyAndLeavesNoTemporaryFile) {
  TempDir d;
  Spit(d / "one", "version one");
  Spit(d / "two", "version two");
  const std::string dst = d / "bin";
  ASSERT_TRUE(CopyFileAtomic(d / "one", dst, 0755, true));
  EXPECT_EQ(Slurp(dst), "version one");
  // There was nothing to keep on the first copy, so no ".old" may appear.
  EXPECT_FALSE(std::filesystem::exists(dst + ".old"));
  EXPECT_EQ(ModeOf(dst), 0755u);
  ASSERT_TRUE(CopyFileAtomic(d / "two", dst, 0755, true));
  EXPECT_EQ(Slurp(dst), "version two");
  EXPECT_EQ(Slurp(dst + ".old"), "version one");
  // A source that cannot be read leaves both copies alone.
  auto r = CopyFileAtomic(d / "missing", dst, 0755, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + d / "missing" + ": no such file or directory");
  EXPECT_EQ(Slurp(dst), "version two");
  EXPECT_EQ(Slurp(dst + ".old"), "version one");
  // The four are "one", "two", "bin" and "bin.old".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 4);
}

TEST(MakeDirs, CreatesParentsWithTheModeAndNamesWhatIsInTheWay) {
  TempDir d;
  ASSERT_TRUE(MakeDirs(d / "a/b/c", 0700));
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(d / sub), 0700u) << sub;
  EXPECT_TRUE(MakeDirs(d / "a/b", 0755));  // already there: fine, mode unchanged
  EXPECT_EQ(ModeOf(d / "a/b"), 0700u);

  Spit(d / "file", "x");
  // A plain file blocks the path at its end, one level up and two levels up. The message names the
  // whole path asked for, not the part that blocks it.
  struct Case {
    std::string path, want;
  } cases[] = {
      {d / "file", "mkdir " + d / "file" + ": not a directory"},
      {d / "file/sub", "mkdir " + d / "file/sub" + ": not a directory"},
      {d / "file/sub/deeper", "mkdir " + d / "file/sub/deeper" + ": not a directory"},
      {"", "mkdir: empty folder name"},
  };
  for (const auto& c : cases) {
    auto r = MakeDirs(c.path, 0700);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ReadFile, WholeBoundedAndTellsAbsenceApart) {
  TempDir d;
  Spit(d / "f", std::string(100000, 'x'));
  auto all = ReadFile(d / "f");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100000u);
  // The limit is inclusive: 100000 bytes pass a limit of 100000 and fail one of 99999.
  EXPECT_TRUE(ReadFile(d / "f", 100000));
  auto big = ReadFile(d / "f", 99999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "read " + d / "f" + ": larger than 99999 bytes");
  auto missing = ReadFile(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("ENOENT"));
  auto folder = ReadFile(d.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().Is("ENOENT"));
}

TEST(ListDir, SortedInByteOrder) {
  TempDir d;
  for (const char* n : {"b", "B", "a", ".hidden", "ä"}) Spit(d / n, "");
  auto names = ListDir(d.path(), true);
  ASSERT_TRUE(names);
  // Bytes decide, not the locale: '.' is 0x2E, 'B' 0x42, 'a' 0x61, and the UTF-8 form of "ä"
  // starts with 0xC3, which must compare as unsigned to come last.
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "b", "ä"}));
  EXPECT_FALSE(ListDir(d / "none"));
}

TEST(WalkFolder, DepthFirstInOrderWithoutLinks) {
  TempDir d;
  std::filesystem::create_directories(d / "root/b/skip");
  std::filesystem::create_directories(d / "root/a");
  Spit(d / "root/c.txt", "ccc");
  Spit(d / "root/a/x.txt", "x");
  Spit(d / "root/b/y.pdf", "y");
  Spit(d / "root/b/skip/z.txt", "z");
  Spit(d / "outside.txt", "o");
  std::filesystem::create_symlink(d / "outside.txt", d / "root/link.txt");
  // This link leads back above the root, so a walk that followed it would go round in circles.
  std::filesystem::create_directory_symlink(d.path(), d / "root/loop");

  std::vector<std::string> files, folders;
  FolderWalk w;
  w.sorted = true;
  w.enter = [](std::string_view n) { return n != "skip"; };
  w.want = [](std::string_view n) { return n != "y.pdf"; };
  w.file = [&](const std::string& rel, const FileInfo& i) { files.push_back(rel + ":" + std::to_string(i.size)); };
  w.folder = [&](const std::string& rel, const FileInfo& i) {
    EXPECT_EQ(i.kind, FileKind::kFolder);
    folders.push_back(rel);
  };
  ASSERT_TRUE(WalkFolder(d / "root", w));
  EXPECT_EQ(files, (std::vector<std::string>{"a/x.txt:1", "c.txt:3"}));
  // The root itself is reported as "". A folder that `enter` turns down is not reported, while "b"
  // is, although none of its files are wanted.
  EXPECT_EQ(folders, (std::vector<std::string>{"", "a", "b"}));

  auto r = WalkFolder(d / "root/c.txt", w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + d / "root/c.txt" + ": not a directory");
}

TEST(CloseFolderToOthers, OnlyOwnOpenFolders) {
  TempDir d;
  ASSERT_TRUE(MakeDirs(d / "open", 0755));
  ::chmod((d / "open").c_str(), 0755);
  EXPECT_EQ(CloseFolderToOthers(d / "open", false), 0755u);
  EXPECT_EQ(ModeOf(d / "open"), 0700u);
  // The result is the old mode when something was changed; a folder that is already closed, or
  // missing, gives 0.
  EXPECT_EQ(CloseFolderToOthers(d / "open", false), 0u);
  EXPECT_EQ(CloseFolderToOthers(d / "none", true), 0u);
}

}  // namespace
}  // namespace verimo::platform
