// The folder watcher on a fake clock: passes are driven by hand, so the
// settling rule is exercised without sleeping.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/app_test_util.h"
#include "app/watch.h"
#include "base/strings.h"
#include "core/fingerprint.h"

namespace verimo {
namespace {

namespace fs = std::filesystem;
using testutil::AppFixture;

// Drives the folder watcher by hand in a temporary folder, with a fake clock deciding when a file
// has been quiet long enough to seal. Put and Touch change files, scan and Pass look at them, and
// the outcome is read back from the store's proofs, watch states and settings. Sealing takes two
// looks: one records a file as pending, and another, at least the settling time later, seals it if
// it is unchanged. Step runs one round of the watcher's loop and returns the time of the next, so
// the event tests need no thread.
struct WatchFixture : AppFixture {
  app::Watcher watcher{*app};
  std::string folder = dir / "in";
  int64_t mtime = 1'700'000'000;  // seconds; every write gets a fresh one

  // The folder has to exist before Add, because AddWatch refuses a path that is not a folder.
  WatchFixture() : AppFixture("http://127.0.0.1:1") { fs::create_directories(folder); }
  // Runs while the base fixture's app and store still exist, since the watcher refers to the app.
  // Some tests have called Stop by then, so this can be the second call.
  ~WatchFixture() { watcher.Stop(); }

  // Writes a file in the watched folder with a modification time of its own.
  std::string Put(const std::string& rel, const std::string& content) {
    std::string p = folder + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream closes at the end of this statement. The data is thus on disk before
    // Touch sets the time; a later flush would replace that time with the real one.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    Touch(rel);
    return p;
  }
  void Touch(const std::string& rel) {
    // Initializers in braces run left to right, so the increment comes first and access and
    // modification time are equal. The first write gets 1,700,000,001, the next 1,700,000,002. Two
    // writes therefore never share a time, however fast the test runs.
    timespec ts[2] = {{++mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + rel).c_str(), ts, 0), 0);
  }
  // With existing false, the files already in the folder become the baseline: they are recorded as
  // known and do not seal while their time stays the same.
  store::Watch Add(bool versions, bool existing, const std::string& patterns = "", bool recursive = true) {
    auto w = watcher.AddWatch(folder, recursive, patterns, versions, existing);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return *w;
  }
  // Reads the watch back from the settings, so counters and changes made since Add are included.
  // An unknown ID gives a default Watch.
  store::Watch Current(const std::string& id) {
    for (auto& w : store->Settings().Watches)
      if (w.ID == id) return w;
    return {};
  }
  // A scan, then another one the settling time later: what is stable seals.
  void Settle(const std::string& id) {
    watcher.scan(Current(id));
    // Advancing by exactly the settling time is enough, as the limit itself counts as settled.
    clock->Advance(app::kWatchSettleMs);
    watcher.scan(Current(id));
  }
  static std::string Sha(const std::string& content) { return core::SHA256Hex(content); }
  size_t ProofCount() { return store->Proofs().size(); }
  // The watcher's loop rounds as the loop would run them: `ms` on, one round.
  int64_t StepAfter(int64_t ms) {
    clock->Advance(ms);
    // The result is a point on the fake clock, not a delay; subtract NowMs to get the pause.
    return watcher.Step();
  }
  // Runs the loop's rounds, each at the moment the previous one asked for,
  // until the clock would pass `until`.
  void RunUntil(int64_t until) {
    // The max keeps the clock from running backwards when a round asks for a moment already past.
    // With the clock at 1000 and until at 5000, an answer of 800 repeats the round at 1000, 4000
    // moves the clock there for another round, and 6000 ends the loop, leaving the clock at 5000.
    for (int64_t next = watcher.Step(); next <= until; next = watcher.Step()) clock->Set(std::max(next, clock->NowMs()));
    clock->Set(until);
  }
  // An ID without a status reads as a default WatchStatus here, so tests that ask whether a status
  // exists use count() on the map instead.
  app::WatchStatus StatusOf(const std::string& id) { return watcher.Status()[id]; }
};

// Tells whether a file was written between two looks. Replacing it by renaming a new file over it
// changes the inode, and writing in place changes the time, so both are compared.
struct FileId {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
FileId Identify(const std::string& path) {
  // The struct keyword is needed because the function stat hides the type of the same name. The
  // braces zero the result in case the call fails.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The file is first seen at 0 ms and seen changed at 2000, which restarts the wait. At 4999 only
// 2999 ms have passed since then, so nothing seals; at 5000 the 3000 ms are complete.
TEST(Watch, FileIsSealedOnlyAfterItStoppedChanging) {
  WatchFixture f;
  f.Put("old.txt", "baseline");
  auto w = f.Add(false, false);

  f.Put("scan.pdf", "x");
  f.watcher.scan(w);
  EXPECT_EQ(f.watcher.Status()[w.ID].Pending, 1);
  f.clock->Advance(2000);
  f.Put("scan.pdf", "xy");  // still growing: the wait starts again
  f.watcher.scan(w);
  f.clock->Advance(2999);
  f.watcher.scan(w);
  EXPECT_EQ(f.ProofCount(), 0u);

  f.clock->Advance(1);
  f.watcher.scan(w);
  auto p = f.store->GetProof(f.Sha("xy"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Source, "watch");
  EXPECT_EQ(p->WatchID, w.ID);
  EXPECT_EQ(p->Name, "scan.pdf");
  EXPECT_EQ(p->Prev, "");
  EXPECT_EQ(f.ProofCount(), 1u);  // the baseline file stays known

  auto st = f.watcher.Status()[w.ID];
  // Two files are listed, the baseline one and the sealed one, and none is waiting.
  EXPECT_EQ(st, (app::WatchStatus{2, 0, f.clock->NowMs(), "", false}));
  auto cur = f.Current(w.ID);
  EXPECT_EQ(cur.Sealed, 1);
  EXPECT_EQ(cur.LastScan, f.clock->NowMs());
  auto jobs = f.app->Jobs().List(10);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Source, "watch");
  EXPECT_EQ(jobs[0].Title, "scan.pdf");
  EXPECT_EQ(jobs[0].FilesDone, 1);
  // Two bytes, the size of "xy": the job counts the content that was sealed, not the shorter one
  // seen first.
  EXPECT_EQ(jobs[0].BytesTotal, 2);
  EXPECT_EQ(f.store->WatchState(w.ID)["scan.pdf"].Hash, f.Sha("xy"));

  // Known now: later scans leave it alone.
  f.clock->Advance(10000);
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 1u);
}

// A new time makes the watcher look at the content again, but content that already has a proof is
// not sealed a second time. The state is still brought up to date.
TEST(Watch, TouchedFileAndKnownContentSealNothing) {
  WatchFixture f;
  auto w = f.Add(false, true);
  f.Put("a.txt", "alpha");
  f.Settle(w.ID);
  ASSERT_EQ(f.ProofCount(), 1u);

  f.Touch("a.txt");  // new time, same content
  f.Put("b.txt", "alpha");  // content sealed already under another name
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 1u);
  auto states = f.store->WatchState(w.ID);
  // The three writes took the times ending in 001, 002 and 003. The touch of a.txt was the second,
  // one before the current mtime, and states hold nanoseconds.
  EXPECT_EQ(states["a.txt"].Mod, (f.mtime - 1) * 1'000'000'000);
  EXPECT_EQ(states["b.txt"].Hash, f.Sha("alpha"));
  EXPECT_EQ(f.Current(w.ID).Sealed, 1);
}

// The second version is sealed in all four cases; what differs is its Prev link. The link needs
// versions switched on and an old proof that is neither failed nor foreign.
TEST(Watch, NewVersionsLinkToTheOldProofOnlyWhenItIsUsable) {
  struct Case {
    const char* name;
    bool versions;
    std::function<void(store::Proof&)> old_proof;
    bool want_prev;
  } cases[] = {
      {"versions on", true, [](store::Proof&) {}, true},
      {"versions off", false, [](store::Proof&) {}, false},
      {"old proof failed", true, [](store::Proof& p) { p.Status = "failed"; }, false},
      {"old proof foreign", true, [](store::Proof& p) { p.Foreign = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchFixture f;
    auto w = f.Add(c.versions, true);
    f.Put("doc.txt", "v1");
    f.Settle(w.ID);
    // Alters the stored proof of v1 before v2 appears, so the watcher meets it in that state when
    // it looks for a predecessor.
    ASSERT_TRUE(f.store->UpdateProof(f.Sha("v1"), c.old_proof));
    f.Put("doc.txt", "v2");
    f.Settle(w.ID);
    auto p = f.store->GetProof(f.Sha("v2"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Prev, c.want_prev ? f.Sha("v1") : "");
  }
}

// Without versions the baseline stores no hash, so a touched file cannot be told from a changed
// one and is sealed.
TEST(Watch, BaselineFileWithoutHashIsSealedWhenItsTimeChanges) {
  WatchFixture f;
  f.Put("kept.txt", "same");
  auto w = f.Add(false, false);
  EXPECT_EQ(f.store->WatchState(w.ID)["kept.txt"].Hash, "");
  // The time is still the one in the baseline, so waiting alone seals nothing.
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 0u);
  f.Touch("kept.txt");
  f.Settle(w.ID);
  EXPECT_TRUE(f.store->GetProof(f.Sha("same")));
}

// With versions on, the baseline stores the hash as well. The touched file is recognized as the
// same content and gets no proof.
TEST(Watch, BaselineWithVersionsRecordsHashesAndLinksChanges) {
  WatchFixture f;
  f.Put("kept.txt", "same");
  auto w = f.Add(true, false);
  EXPECT_EQ(f.store->WatchState(w.ID)["kept.txt"].Hash, f.Sha("same"));
  f.Touch("kept.txt");
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 0u);
}

// Endings such as .verimo and .crdownload are matched in either letter case, but Thumbs.db only as
// spelled, so THUMBS.DB is sealed. A tilde counts at the end or in a leading "~$", not in the
// middle as in a~b.txt.
TEST(Watch, IgnoredNames) {
  struct {
    const char* name;
    bool ignored;
  } cases[] = {
      {"Thumbs.db", true},      {"~$report.docx", true},  {".hidden", true},       {"backup.tmp", true},
      {"movie.mp4.part", true}, {"verimo_1a2b3c4d5e6f.pdf", true}, {"desktop.ini", true}, {".DS_Store", true},
      {"notes.txt~", true},     {"Proof.VERIMO", true},   {"DL.CRDOWNLOAD", true}, {"THUMBS.DB", false},
      {"report.pdf", false},    {"verimo.pdf", false},    {"a~b.txt", false},
  };
  WatchFixture f;
  auto w = f.Add(false, true);
  int sealed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(app::Ignored(c.name), c.ignored) << c.name;
    // The name is part of the content to keep the contents distinct; equal ones would share a
    // proof and upset the count.
    f.Put(c.name, std::string("content of ") + c.name);
    if (!c.ignored) ++sealed;
  }
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), static_cast<size_t>(sealed));
  EXPECT_TRUE(f.store->GetProof(f.Sha("content of THUMBS.DB")));
  // Ignored files are left out of the file count too, not just out of sealing.
  EXPECT_EQ(f.watcher.Status()[w.ID].Files, sealed);
}

// Items are separated by commas, semicolons or white space, and an item without wildcards is an
// ending after a dot. So "invoice.pdf" matches 2024.invoice.pdf but not invoice.pdf itself. Items
// with wildcards must cover the whole name, ignoring case: in "a*b*c" against aXbYbZc the stars
// can take X and YbZ, while aXbYbZ fails for want of a final c.
TEST(Watch, Patterns) {
  struct {
    const char* patterns;
    const char* name;
    bool match;
  } cases[] = {
      {"pdf; .jpg, *.png", "report.PDF", true},
      {"pdf; .jpg, *.png", "photo.jpg", true},
      {"pdf; .jpg, *.png", "image.png", true},
      {"pdf; .jpg, *.png", "notes.txt", false},
      {"pdf; .jpg, *.png", "pdf", false},
      {"invoice.pdf", "2024.invoice.pdf", true},
      {"invoice.pdf", "invoice.pdf", false},
      {"invoice.pdf", "report.pdf", false},
      {"", "anything", true},
      {" ,;\n ", "anything", true},
      {"scan_??.tif", "scan_01.TIF", true},
      {"scan_??.tif", "scan_1.tif", false},
      {"img[0-9].jpg", "IMG7.jpg", true},
      {"img[0-9].jpg", "imgx.jpg", false},
      {"[^a-c]*.txt", "d.txt", true},
      {"[!a-c]*.txt", "b.txt", false},
      {"[]]x", "]x", true},
      {"[a-", "a", false},      // malformed: nothing
      {"[z-a]*", "m", false},   // malformed range
      {"[a- pdf", "x.pdf", true},  // a malformed item does not spoil the others
      {"?x.txt", "Äx.txt", true},  // one character, not one byte
      {"ä*", "Äpfel.txt", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::MatchPatterns(c.patterns, c.name), c.match) << '"' << c.patterns << "\" vs " << c.name;
}

TEST(Watch, ListingFollowsTheWatchRules) {
  WatchFixture f;
  f.Put("top.pdf", "1");
  // Taken now because the next Put moves mtime on.
  const int64_t top_mod = f.mtime * 1'000'000'000;
  f.Put("top.txt", "2");
  f.Put("sub/deep/inner.pdf", "3");
  f.Put(".git/obj.pdf", "4");
  f.Put("$Recycle.Bin/gone.pdf", "5");
  // Links are left out of the listing, whether they lead to a file or a folder. Following them
  // would list the same content under a second name.
  fs::create_symlink(f.folder + "/top.pdf", f.folder + "/link.pdf");
  fs::create_directory_symlink(f.folder + "/sub", f.folder + "/linked");

  // Never added to the watcher: listFolder works from the fields of the watch it is given.
  store::Watch w;
  w.Path = f.folder;
  w.Patterns = "pdf";
  auto rels = [&] {
    auto l = f.watcher.listFolder(w);
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (auto& x : *l) {
      out.push_back(x.rel);
      EXPECT_EQ(x.path, f.folder + "/" + x.rel);
    }
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Recursive is still false, so the files in subfolders do not appear.
  EXPECT_EQ(rels(), (std::vector<std::string>{"top.pdf"}));
  w.Recursive = true;
  // Even with recursion, .git and $Recycle.Bin are not entered, though both hold a matching pdf.
  EXPECT_EQ(rels(), (std::vector<std::string>{"sub/deep/inner.pdf", "top.pdf"}));
  auto l = f.watcher.listFolder(w);
  for (auto& x : *l)
    if (x.rel == "top.pdf") {
      EXPECT_EQ(x.mod, top_mod);
      EXPECT_EQ(x.size, 1);
    }

  w.Path = f.folder + "/top.pdf";
  auto bad = f.watcher.listFolder(w);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("not a folder"), std::string::npos);
}

TEST(Watch, RenamedFolderIsMissingUntilItComesBack) {
  WatchFixture f;
  f.Put("a.txt", "a");
  auto w = f.Add(false, false);
  f.Put("b.txt", "b");
  f.watcher.scan(w);
  // Both files count as listed, but only b.txt is waiting, since a.txt belongs to the baseline.
  EXPECT_EQ(f.watcher.Status()[w.ID], (app::WatchStatus{2, 1, f.clock->NowMs(), "", false}));

  fs::rename(f.folder, f.dir / "away");
  f.clock->Advance(5000);
  f.watcher.Pass();
  // Counts and waiting files stay as they were; only the time and error move.
  EXPECT_EQ(f.watcher.Status()[w.ID], (app::WatchStatus{2, 1, f.clock->NowMs(), "missing", false}));
  EXPECT_EQ(f.ProofCount(), 0u);

  fs::rename(f.dir / "away", f.folder);
  // The missing spell did not reset the wait. b.txt was first seen 5000 ms ago, more than the
  // settling time, and the rename kept its modification time, so this one pass seals it.
  f.watcher.Pass();
  EXPECT_EQ(f.watcher.Status()[w.ID].Error, "");
  EXPECT_TRUE(f.store->GetProof(f.Sha("b")));  // waited long enough meanwhile
}

TEST(Watch, AddingTheSameFolderAgainGivesTheFirstWatch) {
  WatchFixture f;
  auto first = f.Add(false, false);
  EXPECT_EQ(first.Path, f.folder);
  EXPECT_EQ(first.ID.size(), 16u);
  // Another spelling of the same folder: a trailing separator, "." and "..",
  // and a name in other letter case that leads to the same folder.
  fs::create_directory_symlink(f.folder, f.dir / "IN");
  for (std::string other : {f.folder + "/", f.folder + "//./", f.folder + "/../in", f.dir / "IN"}) {
    // The options differ from those of the first watch on purpose; the folder alone decides
    // whether a watch exists.
    auto again = f.watcher.AddWatch(other, false, "pdf", true, false);
    ASSERT_TRUE(again) << other;
    EXPECT_EQ(again->ID, first.ID) << other;
  }
  EXPECT_EQ(f.store->Settings().Watches.size(), 1u);
  auto ev = f.store->Events(10);
  // One event for five calls: finding the existing watch again is not recorded as an addition.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "added");
  EXPECT_EQ(ev[0].Name, f.folder);
  EXPECT_EQ(ev[0].WatchID, first.ID);

  // Two real folders whose names differ only in case are two watches here.
  fs::create_directories(f.dir / "Docs");
  fs::create_directories(f.dir / "docs");
  auto a = f.watcher.AddWatch(f.dir / "Docs", false, "", false, false);
  auto b = f.watcher.AddWatch(f.dir / "docs", false, "", false, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);

  // A missing folder, a missing one reached through "..", and a plain file give the same error,
  // which names the cleaned path and not the spelling passed in.
  for (std::string bad : {f.dir / "nowhere", f.dir / "in/../nowhere/", f.Put("file.txt", "x")}) {
    auto r = f.watcher.AddWatch(bad, false, "", false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "folder not found: " + base::CleanPath(bad));
  }
}

TEST(Watch, RemovingAndAddingAgainStartsAfresh) {
  WatchFixture f;
  f.Put("a.txt", "a");
  auto w = f.Add(false, false);
  f.Put("b.txt", "b");
  f.watcher.scan(w);
  // b.txt is still waiting at this point, so removal has to drop pending files along with the
  // stored states.
  f.watcher.RemoveWatch(w.ID);
  EXPECT_TRUE(f.store->Settings().Watches.empty());
  EXPECT_TRUE(f.store->WatchState(w.ID).empty());
  EXPECT_FALSE(f.watcher.Status().count(w.ID));

  auto again = f.Add(false, false);
  EXPECT_NE(again.ID, w.ID);
  auto states = f.store->WatchState(again.ID);
  EXPECT_EQ(states.size(), 2u);  // a new baseline: both files are known
  f.Settle(again.ID);
  EXPECT_EQ(f.ProofCount(), 0u);
}

TEST(Watch, UpdateAndPause) {
  WatchFixture f;
  auto w = f.Add(false, true, "pdf");
  f.Put("a.txt", "a");
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 0u);

  // The callback may change any field of its copy, but the new ID does not stick: the calls below
  // still find the watch under the old one.
  EXPECT_TRUE(f.watcher.UpdateWatch(w.ID, [](store::Watch& x) {
    x.Paused = true;
    x.Patterns = "";
    x.ID = "changed";
  }));
  EXPECT_FALSE(f.watcher.UpdateWatch("nope", [](store::Watch&) {}));
  auto before = f.watcher.Status()[w.ID];
  f.clock->Advance(5000);
  f.watcher.Pass();
  f.clock->Advance(5000);
  f.watcher.Pass();
  // The status includes the time of the last scan, so even a scan that found nothing would show up
  // here.
  EXPECT_EQ(f.watcher.Status()[w.ID], before);  // paused: untouched

  f.watcher.UpdateWatch(w.ID, [](store::Watch& x) { x.Paused = false; });
  // The pattern was widened during the pause, so this pass is the first to see a.txt as a match.
  // It starts the wait, and the pass 3000 ms later seals.
  f.watcher.Pass();
  f.clock->Advance(3000);
  f.watcher.Pass();
  EXPECT_TRUE(f.store->GetProof(f.Sha("a")));  // newly matching file
}

TEST(Watch, LoopScansOnTrigger) {
  WatchFixture f;
  f.Put("a.txt", "a");
  f.watcher.Start();
  auto w = f.Add(false, false);  // wakes the loop
  // The loop runs on a real thread here, so the limit is measured in real time; the fake clock
  // stands still.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f.watcher.Status().count(w.ID) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.watcher.Status()[w.ID].Files, 1);
  f.watcher.Stop();
}

// Quitting in the middle of a pass must leave every file that was not sealed
// unrecorded, so the next run seals it; nothing is sealed twice.
TEST(Watch, QuitDuringAPassSealsEveryFileExactlyOnceAfterRestart) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  struct Case {
    const char* name;
    size_t quit_before;  // index of the ready file at which the program quits
  } cases[] = {{"first", 0}, {"middle", 2}, {"last", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchFixture f;
    auto w = f.Add(false, true);
    std::set<std::string> want;
    for (const auto& n : names) {
      f.Put(n, "content of " + n);
      want.insert(f.Sha("content of " + n));
    }
    // Six files but five contents, which is why proofs are compared with want and states with the
    // number of names plus one.
    f.Put("copy.txt", "content of c.txt");  // one content twice
    f.watcher.scan(w);
    f.clock->Advance(app::kWatchSettleMs);
    size_t seen = 0;
    // The hook runs before each ready file is handled. Quitting inside it means that file and
    // those after it must be left for the next run.
    f.watcher.SetBeforeFileHook([&](const app::Watcher::Found&) {
      if (seen++ == c.quit_before) f.app->Quit();
    });
    f.watcher.scan(f.Current(w.ID));
    // The pass stops at the file where the program quit: quitting at index 2 gives three hook
    // calls, not six.
    EXPECT_EQ(seen, c.quit_before + 1);
    f.watcher.Stop();
    // Closed before the folder is opened again below, so the second run depends on what reached
    // the disk.
    f.store->Close();

    // The next run, on the same data folder as read back from disk.
    auto reopened = store::Store::Open(f.dir / "data", {.clock = f.clock});
    ASSERT_TRUE(reopened);
    std::shared_ptr<store::Store> store = std::move(*reopened);
    auto app = std::make_shared<app::App>(store, "3.0.0", "/usr/bin/verimo", nullptr,
                                          app::App::Options{.clock = f.clock});
    {
      // The inner block ends the watcher before its app is released. The variable app does not get
      // in the way of the namespace, because a name before :: is looked up among namespaces and
      // types only.
      app::Watcher watcher(*app);
      auto again = store->Settings().Watches.at(0);
      // Pending files start their wait anew in this run, so the first scan notes them and the
      // second seals them.
      watcher.scan(again);
      f.clock->Advance(app::kWatchSettleMs);
      watcher.scan(again);
      f.clock->Advance(app::kWatchSettleMs);
      watcher.scan(again);  // nothing left to do
    }
    // A multiset keeps duplicates. Compared as a set it shows that no content is missing, and its
    // size shows that none was queued twice.
    std::multiset<std::string> queued;
    for (const auto& q : store->DueQueue(1000)) queued.insert(q.Item.Hash);
    EXPECT_EQ(std::set<std::string>(queued.begin(), queued.end()), want);
    EXPECT_EQ(queued.size(), want.size()) << "a content was sealed twice";
    EXPECT_EQ(store->Proofs().size(), want.size());
    auto states = store->WatchState(w.ID);
    EXPECT_EQ(states.size(), names.size() + 1);
    for (const auto& [rel, st] : states) EXPECT_FALSE(st.Hash.empty()) << rel;
    app->Quit();
    app.reset();
    store->Close();
  }
}

TEST(Watch, IdlePassesLeaveSettingsUntouchedForAMinute) {
  WatchFixture f;
  f.Put("a.txt", "a");
  auto w = f.Add(false, false);
  f.watcher.Step();
  // Flushed first, so that a late write from the setup is not mistaken for one caused by an idle
  // pass.
  f.store->Flush();
  const std::string settings = f.dir / "data/settings.json";
  const FileId before = Identify(settings);
  const int64_t saved = f.Current(w.ID).LastScan;
  EXPECT_EQ(saved, f.clock->NowMs());

  // Covers seconds 1 to 59 after the save, all short of the minute at which the scan time is
  // written again.
  for (int s = 1; s < 60; ++s) {
    f.clock->Advance(1000);
    f.watcher.Pass();
    f.store->Flush();
    ASSERT_EQ(Identify(settings), before) << "written after " << s << " s";
    EXPECT_EQ(f.StatusOf(w.ID).LastScan, f.clock->NowMs());  // the live status moves on
    EXPECT_EQ(f.watcher.Watches().at(0).LastScan, f.clock->NowMs());
  }
  EXPECT_EQ(f.Current(w.ID).LastScan, saved);

  // A minute on, the time reaches the file; and at shutdown.
  f.clock->Advance(1000);
  f.watcher.Pass();
  f.store->Flush();
  EXPECT_NE(Identify(settings), before);
  EXPECT_EQ(f.Current(w.ID).LastScan, f.clock->NowMs());
  f.clock->Advance(5000);
  f.watcher.Pass();
  // Only five seconds after the last save, the stored time lags behind the live one; Stop then
  // writes it out.
  EXPECT_NE(f.Current(w.ID).LastScan, f.clock->NowMs());
  f.watcher.Stop();
  EXPECT_EQ(f.Current(w.ID).LastScan, f.clock->NowMs());
}

// The loop's rounds on the fake clock: events bring a listing before the
// minute-long pause is over, and the round after settling seals.
TEST(Watch, FileInASubFolderMadeAfterTheStartIsSealedByEvents) {
  WatchFixture f;
  f.Put("old.txt", "known");
  auto w = f.Add(false, false);
  f.watcher.Step();
  // Without event watches the later checks would test polling, so the test ends here if they could
  // not be set up.
  ASSERT_TRUE(f.watcher.Notified(w.ID));
  f.StepAfter(500);

  fs::create_directories(f.folder + "/new/deeper");
  f.StepAfter(500);  // the folder's event: listed, and its folders watched
  f.StepAfter(500);
  f.Put("new/deeper/scan.pdf", "scanned");
  const int64_t written = f.clock->NowMs();
  f.StepAfter(200);
  EXPECT_EQ(f.StatusOf(w.ID).Pending, 1);  // seen at once, long before the next full pass
  // One second beyond the settling time leaves room for the round that seals, yet is far too short
  // for a full pass to do the work.
  f.RunUntil(written + app::kWatchSettleMs + 1000);
  EXPECT_TRUE(f.store->GetProof(f.Sha("scanned")));
  EXPECT_EQ(f.ProofCount(), 1u);
}

TEST(Watch, FolderMovedInWholeIsPickedUp) {
  WatchFixture f;
  auto w = f.Add(false, false);
  f.watcher.Step();
  f.StepAfter(500);
  // The files are made outside and arrive with a single rename. The watched folder reports the new
  // folder but not the files in it, so they must be found by listing.
  for (std::string rel : {"album/a.jpg", "album/b.txt", "album/sub/c.txt"})
    f.File("outside/" + rel, "moved " + rel);
  fs::rename(f.dir / "outside/album", f.folder + "/album");
  const int64_t moved = f.clock->NowMs();
  f.StepAfter(200);
  EXPECT_EQ(f.StatusOf(w.ID).Pending, 3);
  f.RunUntil(moved + app::kWatchSettleMs + 1000);
  EXPECT_EQ(f.ProofCount(), 3u);

  // Its folders are watched too.
  f.StepAfter(500);
  f.Put("album/sub/d.txt", "later");
  f.StepAfter(500);
  // Two levels below the watched folder, the new file is still noticed within 500 ms. The three
  // sealed files no longer count as waiting.
  EXPECT_EQ(f.StatusOf(w.ID).Pending, 1);
}

TEST(Watch, WithoutWatchesLeftTheWatchIsPolledAndStillSeals) {
  WatchFixture f;
  // With a limit of 0 not even the top folder can get an event watch, so the watcher has to fall
  // back to polling.
  f.watcher.SetWatchLimit(0);
  auto w = f.Add(false, false);
  const int64_t next = f.StepAfter(0);
  EXPECT_FALSE(f.watcher.Notified(w.ID));
  EXPECT_LT(next - f.clock->NowMs(), app::kWatchFullPassMs);  // polled, not waiting a minute
  f.Put("a.txt", "polled");
  const int64_t written = f.clock->NowMs();
  // The bound adds up the worst case: one poll interval until the file is noticed, the settling
  // time, and a second to spare.
  f.RunUntil(written + app::kWatchMinPollMs + app::kWatchSettleMs + 1000);
  EXPECT_TRUE(f.store->GetProof(f.Sha("polled")));
  EXPECT_FALSE(f.watcher.Notified(w.ID));

  // With room for its folder, the next try (ten minutes on) uses events.
  f.watcher.SetWatchLimit(1);
  f.RunUntil(f.clock->NowMs() + 600000 + app::kWatchFullPassMs);
  EXPECT_TRUE(f.watcher.Notified(w.ID));
}

}  // namespace
}  // namespace verimo
