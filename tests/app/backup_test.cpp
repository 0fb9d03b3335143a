/*
 * Checks the ZIP backup from the outside: its name and readme under different time zones, then
 * whole exports read back with the unzip tool. The fixture fills a store with proofs that differ
 * in thumbnail, proof file and age, so each entry in the archive, or its absence, follows from one
 * known record. The tests then look at order, contents, file modes and what is left on disk.
 */
#include "app/backup.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/certificates.h"
#include "base/strings.h"
#include "export_util.h"

namespace verimo::app {
namespace {

using testutil::HashOf;
using testutil::MakeProof;

// Switches the time zone for one scope and puts the old one back. The setting belongs to the whole
// process, so nested uses must end in reverse order, as scopes do.
class TZ {
 public:
  explicit TZ(const char* tz) {
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (const char* v = std::getenv("TZ")) old_ = v;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TZ() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty means that TZ was not set at all, which is not the same as set to an empty string; the
  // destructor then removes the variable instead of writing one.
  std::optional<std::string> old_;
};

TEST(Backup, NameAndReadme) {
  const int64_t t = 1'709'644'029'000;  // 2024-03-05 13:07:09 UTC
  // POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC and turns 13:07 into
  // 14:07, while "<-0330>3:30" is behind and gives 09:37. The half-hour zone catches code that
  // handles whole hours only. Zero offset is written as "Z", and the file name uses the same local
  // time without seconds.
  struct Case {
    const char* tz;
    std::string stamp, name;
  } cases[] = {
      {"UTC0", "2024-03-05T13:07:09Z", "Verimo-Backup-2024-03-05_1307.zip"},
      {"CET-1", "2024-03-05T14:07:09+01:00", "Verimo-Backup-2024-03-05_1407.zip"},
      {"<-0330>3:30", "2024-03-05T09:37:09-03:30", "Verimo-Backup-2024-03-05_0937.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    TZ tz(c.tz);
    EXPECT_EQ(BackupFileName(t), c.name);
    EXPECT_EQ(BackupReadme(t, "00112233445566778899aabbccddeeff"),
              "Verimo backup " + c.stamp + "\r\n" +
                  "Device 00112233445566778899aabbccddeeff\r\n"
                  "Each .verimo file in proofs/ is verified with the program: verimo verify --cli <file> <file>.verimo\r\n"
                  "Without Verimo, verimo verify --cli --evidence <folder> <file>.verimo writes an evidence kit (time "
                  "stamps, OpenTimestamps proof, Merkle path); its CHECK.txt lists the commands that check it with "
                  "openssl and ots.\r\n"
                  "The signing key is not included (it is encrypted for this user account and bound to this computer).\r\n");
  }
}

class ExportTest : public ::testing::Test {
 protected:
  // Comes first so that the zone is in force before the app is built and restored after it is
  // gone. The expected entry time relies on UTC.
  TZ tz{"UTC0"};
  testutil::AppFixture f{"http://127.0.0.1:1"};
  testutil::FolderEnv env{f.dir.path(), f.dir / "docs"};
  const std::string a = HashOf("a1"), b = HashOf("b2"), c = HashOf("c3"), gone = HashOf("d4");

  // The last argument of MakeProof sets the age order: a, at 400, is the newest, and the one
  // without a proof file, at 100, is the oldest here.
  void SetUp() override {
    auto& s = *f.store;
    auto pa = MakeProof(a, "a.jpg", "anchored", 400);
    pa.Thumb = true;
    testutil::PutWithFile(s, pa);
    testutil::WriteFile(s.ThumbPath(a), "jpeg bytes of a");
    // Marked as having a thumbnail that is not on disk. The export must leave out the picture and
    // still include the proof.
    auto pb = MakeProof(b, "b.jpg", "queued", 300);
    pb.Thumb = true;  // thumbnail missing
    testutil::PutWithFile(s, pb);
    testutil::PutWithFile(s, MakeProof(c, "c.txt", "sealed", 200));
    // Has a record but no file, so it appears in index.json and gets no entry of its own under
    // proofs/.
    s.PutProof(MakeProof(gone, "gone.txt", "failed", 100));  // no proof file
    // The parts that must stay home, all present on disk.
    s.AddEvent({.Kind = "sealed", .Name = "a.jpg", .Hash = a});
    ASSERT_TRUE(std::filesystem::exists(f.dir / "data/key.json"));
    // A known modification time on one source file.
    struct timespec times[2] = {{1'622'548'800, 0}, {1'622'548'800, 0}};  // 2021-06-01 12:00:00 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, s.ProofPath(a).c_str(), times, 0), 0);
  }

  // zipinfo's lines: permissions, version, system, size, type, method, time, name.
  std::vector<std::vector<std::string>> Listing(const std::string& zip) {
    auto r = testutil::Tool({"unzip", "-Z", "-T", zip});
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : base::Split(r.out, '\n')) {
      std::vector<std::string> cols;
      for (auto& w : base::Split(line, ' '))
        if (!w.empty()) cols.push_back(w);
      // Drops the header and the totals, which lack a ten-character permission field or the eight
      // columns. Splitting on spaces is enough because no entry name here contains one.
      if (cols.size() == 8 && cols[0].size() == 10) rows.push_back(cols);
    }
    return rows;
  }
};

TEST_F(ExportTest, EntriesInOrderWithoutPrivateParts) {
  // Added just now: the export's snapshot has it.
  f.store->PutProof(MakeProof(HashOf("e5"), "late.txt", "failed", 50));
  // Neither folder exists yet, so the export has to create both levels; their modes are checked
  // further down.
  auto zip = Export(*f.app, f.dir / "out/nested");
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(*zip, f.dir / "out/nested/" + BackupFileName(f.clock->NowMs()));

  auto test = testutil::Tool({"unzip", "-t", *zip});
  EXPECT_EQ(test.exit_code, 0) << test.out;

  auto rows = Listing(*zip);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r[7]);
  // Proofs run from newest to oldest, each followed by its thumbnail, and the index, settings and
  // readme close the archive. The two records without a proof file are missing here.
  EXPECT_EQ(names, (std::vector<std::string>{"proofs/" + a + ".verimo", "thumbs/" + a + ".jpg",
                                             "proofs/" + b + ".verimo", "proofs/" + c + ".verimo",
                                             "proofs/index.json", "settings.json", "README.txt"}));
  for (const auto& r : rows) EXPECT_TRUE(r[5].starts_with("def")) << r[7];  // deflate
  ASSERT_FALSE(rows.empty());
  // The proof's entry keeps the time that SetUp gave its source file, not the time of the export.
  EXPECT_EQ(rows[0][6], "20210601.120000");

  // Every record, oldest first: the index an earlier data folder had.
  auto index = testutil::Tool({"unzip", "-p", *zip, "proofs/index.json"});
  auto list = nlohmann::json::parse(index.out);
  std::vector<std::string> hashes;
  for (const auto& p : list) hashes.push_back(p["hash"]);
  // The opposite order to the entries above, and with all five records, including the two that
  // have no file.
  EXPECT_EQ(hashes, (std::vector<std::string>{HashOf("e5"), gone, c, b, a}));
  // No temporary file is left in the data folder.
  for (const auto& e : std::filesystem::directory_iterator(f.dir / "data"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".backup")) << e.path();
  EXPECT_EQ(testutil::Tool({"unzip", "-p", *zip, "thumbs/" + a + ".jpg"}).out, "jpeg bytes of a");
  auto readme = testutil::Tool({"unzip", "-p", *zip, "README.txt"});
  EXPECT_NE(readme.out.find("Device " + f.store->Key().DeviceID() + "\r\n"), std::string::npos);

  // Nothing of the key or the database (the queue, the activity log, the
  // watch state).
  auto all = testutil::Tool({"unzip", "-p", *zip});
  EXPECT_EQ(all.out.find(testutil::ReadAll(f.dir / "data/key.json")), std::string::npos);
  EXPECT_EQ(all.out.find("SQLite format 3"), std::string::npos);

  // The settings, every proof and every sealed path: this account's alone,
  // whatever the umask, in a folder of its own.
  struct stat st {};
  ASSERT_EQ(::stat(zip->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.dir / "out/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((f.dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // No staging folder stays behind.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.dir / "out/nested")) left.push_back(e.path().filename());
  // The archive must be the only thing in its folder.
  EXPECT_EQ(left, std::vector<std::string>{base::BaseName(*zip)});
}

TEST_F(ExportTest, SameMinuteReplacesAndDefaultFolder) {
  ::umask(022);
  // An empty folder argument selects the default, CertDir().
  auto first = Export(*f.app, "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(base::DirName(*first), CertDir());
  // The name has no seconds, so a second export within the minute gets the same path. One
  // remaining file that contains the new proof shows a replacement, not a second copy or a skipped
  // export.
  f.clock->Advance(30'000);  // still the same minute
  f.store->PutProof(MakeProof(HashOf("f6"), "new.txt", "sealed", 999));
  testutil::PutWithFile(*f.store, MakeProof(HashOf("f6"), "new.txt", "sealed", 999));
  auto second = Export(*f.app, "");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(CertDir())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{base::BaseName(*first)});
  auto list = testutil::Tool({"unzip", "-Z1", *second});
  EXPECT_NE(list.out.find("proofs/" + HashOf("f6") + ".verimo"), std::string::npos);
  // The program's own backup folder, found open, is made private again.
  ASSERT_EQ(::chmod(CertDir().c_str(), 0755), 0);
  ASSERT_TRUE(Export(*f.app, ""));
  struct stat st {};
  ASSERT_EQ(::stat(CertDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The third export falls in the same minute too, so this path now holds its archive.
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExportTest, FolderErrorsComeBack) {
  // A regular file where a parent folder is needed makes creation fail whatever the user's rights;
  // a permission-based obstacle would not stop root.
  testutil::WriteFile(f.dir / "blocked", "a file, not a folder");
  auto zip = Export(*f.app, f.dir / "blocked/sub");
  ASSERT_FALSE(zip);
  EXPECT_NE(zip.error().text().find("blocked"), std::string::npos) << zip.error().text();
}

}  // namespace
}  // namespace verimo::app
