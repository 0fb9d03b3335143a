/*
 * Follows paths on disk through grouping, reading and signing to proof records and queued seals.
 * Grouping, folder walking and folder naming are called directly; the rest starts with SealPaths,
 * which returns either an error at once or the ID of a job that works in the background. The
 * fixtures point at a local address where nothing listens, so new seals stay queued and a job
 * comes to rest in the state "sending". Tests wait for that state, or for the job's end, before
 * they look at the store, because earlier the records may not be there yet.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_test_util.h"
#include "core/seal_record.h"
#include "fake_server.h"

namespace verimo::app {
namespace {

using testutil::AppFixture;

// The entries share one hash, so the groups expected below can come from names and paths alone.
Hashed H(std::string rel, std::string path = "") {
  Hashed h;
  h.Rel = std::move(rel);
  h.Path = std::move(path);
  h.FP.Hash = std::string(64, 'a');
  return h;
}

// Turns a group into one line of kind, name, path and number of files, such as pkg:docs@/h/docs#3.
// A group without a path has nothing between @ and #.
std::vector<std::string> Names(const std::vector<Group>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back((g.pkg ? "pkg:" : "file:") + g.name + "@" + g.path + "#" + std::to_string(g.files.size()));
  return out;
}

// Files under one top folder form a package at that folder's path. Package mode joins loose files
// under the first name and the number of the others: report.pdf, b and c become "report.pdf +2",
// with no path. Setting each takes the folder apart, so together with package mode the docs files
// come out as "a.txt +2". Folders of the same name merge and keep the path of the first.
TEST(Sealing, Grouping) {
  const std::vector<Hashed> folder = {H("docs/a.txt", "/h/docs/a.txt"), H("docs/sub/b.txt", "/h/docs/sub/b.txt"),
                                      H("docs/c.txt", "/h/docs/c.txt")};
  struct Case {
    std::string name;
    std::vector<Hashed> files;
    std::string mode;
    bool each;
    std::vector<std::string> want;
  } cases[] = {
      {"folder", folder, "", false, {"pkg:docs@/h/docs#3"}},
      {"folder each", folder, "", true, {"file:a.txt@/h/docs/a.txt#1", "file:b.txt@/h/docs/sub/b.txt#1", "file:c.txt@/h/docs/c.txt#1"}},
      {"loose as package", {H("report.pdf", "/h/report.pdf"), H("b", "/h/b"), H("c", "/h/c")}, "package", false,
       {"pkg:report.pdf +2@#3"}},
      {"folder first, then loose package",
       {H("x", "/h/x"), H("docs/a", "/h/docs/a"), H("y", "/h/y")}, "package", false,
       {"pkg:docs@/h/docs#1", "pkg:x +1@#2"}},
      {"one loose file in package mode", {H("x", "/h/x")}, "package", false, {"file:x@/h/x#1"}},
      {"each with package", folder, "package", true, {"pkg:a.txt +2@#3"}},
      {"two folders of one name", {H("d/a", "/one/d/a"), H("d/b", "/two/d/b")}, "", false, {"pkg:d@/one/d#2"}},
      {"upload without paths", {H("d/a"), H("d/b")}, "", false, {"pkg:d@#2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(Sealer::GroupHashed(c.files, c.mode, c.each)), c.want) << c.name;
}

TEST(Sealing, ExpandWalksSortedAndSkipsSystemFilesAndLinks) {
  testutil::TempDir t;
  auto mk = [&](const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(t / rel).parent_path());
    std::ofstream(t / rel) << rel;
  };
  // Two spellings of one system name are made on purpose. Thumbs.db is skipped and THUMBS.DB is
  // kept, so the names are compared with their case.
  for (auto r : {"f/b.txt", "f/a/z.txt", "f/Thumbs.db", "f/desktop.ini", "f/.DS_Store", "f/THUMBS.DB", "f/c/d.txt"}) mk(r);
  // The link points to a file in the same folder; following it would list that content twice.
  std::filesystem::create_symlink(t / "f/b.txt", t / "f/link");
  // The trailing /./ must not leak into the relative names, which start with the plain folder
  // name.
  auto in = Sealer::Expand({t / "f/./"});
  ASSERT_TRUE(in);
  std::vector<std::string> rels;
  for (const auto& i : *in) rels.push_back(i.Rel);
  // Sorted by the whole relative path in byte order: capitals come before small letters, and
  // f/a/z.txt before f/b.txt although it lies deeper.
  EXPECT_EQ(rels, (std::vector<std::string>{"f/THUMBS.DB", "f/a/z.txt", "f/b.txt", "f/c/d.txt"}));
  EXPECT_EQ((*in)[2].Path, t / "f/b.txt");

  auto missing = Sealer::Expand({t / "nope"});
  ASSERT_FALSE(missing);
  // A missing path is an error in the system's words, not an empty list that would look like an
  // empty folder.
  EXPECT_EQ(missing.error().text(), "stat " + t.path() + "/nope: no such file or directory");
}

TEST(Sealing, FolderOfOnlySystemFilesHasNothingToSeal) {
  AppFixture f("http://127.0.0.1:1");
  f.File("only/Thumbs.db", "x");
  f.File("only/desktop.ini", "y");
  auto r = f.app->Sealer().SealPaths({f.dir / "only"}, {});
  ASSERT_FALSE(r);
  // Both errors come back from SealPaths itself, before there is a job. A folder with nothing
  // usable in it and a call without paths have different texts.
  EXPECT_EQ(r.error().text(), "no files found");
  EXPECT_EQ(f.app->Sealer().SealPaths({}, {}).error().text(), "nothing to seal");
}

TEST(Sealing, FolderBecomesOnePackageWithProofFileAndQueuedSeal) {
  AppFixture f("http://127.0.0.1:1");
  f.File("docs/a.txt", "alpha");
  f.File("docs/sub/b.txt", "beta");
  f.File("docs/c.txt", "gamma");
  // Ten characters longer than the 120 that are sent, to show that the cut affects the queued item
  // and not the local proof record.
  auto id = f.app->Sealer().SealPaths({f.dir / "docs"}, {.Label = std::string(130, 'L')});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(f.WaitState(*id, "sending"), "sending");
  auto v = f.app->Jobs().Get(*id);
  ASSERT_EQ(v->Proofs.size(), 1u);
  const store::Proof& p = v->Proofs[0];
  EXPECT_EQ(p.Name, "docs");
  EXPECT_EQ(p.Files, 3);
  EXPECT_EQ(p.Kind, 5);
  EXPECT_EQ(p.Path, f.dir / "docs");
  EXPECT_EQ(p.Status, "queued");
  EXPECT_EQ(p.Source, "manual");
  EXPECT_EQ(p.Label.size(), 130u);
  EXPECT_EQ(v->Title, "docs");
  // The sizes of alpha, beta and gamma: 5 + 4 + 5.
  EXPECT_EQ(v->BytesDone, 14);
  EXPECT_EQ(v->FilesDone, 3);

  auto q = f.store->DueQueue(10);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Item.Label.size(), 120u);
  EXPECT_FALSE(q[0].Item.Manifest);  // publishing is off
  // Verified over the item as it is queued, with the shortened label already in it.
  EXPECT_TRUE(core::VerifySignature(f.store->Key().JWK(), q[0].Item.Message(), q[0].Item.Signature));

  auto pf = f.store->LoadProofFile(p.Hash);
  ASSERT_TRUE(pf);
  ASSERT_TRUE(pf->File.Manifest);
  // A package is identified by the hash of its manifest, so the list of files is what the seal
  // vouches for. Changing how the manifest is hashed would break this link.
  EXPECT_EQ(pf->File.Manifest->Hash(), p.Hash);
  EXPECT_EQ(pf->File.Manifest->Files[0].P, "docs/a.txt");
  EXPECT_TRUE(pf->File.Chunks.empty());
  EXPECT_EQ(pf->VerifyURL, "http://127.0.0.1:1/v/" + p.Hash);
}

TEST(Sealing, PrevEqualToOwnHashIsDroppedAndLiveProofsAreNotSealedTwice) {
  AppFixture f("http://127.0.0.1:1");
  std::string file = f.File("a.txt", "same bytes");
  // Hashed beforehand so that the file's own hash can be passed as its previous version, which
  // would be a link to itself.
  auto fp = core::HashFile(file);
  ASSERT_TRUE(fp);
  auto id = f.app->Sealer().SealPaths({file}, {.Prev = fp->Hash});
  ASSERT_TRUE(id);
  f.WaitState(*id, "sending");
  auto q = f.store->DueQueue(10);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Item.Prev, "");

  // The proof becomes anchored; sealing the same content again from another
  // place makes no new seal, only points the proof at the new path.
  f.store->QueueRemove(fp->Hash);
  f.store->UpdateProof(fp->Hash, [](store::Proof& p) { p.Status = "anchored"; });
  std::string copy = f.File("copy/b.txt", "same bytes");
  auto again = f.app->Sealer().SealPaths({copy}, {});
  ASSERT_TRUE(again);
  auto v = f.app->Jobs().Wait(api::Context::WithTimeout(std::chrono::seconds(10)), *again);
  ASSERT_TRUE(v);
  // The job ends at once instead of resting in "sending", because it has no new seal to send.
  EXPECT_EQ(v->State, "done");
  ASSERT_EQ(v->Proofs.size(), 1u);
  EXPECT_EQ(v->Proofs[0].Status, "anchored");
  // The record of the first sealing is reused and just its path moves to the copy.
  EXPECT_EQ(v->Proofs[0].Path, copy);
  EXPECT_EQ(f.store->QueueLen(), 0u);
}

// Files of equal content in one job make one seal; its record comes out as if
// the groups had been sealed one after another: the first group's name, the
// last group's path, on every run however the workers interleave.
TEST(Sealing, EqualFilesInOneJobGiveTheSameProofEveryRun) {
  AppFixture f("http://127.0.0.1:1");
  constexpr int kPairs = 40;
  for (int i = 0; i < kPairs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%02d", i);
    // Neighbours in the walk, so that two workers take them at once.
    f.File(std::string("in/") + name + "_a.txt", "content " + std::to_string(i));
    f.File(std::string("in/") + name + "_b.txt", "content " + std::to_string(i));
  }
  auto id = f.app->Sealer().SealPaths({f.dir / "in"}, {.Each = true});
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_EQ(f.WaitState(*id, "sending"), "sending");
  // Eighty files go in and forty entries come out, one for each distinct content.
  EXPECT_EQ(f.store->QueueLen(), static_cast<size_t>(kPairs));
  for (int i = 0; i < kPairs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%02d", i);
    SCOPED_TRACE(name);
    auto p = f.store->GetProof(core::SHA256Hex("content " + std::to_string(i)));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, std::string(name) + "_a.txt");
    EXPECT_EQ(p->Path, f.dir / ("in/" + std::string(name) + "_b.txt"));
    auto pf = f.store->LoadProofFile(p->Hash);
    ASSERT_TRUE(pf);
    EXPECT_EQ(pf->File.Name, std::string(name) + "_a.txt");
    // The proof file keeps the signed seal until the bundle arrives.
    ASSERT_TRUE(pf->Seal);
    EXPECT_EQ(pf->Seal->Hash, p->Hash);
  }
}

TEST(Sealing, UnreadableFileFailsTheJobWithItsName) {
  AppFixture f("http://127.0.0.1:1");
  std::string a = f.File("d/a.txt", "x");
  std::string b = f.File("d/b.txt", "y");
  ::chmod(b.c_str(), 0);
  // Some users, such as root, can read a file whatever its mode bits say. The failure can't be
  // provoked then, so the test is skipped.
  if (::access(b.c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights to read anything";
  auto id = f.app->Sealer().SealPaths({f.dir / "d"}, {});
  // Starting the job succeeds, since listing a folder doesn't open its files. The error appears
  // when the job reads b.txt.
  ASSERT_TRUE(id);
  auto v = f.app->Jobs().Wait(api::Context::WithTimeout(std::chrono::seconds(10)), *id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->State, "failed");
  // The relative name goes in front of the system's message, so that the user can tell which file
  // of a folder stopped the job.
  EXPECT_EQ(v->Error, "d/b.txt: open " + b + ": permission denied");
}

// A file written to while it is read is read again; one that is written to
// during both readings is not sealed. Writes happen in place or as a new
// file renamed over the old one with the old file's times.
TEST(Sealing, FileChangedWhileBeingReadIsReadAgainOrNotSealed) {
  struct Case {
    const char* name;
    int changes;    // readings during which the file is rewritten
    bool replace;   // a new file renamed into place instead of a write in place
  } cases[] = {{"unchanged", 0, false}, {"changed once", 1, false}, {"changed twice", 2, false},
               {"replaced once", 1, true}, {"replaced twice", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f("http://127.0.0.1:1");
    const std::string path = f.File("d/f.txt", "version 0");
    int reads = 0;
    // Rewrites the file until c.changes rewrites are done and then leaves it alone. The counter
    // moves only with a rewrite, so it doubles as the number of the current content.
    f.app->Sealer().SetReadHook([&](const std::string& p) {
      if (p != path || reads >= c.changes) return;
      // Version 0, 1 and 2 are all 9 bytes long, so a change can't be noticed by the size of the
      // file.
      const std::string next = "version " + std::to_string(++reads);
      if (!c.replace) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << next;
        return;
      }
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      std::ofstream(p + ".new", std::ios::binary) << next;
      // The new file takes over the old one's access and modification times. With the size equal
      // too, comparing size and modification time would miss the swap.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0), 0);
      ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
    });
    auto id = f.app->Sealer().SealPaths({path}, {});
    ASSERT_TRUE(id);
    // Takes either outcome, because a job whose file changed twice fails and doesn't get to
    // "sending". The checks below tell the cases apart.
    EXPECT_NE(f.WaitState(*id, "sending"), "");
    auto v = f.app->Jobs().Get(*id);
    if (c.changes < 2) {
      ASSERT_EQ(v->Proofs.size(), 1u);
      // The fingerprint of the content that stayed.
      EXPECT_EQ(v->Proofs[0].Hash, core::SHA256Hex("version " + std::to_string(c.changes)));
      // The length of one version. After a repeated reading the bytes of the discarded one are not
      // counted on top.
      EXPECT_EQ(v->BytesDone, 9);
      continue;
    }
    EXPECT_EQ(v->State, "failed");
    EXPECT_EQ(v->Error, "f.txt: changed while being read");
    // A failed job leaves neither a proof record nor a queue entry for content it could not pin
    // down.
    EXPECT_TRUE(f.store->Proofs().empty());
    EXPECT_EQ(f.store->QueueLen(), 0u);
  }
}

TEST(Sealing, UnreachableServerEndsTheJobAfterEightSeconds) {
  AppFixture f("http://127.0.0.1:1");  // nothing listens there
  std::string file = f.File("a.txt", "waiting");
  auto id = f.app->Sealer().SealPaths({file}, {.Source = "cli"});
  ASSERT_TRUE(id);
  ASSERT_EQ(f.WaitState(*id, "sending"), "sending");
  EXPECT_FALSE(f.app->Queue().SendOnce());
  EXPECT_FALSE(f.app->Online());
  // This timeout runs in real time, while the job's limit follows the fixture's clock, so waiting
  // longer here would not end the job.
  auto early = f.app->Jobs().Wait(api::Context::WithTimeout(std::chrono::milliseconds(100)), *id);
  EXPECT_FALSE(early);  // not yet: the clock has not moved
  // One millisecond past the eight seconds.
  f.clock->Advance(8001);
  auto v = f.app->Jobs().Wait(api::Context::WithTimeout(std::chrono::seconds(10)), *id);
  ASSERT_TRUE(v);
  // The job is done although its seal is not sent: the entry stays in the queue for a later try,
  // and the proof says offline meanwhile.
  EXPECT_EQ(v->State, "done");
  ASSERT_EQ(v->Proofs.size(), 1u);
  EXPECT_EQ(v->Proofs[0].Status, "queued");
  EXPECT_EQ(v->Proofs[0].Error, "offline");
  EXPECT_EQ(f.store->QueueLen(), 1u);
}

// Paths whose last part gives no usable name fall back to a fixed word, so a package has a name in
// any of these cases.
TEST(Sealing, RootFolderIsNamedFolder) {
  EXPECT_EQ(FolderName("/"), "Folder");
  EXPECT_EQ(FolderName("."), "Folder");
  EXPECT_EQ(FolderName("/home/me/docs"), "docs");
}

}  // namespace
}  // namespace verimo::app
