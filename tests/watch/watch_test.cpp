// The folder watcher on a fake clock: passes are driven by hand, so the
// settling rule is exercised without sleeping.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_test_util.h"
#include "app/watch.h"
#include "base/strings.h"
#include "core/fingerprint.h"

namespace verimo {
namespace {

namespace fs = std::filesystem;
using testutil::AppFixture;

// Each test gets its own folder, store and fake clock. The base class is built first, so app and
// dir exist when watcher and folder are initialised from them.
struct WatchFixture : AppFixture {
  app::Watcher watcher{*app};
  std::string folder = dir / "in";
  int64_t mtime = 1'700'000'000;  // seconds; every write gets a fresh one

  WatchFixture() : AppFixture("http://127.0.0.1:1") { fs::create_directories(folder); }
  // Stops the watcher before the app it refers to goes away. This also runs in tests that never
  // started the loop, and after an explicit Stop, so Stop has to accept both.
  ~WatchFixture() { watcher.Stop(); }

  // Writes a file in the watched folder with a modification time of its own.
  std::string Put(const std::string& rel, const std::string& content) {
    std::string p = folder + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    Touch(rel);
    return p;
  }
  // Returns void because ASSERT_EQ can only be used in such a function. A failure leaves Touch
  // alone, and Put still returns its path.
  void Touch(const std::string& rel) {
    // The elements of a braced list are evaluated left to right, so access and modification time
    // both get the raised value. The first write of a test is stamped 1'700'000'001.
    timespec ts[2] = {{++mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + rel).c_str(), ts, 0), 0);
  }
  store::Watch Add(bool versions, bool existing, const std::string& patterns = "", bool recursive = true) {
    auto w = watcher.AddWatch(folder, recursive, patterns, versions, existing);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return *w;
  }
  // Reads the watch back from the settings, because the copy that Add returned does not follow
  // later changes to counters or options. An unknown id gives a default Watch.
  store::Watch Current(const std::string& id) {
    for (auto& w : store->Settings().Watches)
      if (w.ID == id) return w;
    return {};
  }
  // A scan, then another one the settling time later: what is stable seals.
  void Settle(const std::string& id) {
    watcher.scan(Current(id));
    clock->Advance(app::kWatchSettleMs);
    watcher.scan(Current(id));
  }
  static std::string Sha(const std::string& content) { return core::SHA256Hex(content); }
  size_t ProofCount() { return store->Proofs().size(); }
};

// The wait runs from the scan that noticed the latest change, and it ends at exactly 3000 ms.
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
  // This makes 4999 ms since the first sighting but 2999 since the second. A wait that was not
  // restarted by the change would seal here.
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
  // Two files are listed because the baseline file counts too, and none is waiting any more.
  EXPECT_EQ(st, (app::WatchStatus{2, 0, f.clock->NowMs(), "", false}));
  auto cur = f.Current(w.ID);
  EXPECT_EQ(cur.Sealed, 1);
  EXPECT_EQ(cur.LastScan, f.clock->NowMs());
  auto jobs = f.app->Jobs(10);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Source, "watch");
  EXPECT_EQ(jobs[0].Title, "scan.pdf");
  EXPECT_EQ(jobs[0].FilesDone, 1);
  // Two bytes is the length of "xy", the content at sealing time and not the "x" first seen.
  EXPECT_EQ(jobs[0].BytesTotal, 2);
  EXPECT_EQ(f.store->WatchState(w.ID)["scan.pdf"].Hash, f.Sha("xy"));

  // Known now: later scans leave it alone.
  f.clock->Advance(10000);
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 1u);
}

// The recorded hash decides whether a touched file is new content, and the store's proofs decide
// it across names. In both cases the file state is still brought up to date.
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
  // Put, Touch and Put used the seconds ending in 001, 002 and 003. The last belongs to b.txt, so
  // a.txt must hold mtime - 1, in nanoseconds.
  EXPECT_EQ(states["a.txt"].Mod, (f.mtime - 1) * 1'000'000'000);
  EXPECT_EQ(states["b.txt"].Hash, f.Sha("alpha"));
  // Sealed counts proofs made, not files recorded, so b.txt does not raise it.
  EXPECT_EQ(f.Current(w.ID).Sealed, 1);
}

// The new content is sealed in all four cases; only the link to the proof of the old content
// depends on the option and on that proof's state.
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
    // Alters the stored v1 proof after it was sealed and before v2 appears, so the scan that seals
    // v2 meets it in that state.
    ASSERT_TRUE(f.store->UpdateProof(f.Sha("v1"), c.old_proof));
    f.Put("doc.txt", "v2");
    f.Settle(w.ID);
    auto p = f.store->GetProof(f.Sha("v2"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Prev, c.want_prev ? f.Sha("v1") : "");
  }
}

// Without versions the baseline keeps only what the listing gives. With no hash to compare, a new
// time alone has to count as new content.
TEST(Watch, BaselineFileWithoutHashIsSealedWhenItsTimeChanges) {
  WatchFixture f;
  f.Put("kept.txt", "same");
  auto w = f.Add(false, false);
  EXPECT_EQ(f.store->WatchState(w.ID)["kept.txt"].Hash, "");
  // An unchanged time keeps the file known even though its hash is empty.
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 0u);
  f.Touch("kept.txt");
  f.Settle(w.ID);
  EXPECT_TRUE(f.store->GetProof(f.Sha("same")));
}

// The counterpart with versions on: the baseline hashes the content, so a touched file is
// recognised as unchanged and gets no proof.
TEST(Watch, BaselineWithVersionsRecordsHashesAndLinksChanges) {
  WatchFixture f;
  f.Put("kept.txt", "same");
  auto w = f.Add(true, false);
  EXPECT_EQ(f.store->WatchState(w.ID)["kept.txt"].Hash, f.Sha("same"));
  f.Touch("kept.txt");
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), 0u);
}

// Fixed names such as Thumbs.db are compared exactly, while endings such as .crdownload ignore
// case. A tilde matters at the end or as part of the "~$" prefix, not in the middle.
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
    // The content includes the name because equal content is sealed once, which would make the
    // proof count too low.
    f.Put(c.name, std::string("content of ") + c.name);
    if (!c.ignored) ++sealed;
  }
  f.Settle(w.ID);
  EXPECT_EQ(f.ProofCount(), static_cast<size_t>(sealed));
  EXPECT_TRUE(f.store->GetProof(f.Sha("content of THUMBS.DB")));
  // Ignored files are left out of the file count as well, so only the four accepted names remain.
  EXPECT_EQ(f.watcher.Status()[w.ID].Files, sealed);
}

// Commas, semicolons and white space separate items, and letter case is ignored. An item without
// wildcards is an ending that needs a dot and something before it: "invoice.pdf" matches
// "2024.invoice.pdf" but not "invoice.pdf" itself. A list with no items matches everything.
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
  // Taken now because each later Put raises mtime.
  const int64_t top_mod = f.mtime * 1'000'000'000;
  f.Put("top.txt", "2");
  f.Put("sub/deep/inner.pdf", "3");
  f.Put(".git/obj.pdf", "4");
  f.Put("$Recycle.Bin/gone.pdf", "5");
  // Both links lead to files that would match the pattern. They must not show up, or the same file
  // would be listed under two names.
  fs::create_symlink(f.folder + "/top.pdf", f.folder + "/link.pdf");
  fs::create_directory_symlink(f.folder + "/sub", f.folder + "/linked");

  // Never added to the watcher: listFolder works from the fields of the watch it is given.
  store::Watch w;
  w.Path = f.folder;
  w.Patterns = "pdf";
  // Captures w by reference, so setting Recursive below affects the next call. The result is
  // sorted so that the test does not depend on directory order.
  auto rels = [&] {
    auto l = f.watcher.listFolder(w);
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (auto& x : *l) {
      out.push_back(x.rel);
      EXPECT_EQ(x.path, f.folder + "/" + x.rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(rels(), (std::vector<std::string>{"top.pdf"}));
  w.Recursive = true;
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

// A missing folder must not be taken for an empty one, which would drop the waiting file and its
// first sighting.
TEST(Watch, RenamedFolderIsMissingUntilItComesBack) {
  WatchFixture f;
  f.Put("a.txt", "a");
  auto w = f.Add(false, false);
  f.Put("b.txt", "b");
  f.watcher.scan(w);
  EXPECT_EQ(f.watcher.Status()[w.ID], (app::WatchStatus{2, 1, f.clock->NowMs(), "", false}));

  // Renaming the folder leaves the modification times of its files alone, so b.txt is still the
  // file seen before.
  fs::rename(f.folder, f.dir / "away");
  f.clock->Advance(5000);
  f.watcher.Pass();
  // Counts and waiting files stay as they were; only the time and error move.
  EXPECT_EQ(f.watcher.Status()[w.ID], (app::WatchStatus{2, 1, f.clock->NowMs(), "missing", false}));
  EXPECT_EQ(f.ProofCount(), 0u);

  fs::rename(f.dir / "away", f.folder);
  // One pass is enough: b.txt was first seen 5000 ms ago, more than the 3000 it needs.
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
    // The options differ from the first call on purpose; the folder alone decides whether a watch
    // exists.
    auto again = f.watcher.AddWatch(other, false, "pdf", true, false);
    ASSERT_TRUE(again) << other;
    EXPECT_EQ(again->ID, first.ID) << other;
  }
  EXPECT_EQ(f.store->Settings().Watches.size(), 1u);
  auto ev = f.store->Events(10);
  // The repeated calls record no event of their own.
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

  // The list is built before the loop starts, so file.txt exists by then. A regular file gives the
  // same error as a missing path, and the message shows the cleaned path.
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
  f.watcher.RemoveWatch(w.ID);
  EXPECT_TRUE(f.store->Settings().Watches.empty());
  EXPECT_TRUE(f.store->WatchState(w.ID).empty());
  // Uses count because operator[] would insert the entry it looks for.
  EXPECT_FALSE(f.watcher.Status().count(w.ID));

  auto again = f.Add(false, false);
  EXPECT_NE(again.ID, w.ID);
  auto states = f.store->WatchState(again.ID);
  // b.txt was still waiting under the old watch; the new baseline takes it as known, so it is
  // never sealed.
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

  EXPECT_TRUE(f.watcher.UpdateWatch(w.ID, [](store::Watch& x) {
    x.Paused = true;
    x.Patterns = "";
    // The ID is not open to change: the calls below still find the watch under w.ID.
    x.ID = "changed";
  }));
  EXPECT_FALSE(f.watcher.UpdateWatch("nope", [](store::Watch&) {}));
  auto before = f.watcher.Status()[w.ID];
  f.clock->Advance(5000);
  f.watcher.Pass();
  f.clock->Advance(5000);
  f.watcher.Pass();
  EXPECT_EQ(f.watcher.Status()[w.ID], before);  // paused: untouched

  f.watcher.UpdateWatch(w.ID, [](store::Watch& x) { x.Paused = false; });
  // The wait starts with this pass. The 10000 ms that went by during the pause do not count, since
  // the file was not seen then.
  f.watcher.Pass();
  f.clock->Advance(3000);
  f.watcher.Pass();
  EXPECT_TRUE(f.store->GetProof(f.Sha("a")));  // newly matching file
}

// The only test that runs the real loop. It checks that a scan happens, not settling, as the fake
// clock stands still.
TEST(Watch, LoopScansOnTrigger) {
  WatchFixture f;
  f.Put("a.txt", "a");
  f.watcher.Start();
  auto w = f.Add(false, false);  // wakes the loop
  // Real time, so a loop that never wakes fails the check below instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f.watcher.Status().count(w.ID) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.watcher.Status()[w.ID].Files, 1);
  f.watcher.Stop();
}

}  // namespace
}  // namespace verimo
