// Opening, settings, transactions and the atomic write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

// The settings text expected in the first test spells this value out as firstRun, so the two have
// to be changed together.
constexpr int64_t kT0 = 1'760'000'000'000;

TEST(Store, OpeningAnEmptyFolder) {
  TempDir d;
  // None of these folders exists yet, so opening has to create the whole path and not just the
  // last part.
  std::string dir = d.path() + "/a/b/Verimo";
  auto clock = std::make_shared<base::FakeClock>(kT0);
  auto s = MustOpen(dir, clock);
  ASSERT_TRUE(s);
  // The empty name stands for the store's own folder. It and both subfolders must be open to the
  // owner alone, with mode 0700.
  for (const char* sub : {"", "/proofs", "/thumbs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  Settings got = s->Settings();
  Settings want = DefaultSettings();
  // The time of the first run is the one setting that differs from the defaults after a first
  // open; it is taken from the clock.
  want.FirstRun = kT0;
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.Server, kDefaultServer);
  EXPECT_EQ(got.Mode, "each");
  EXPECT_TRUE(got.ContextMenu);
  // Two letters are enough here because these functions just put a path together. The check for a
  // real hash is made by LoadProofFile and WriteProofFile.
  EXPECT_EQ(s->ProofPath("ab"), dir + "/proofs/ab.verimo");
  EXPECT_EQ(s->ThumbPath("ab"), dir + "/thumbs/ab.jpg");
  EXPECT_EQ(s->LogPath(), dir + "/verimo.log");

  // Written at the first open: indented, fields in order, [] for no
  // watches, a trailing line feed.
  EXPECT_EQ(Slurp(dir + "/settings.json"),
            "{\n"
            "  \"lang\": \"\",\n"
            "  \"server\": \"https://seal.verimo.example\",\n"
            "  \"signerName\": \"\",\n"
            "  \"signerDomain\": \"\",\n"
            "  \"signerVerified\": false,\n"
            "  \"publishManifest\": false,\n"
            "  \"mode\": \"each\",\n"
            "  \"contextMenu\": true,\n"
            "  \"verifyEntry\": false,\n"
            "  \"autostart\": false,\n"
            "  \"watches\": [],\n"
            "  \"firstRun\": 1760000000000\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/verimo.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The journal mode is stored in the database file, so another connection sees it too. Together
  // with the schema version it shows that the first open set up the file completely.
  EXPECT_EQ(DbText(dir + "/verimo.db", "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(DbText(dir + "/verimo.db", "PRAGMA user_version"), "3");
  // Records, queue, events and watch state are kept in the database, so no JSON files for them may
  // appear beside it.
  for (const char* f : {"/proofs/index.json", "/queue.json", "/activity.json", "/watchstate.json"})
    EXPECT_FALSE(Exists(dir + f)) << f;
}

// Every change is committed when its call returns; a change inside
// Atomically only when the function returns, all together.
TEST(Store, ChangesAreCommittedWhenTheyHappen) {
  TempDir d;
  auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
  ASSERT_TRUE(s);
  const std::string db = d / "verimo.db";
  s->PutProof({.Hash = H(1), .Name = "a", .Status = "queued"});
  EXPECT_EQ(DbText(db, "SELECT count(*) FROM proofs"), "1");
  std::string inside;
  wire::SubmitItem seal;
  seal.Hash = H(2);
  auto done = s->Atomically([&] {
    s->PutProof({.Hash = H(2), .Name = "b", .Status = "queued"});
    (void)s->Enqueue({seal});
    s->AddEvent({.Kind = "sealed", .Name = "b"});
    // The counts are taken from outside the store's transaction and joined as text. "10" means one
    // proof and no queue entry: neither the second record nor its seal can be seen before the
    // commit. Afterwards "211" stands for two proofs, one queue entry and one event.
    inside = DbText(db, "SELECT count(*) FROM proofs") + DbText(db, "SELECT count(*) FROM queue");
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(inside, "10");
  EXPECT_EQ(DbText(db, "SELECT count(*) FROM proofs") + DbText(db, "SELECT count(*) FROM queue") +
                DbText(db, "SELECT count(*) FROM events"),
            "211");
  // Counts by status follow every change.
  s->UpdateProof(H(1), [](Proof& p) { p.Status = "anchored"; });
  EXPECT_EQ(s->ProofCounts(), (std::map<std::string, int>{{"anchored", 1}, {"queued", 1}}));
}

// The page's questions read the last committed state beside a transaction
// another thread holds open, instead of waiting for it; the thread inside
// the transaction sees its own changes.
TEST(Store, ReadsDoNotWaitForAnotherThreadsTransaction) {
  TempDir d;
  auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
  ASSERT_TRUE(s);
  s->PutProof({.Hash = H(1), .Name = "report one", .Status = "queued"});
  // The two promises fix the order of the threads. The writer sets `opened` once its record is put
  // and then waits for `release`, so the reads below are sure to fall inside the open transaction.
  // `inside` is written before that and read after the join, so it needs no lock.
  std::promise<void> opened, release;
  std::shared_future<void> go = release.get_future().share();
  size_t inside = 0;
  std::thread writer([&] {
    (void)s->Atomically([&] {
      s->PutProof({.Hash = H(2), .Name = "report two", .Status = "sealed"});
      inside = s->ListProofs("report", "all", 0, 10).Total;
      opened.set_value();
      go.wait();
    });
  });
  opened.get_future().wait();
  // Each of these would block until the release below if it waited for the
  // writer; they run while the transaction is open.
  const auto page = s->ListProofs("report", "all", 0, 10);
  const auto first = s->ListProofs("", "all", 0, 10);
  const auto counts = s->ProofCounts();
  // Asking for a record that is not committed yet is no error: H(2) is simply missing from the
  // answer, so one record comes back for two hashes.
  const auto records = s->GetRecords({H(1), H(2)});
  const auto statuses = s->StatusCounts({H(1), H(2)});
  // The writer waits for this, so it has to come before the join. The results are checked after
  // the join, because leaving the test with a thread that can still be joined would end the
  // program.
  release.set_value();
  writer.join();
  EXPECT_EQ(inside, 2u);
  EXPECT_EQ(page.Total, 1u);
  EXPECT_EQ(first.Total, 1u);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"queued", 1}}));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"queued", 1}}));
  // Once committed, the next question sees the change.
  EXPECT_EQ(s->ListProofs("report", "all", 0, 10).Total, 2u);
  EXPECT_EQ(s->ProofCounts(), (std::map<std::string, int>{{"queued", 1}, {"sealed", 1}}));
}

// Two stores never write one database: the second open of a folder is
// refused as busy until the first closes.
TEST(Store, OneOpenStorePerFolder) {
  TempDir d;
  auto first = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
  ASSERT_TRUE(first);
  auto second = Store::Open(d.path(), {.clock = std::make_shared<base::FakeClock>(kT0)});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kFolderBusy)) << second.error().text();
  // An explicit close is enough to free the folder; the first store object still exists when the
  // folder is opened again.
  first->Close();
  EXPECT_TRUE(Store::Open(d.path(), {.clock = std::make_shared<base::FakeClock>(kT0)}));
}

// A newer schema than the program knows is refused, not misread.
TEST(Store, DatabaseOfANewerVersionIsRefused) {
  TempDir d;
  {
    // The block closes the store before the file is changed from outside. If it stayed open, the
    // later open would fail as busy and not because of the version.
    auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
    ASSERT_TRUE(s);
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((d / "verimo.db").c_str(), &h), SQLITE_OK);
  // Only the version number is raised, to 99; the tables are still the ones this program made. The
  // refusal must therefore rest on the number alone.
  ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  auto s = Store::Open(d.path(), {.clock = std::make_shared<base::FakeClock>(kT0)});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("newer version"), std::string::npos) << s.error().text();
}

// A database of the first version filed test-network seals under
// "anchored"; opened again, they are listed under their own filter.
TEST(Store, FirstVersionTestSealsMoveOutOfAnchored) {
  TempDir d;
  {
    auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
    ASSERT_TRUE(s);
    s->PutProof({.Hash = std::string(64, 'a'), .Name = "a", .Status = "test", .Created = 1});
    s->PutProof({.Hash = std::string(64, 'b'), .Name = "b", .Status = "anchored", .Created = 2});
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((d / "verimo.db").c_str(), &h), SQLITE_OK);
  // This puts the file into the state of the first version: the test seal is in group 0, where the
  // anchored ones are, and the version is 1. The next open finds the old number and has to move
  // the record itself.
  ASSERT_EQ(sqlite3_exec(h, "UPDATE proofs SET grp = 0 WHERE status = 'test'; PRAGMA user_version = 1", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ListProofs("", "anchored", 0, 10).Total, 1u);
  EXPECT_EQ(s->ListProofs("", "test", 0, 10).Total, 1u);
  // The number must be raised along with the move, so that the file counts as current from then
  // on.
  EXPECT_EQ(DbText(d.path() + "/verimo.db", "PRAGMA user_version"), "3");
}

// Defaults fill only keys that are absent; corrupt files give defaults.
TEST(Store, SettingsFileOverDefaults) {
  // An empty server or mode is treated like an absent one, while a false contextMenu is a real
  // choice and stays. Text that cannot be parsed is dropped as a whole: in the truncated case the
  // "de" before the break must not be taken over.
  struct Case {
    const char* name;
    std::string file;
    std::function<void(Settings&)> want;  // applied to the defaults
  } cases[] = {
      {"empty server and no mode", R"({"server":"","lang":"de"})", [](Settings& s) { s.Lang = "de"; }},
      {"empty mode", R"({"mode":""})", [](Settings&) {}},
      {"context menu off stays off", R"({"contextMenu":false})", [](Settings& s) { s.ContextMenu = false; }},
      {"own server and package mode", R"({"server":"https://x.test","mode":"package","firstRun":5})",
       [](Settings& s) {
         s.Server = "https://x.test";
         s.Mode = "package";
         s.FirstRun = 5;
       }},
      {"null members and unknown keys", R"({"contextMenu":null,"lang":null,"zzz":[1,2]})", [](Settings&) {}},
      {"wrong type leaves the default", R"({"contextMenu":"no","autostart":true})",
       [](Settings& s) { s.Autostart = true; }},
      {"watches", R"({"watches":[{"id":"00112233aabbccdd","path":"/w","recursive":true,"sealed":4}]})",
       [](Settings& s) { s.Watches = {Watch{.ID = "00112233aabbccdd", .Path = "/w", .Recursive = true, .Sealed = 4}}; }},
      {"truncated JSON", R"({"lang":"de","contextMenu":fal)", [](Settings&) {}},
      {"not an object", R"([1,2,3])", [](Settings&) {}},
      {"empty file", "", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    // The file is written before the store is opened, as that is when the settings are read. Each
    // case has a folder of its own, so nothing is carried over from the one before.
    Spit(d / "settings.json", c.file);
    auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>(kT0));
    ASSERT_TRUE(s) << c.name;
    Settings want = DefaultSettings();
    want.FirstRun = kT0;
    // The case is applied after FirstRun is set from the clock, so a file that brings its own
    // value, such as 5, has the last word.
    c.want(want);
    EXPECT_EQ(s->Settings(), want) << c.name;
  }
}

TEST(Store, CloseTwiceAndEverythingIsOnDisk) {
  TempDir d;
  auto clock = std::make_shared<base::FakeClock>(kT0);
  auto s = MustOpen(d.path(), clock);
  ASSERT_TRUE(s);
  s->UpdateSettings([](Settings& x) { x.Lang = "fr"; });
  s->PutProof({.Hash = H(1), .Name = "a.txt", .Kind = 2, .Status = "queued"});
  (void)s->Enqueue({wire::SubmitItem{}});
  s->AddEvent({.Kind = "sealed", .Name = "a.txt"});
  s->SetWatchFile("w", "x/y.txt", {.Size = 1, .Mod = 2, .Hash = ""});
  s->Close();
  // Close may be called again at any time, as the destructor does it too. The second call must not
  // fail on the database that is already closed.
  s->Close();  // returns at once
  for (const char* f : {"settings.json", "verimo.db"}) EXPECT_TRUE(Exists(d / f)) << f;
  // The last connection's close leaves no log beside the database.
  EXPECT_FALSE(Exists(d / "verimo.db-wal"));
  s.reset();  // the destructor closes again, harmlessly

  auto again = MustOpen(d.path(), clock);
  // One change of each kind was made before the close, so each of the checks below covers another
  // part of what has to survive it.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Settings().Lang, "fr");
  EXPECT_EQ(again->Settings().FirstRun, kT0);
  EXPECT_TRUE(again->GetProof(H(1)));
  EXPECT_EQ(again->QueueLen(), 1u);
  EXPECT_EQ(again->Events(5).size(), 1u);
  EXPECT_EQ(again->WatchState("w").at("x/y.txt"), (FileState{.Size = 1, .Mod = 2}));
}

TEST(Store, SnapshotsAreCopies) {
  TempDir d;
  auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>());
  ASSERT_TRUE(s);
  s->UpdateSettings([](Settings& x) { x.Watches.push_back({.ID = "a", .Path = "/a"}); });
  Settings copy = s->Settings();
  copy.Watches[0].Path = "/changed";
  copy.Watches.push_back({.ID = "b"});
  // An update that changes nothing is used here to get the returned settings. They must be a copy
  // as well, so clearing the watches in them leaves the store's own list alone.
  Settings returned = s->UpdateSettings([](Settings&) {});
  returned.Watches.clear();
  EXPECT_EQ(s->Settings().Watches.size(), 1u);
  EXPECT_EQ(s->Settings().Watches[0].Path, "/a");

  s->PutProof({.Hash = H(1), .Name = "a"});
  auto p = s->GetProof(H(1));
  p->Name = "changed";
  auto list = s->Proofs();
  list[0].Name = "changed";
  EXPECT_EQ(s->GetProof(H(1))->Name, "a");

  (void)s->Enqueue({wire::SubmitItem{}});
  auto due = s->DueQueue(10);
  due[0].Attempts = 99;
  // The queue is asked again instead of looking at the same list, because only a fresh answer
  // shows that the 99 did not reach the store.
  EXPECT_EQ(s->DueQueue(10)[0].Attempts, 0);

  s->SetWatchFile("w", "f", {.Size = 1});
  auto ws = s->WatchState("w");
  ws["f"].Size = 9;
  EXPECT_EQ(s->WatchState("w").at("f").Size, 1);
}

// A newer snapshot is never overwritten by an older one, whoever flushes.
TEST(Store, ConcurrentFlushesKeepTheNewestState) {
  TempDir d;
  auto s = MustOpen(d.path(), std::make_shared<base::FakeClock>());
  ASSERT_TRUE(s);
  std::atomic<bool> stop{false};
  // This thread flushes without pause, so that its writes fall between an update and the flush
  // below. The danger is a snapshot with number i - 1, taken here and written after the newer one.
  std::thread other([&] {
    while (!stop) s->Flush();
  });
  for (int i = 1; i <= 300; ++i) {
    s->UpdateSettings([i](Settings& x) { x.SignerName = std::to_string(i); });
    s->Flush();
    // After the loop's own flush the file must hold the number just set, whichever thread wrote
    // it. Parsing throws on broken text, so a file caught half written would fail the test as
    // well.
    auto j = nlohmann::json::parse(Slurp(d / "settings.json"));
    ASSERT_EQ(j["signerName"], std::to_string(i));
  }
  // The flag has to be set before the join, as the other thread's loop ends on nothing else.
  stop = true;
  other.join();
}

}  // namespace
}  // namespace verimo::store
