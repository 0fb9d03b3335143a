/*
 * Runs verifications through a real app object against a scripted seal server and checks the
 * verdict, names, hashes and evidence that come back. A typical test starts the fake server,
 * builds the app on its URL, sets the server's answers, writes files and passes their paths to
 * VerifyAll, which starts a job and hands back its result. Answers have to be in place before the
 * verification starts. Tests that need a local seal first run the sealer and wait for the state
 * "sending". A few tests near the end call plain functions instead: the name check, the evidence
 * sentences and the JSON output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/manifest.h"
#include "verify_util.h"

namespace verimo::app {
namespace {

using testutil::AppFixture;
using testutil::FakeSealServer;
using nlohmann::json;

// A start that fails is recorded as a test failure and gives nullptr, so callers put ASSERT_TRUE
// on the result before they read through it. Tests that expect the start itself to fail call
// VerifyPaths directly.
std::shared_ptr<const VerifyResult> VerifyAll(AppFixture& f, const std::vector<std::string>& paths) {
  auto id = f.app->Verifier().VerifyPaths(paths);
  EXPECT_TRUE(id) << (id ? "" : id.error().text());
  if (!id) return nullptr;
  return testutil::Finish(f, *id);
}

// One content is checked against four server records. The bundle's status and its revoked flag
// decide the verdict: "submitted" is reported as "sealed", and a revoked record as "revoked"
// although its status is still "anchored".
TEST(Verify, ExactMatchTakesItsVerdictFromTheBundle) {
  const std::string content = "the sealed text";
  const auto fp = testutil::FP(content);
  struct Case {
    std::string status;
    bool revoked;
    std::string want;
  } cases[] = {
      {"anchored", false, "anchored"},
      {"submitted", false, "sealed"},
      {"test", false, "test"},
      {"anchored", true, "revoked"},
  };
  for (const auto& c : cases) {
    // A new server and app per case keep one case's answers and local state out of the next. The
    // server comes first because the app needs its URL, and it is also destroyed last.
    FakeSealServer srv;
    AppFixture f(srv.URL());
    auto b = testutil::Genuine(testutil::BundleFor(testutil::Item(fp), c.status));
    // Set after Genuine has built the record, yet the last case expects "revoked" and not
    // "mismatch": changing this flag must not count as a contradiction within the bundle.
    b["revoked"] = c.revoked;
    testutil::AnswerVerify(srv, json{{"exact", b}, {"similar", json::array()}}.dump());
    auto r = VerifyAll(f, {f.File("doc.txt", content)});
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->Verdict, c.want) << c.status;
    EXPECT_EQ(r->Kind, "file");
    EXPECT_EQ(r->Name, "doc.txt");
    EXPECT_EQ(r->Hash, fp.Hash);
    // Both sides are parsed before they are compared, so member order and spacing in the stored
    // proof text do not matter.
    EXPECT_EQ(json::parse(r->Proof), json::parse(b.dump()));
    ASSERT_TRUE(r->Checks);
    // Follows the status and not the verdict: in the revoked case the verdict is "revoked" while
    // Anchored stays true.
    EXPECT_EQ(r->Checks->Anchored, c.status == "anchored");
    EXPECT_FALSE(r->Local);  // not sealed on this device
    EXPECT_TRUE(f.app->Online());
  }
}

TEST(Verify, ExactMatchOfOwnSealCarriesTheLocalRecord) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  std::string path = f.File("mine.txt", "my own seal");
  auto sid = f.app->Sealer().SealPaths({path}, {});
  ASSERT_TRUE(sid);
  // The verification below expects a local record, so the seal job must have got as far as
  // "sending" first. Without the wait, the check of r->Local would race with the sealing job.
  f.WaitState(*sid, "sending");
  auto fp = testutil::FP("my own seal");
  testutil::AnswerVerify(srv, json{{"exact", testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "anchored"))}}.dump());
  auto r = VerifyAll(f, {path});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "anchored");
  ASSERT_TRUE(r->Local);
  EXPECT_EQ(r->Local->Hash, fp.Hash);
  EXPECT_EQ(r->Local->Name, "mine.txt");
}

// A file passed together with a proof file is compared with the sealed original chunk by chunk.
// The result describes the edited file (Kind, Name), while PartialName and PartialHash point to
// the original named in the proof file.
TEST(Verify, EditedCopyWithItsProofFileIsPartial) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  const std::string orig = testutil::Bytes(3 * 1048576, 1);
  std::string edited = orig;
  // XOR with a non-zero value is certain to change the byte. Offset 1048576 + 500 lies in the
  // second of three 1 MiB chunks, so chunks one and three still match: SameChunks is 2 and the
  // single differing range runs from 1048576 to 2097152.
  edited[1048576 + 500] ^= 0x55;  // the middle MiB changes
  const auto fp = testutil::FP(orig);
  testutil::AnswerVerify(srv, R"({"exact":null,"sameChunks":null,"similar":[]})");
  // The proof is registered under the original's hash. The edited file's own hash is unknown to
  // the server, so a confirmation can be found through the proof file's hash.
  testutil::AnswerProof(srv, fp.Hash, testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "anchored")).dump());
  auto r = VerifyAll(f, {f.File("in/edited.bin", edited), f.File("in/orig.verimo", testutil::ProofFileText("orig.bin", fp))});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "file");
  EXPECT_EQ(r->Verdict, "partial");
  EXPECT_EQ(r->Name, "edited.bin");
  EXPECT_EQ(r->PartialName, "orig.bin");
  EXPECT_EQ(r->PartialHash, fp.Hash);
  ASSERT_TRUE(r->Partial);
  EXPECT_EQ(r->Partial->SameChunks, 2);
  EXPECT_EQ(r->Partial->Diffs, (std::vector<core::Range>{{1048576, 2097152}}));
  EXPECT_TRUE(r->Partial->ChunkRootOK);
  EXPECT_FALSE(r->Proof.empty());
  ASSERT_TRUE(r->Checks);
}

// The proof file alone is not enough for "partial": the server has to confirm the seal, and with
// the same chunk root. Otherwise the verdict is "notRegistered" or "mismatch", though the name
// from the proof file is still reported.
TEST(Verify, GivenProofFileTheServerDoesNotConfirm) {
  const std::string orig = testutil::Bytes(2 * 1048576, 2);
  std::string edited = orig;
  edited[10] ^= 1;
  const auto fp = testutil::FP(orig);
  struct Case {
    std::string name;
    std::string bundle;  // empty: the server does not know the seal
    std::string want;
  } cases[] = {
      {"unknown", "", "notRegistered"},
      {"other chunk root",
       [&] {
         auto b = testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "anchored"));
         // Overwritten after Genuine, so the server's record has the right hash but a chunk root
         // that differs from the one in the proof file.
         b["chunkRoot"] = std::string(64, 'c');
         return b.dump();
       }(),
       "mismatch"},
  };
  for (const auto& c : cases) {
    FakeSealServer srv;
    AppFixture f(srv.URL());
    testutil::AnswerVerify(srv, "{}");
    // With an empty bundle no proof answer is set up, which is how the server's not knowing the
    // seal is played.
    if (!c.bundle.empty()) testutil::AnswerProof(srv, fp.Hash, c.bundle);
    auto r = VerifyAll(f, {f.File("x/e.bin", edited), f.File("x/o.verimo", testutil::ProofFileText("o.bin", fp))});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Verdict, c.want) << c.name;
    EXPECT_EQ(r->PartialName, "o.bin") << c.name;
    // A record that was missing or did not fit is not passed on as the result's proof.
    EXPECT_TRUE(r->Proof.empty()) << c.name;
  }
}

// No proof file is passed here. The app finds the earlier seal by file name, ignoring case
// ("REPORT.bin" finds "report.bin") and folder, and uses its local proof for the comparison.
TEST(Verify, LocalProofOfTheSameNameIsAComparisonSource) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  const std::string orig = testutil::Bytes(2 * 1048576 + 7, 3);
  std::string path = f.File("a/report.bin", orig);
  auto sid = f.app->Sealer().SealPaths({path}, {});
  ASSERT_TRUE(sid);
  f.WaitState(*sid, "sending");
  // Appending leaves the two full 1 MiB chunks untouched. The original's last chunk has 7 bytes,
  // so the additional 8 bytes change the tail and make the copy longer, which is what Longer
  // reports.
  std::string edited = orig + "appended";
  const auto fp = testutil::FP(orig);
  testutil::AnswerVerify(srv, "{}");
  testutil::AnswerProof(srv, fp.Hash, testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "sealed")).dump());
  auto r = VerifyAll(f, {f.File("b/REPORT.bin", edited)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "partial");
  EXPECT_EQ(r->PartialName, "report.bin");
  ASSERT_TRUE(r->Partial);
  EXPECT_TRUE(r->Partial->Longer);
  ASSERT_TRUE(r->Local);  // the sealed file is this device's own
}

// An edited copy under another name finds the sealed original it shares
// most chunks with, and "Compare" with that proof is the full comparison.
TEST(Verify, EditedCopyOffersTheSealedFilesItSharesChunksWith) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  // 3 MiB plus 4000 bytes makes four chunks, the last one short. That gives the SealedChunks value
  // of 4 expected below.
  const std::string orig = testutil::Bytes(3 * 1048576 + 4000, 7);
  // Another sealed file that begins like it.
  const std::string other = orig.substr(0, 1048576) + testutil::Bytes(1048576, 8);
  // Both files are sealed in one job. The second consists of two chunks and shares its first with
  // the thesis, so it should appear as a weaker candidate with 1 of 2.
  auto sid = f.app->Sealer().SealPaths({f.File("a/thesis-draft.txt", orig), f.File("b/notes.txt", other)}, {});
  ASSERT_TRUE(sid);
  f.WaitState(*sid, "sending");
  std::string edited = orig;
  // Offsets 300 to 319 of the second chunk change, so 3 of 4 chunks still match and the difference
  // is reported as that whole chunk, 1048576 to 2097152, not as the 20 bytes.
  for (int i = 0; i < 20; ++i) edited[1048576 + 300 + i] ^= 0x20;  // 20 bytes of the second MiB
  testutil::AnswerVerify(srv, "{}");
  const std::string copy = f.File("c/thesis-draft-edited.txt", edited);
  auto r = VerifyAll(f, {copy});
  ASSERT_TRUE(r);
  // Shared chunks are an offer and not a finding: the verdict stays "none" while the candidates
  // are listed, with the larger share first.
  EXPECT_EQ(r->Verdict, "none");
  ASSERT_EQ(r->Candidates.size(), 2u);
  // A reference into the result r, which has to stay alive as long as c is used; c.Hash is read
  // again for the second verification below.
  const Candidate& c = r->Candidates[0];
  EXPECT_EQ(c.Name, "thesis-draft.txt");
  EXPECT_EQ(c.Hash, testutil::FP(orig).Hash);
  EXPECT_EQ(std::pair(c.SameChunks, c.SealedChunks), std::pair(3, 4));
  EXPECT_EQ(c.DiffStart, 1048576);
  EXPECT_EQ(c.DiffEnd, 2097152);
  EXPECT_EQ(c.ProofFile, f.app->Store().ProofPath(c.Hash));
  EXPECT_EQ(r->Candidates[1].Name, "notes.txt");
  EXPECT_EQ(std::pair(r->Candidates[1].SameChunks, r->Candidates[1].SealedChunks), std::pair(1, 2));
  EXPECT_EQ(json::parse(testutil::ResultJson(*r))["candidates"][0]["sameChunks"], 3);

  const auto fp = testutil::FP(orig);
  testutil::AnswerProof(srv, fp.Hash, testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "anchored")).dump());
  // The same copy again, now tied to one sealed file by its hash. The names are too different for
  // the lookup by name, so without this call the result would stay at "none" with candidates.
  auto id = f.app->Verifier().VerifyWithSealed({copy}, c.Hash);
  ASSERT_TRUE(id) << id.error().text();
  auto cmp = testutil::Finish(f, *id);
  ASSERT_TRUE(cmp);
  EXPECT_EQ(cmp->Verdict, "partial");
  EXPECT_EQ(cmp->PartialName, "thesis-draft.txt");
  ASSERT_TRUE(cmp->Partial);
  EXPECT_EQ(cmp->Partial->SameChunks, 3);
  EXPECT_TRUE(cmp->Candidates.empty());
  // A hash that no local seal has is refused at the start, so no job id comes back.
  EXPECT_FALSE(f.app->Verifier().VerifyWithSealed({copy}, std::string(64, 'e')));
}

// A loose file whose content belongs to a locally sealed package gets the verdict "package", but
// only once the server confirms the package's own hash. The file's name plays no part: "loose.txt"
// matches through the content "beta".
TEST(Verify, MemberOfALocalPackage) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  f.File("pkg/a.txt", "alpha");
  f.File("pkg/b.txt", "beta");
  auto sid = f.app->Sealer().SealPaths({f.dir / "pkg"}, {});
  ASSERT_TRUE(sid);
  f.WaitState(*sid, "sending");
  // Sealing a folder gives one proof for the package as a whole. Its hash, size and capture time
  // are needed below to build a server record that agrees with the local one.
  auto pkg = f.app->Jobs().Get(*sid)->Proofs.at(0);
  testutil::AnswerVerify(srv, "{}");
  json item = {{"hash", pkg.Hash}, {"kind", 5}, {"size", pkg.Size}, {"mime", pkg.Mime},
               {"chunkRoot", pkg.Hash}, {"capturedAt", pkg.CapturedAt}, {"signature", "s"}};
  testutil::AnswerProof(srv, pkg.Hash, testutil::Genuine(testutil::BundleFor(item, "anchored")).dump());
  auto r = VerifyAll(f, {f.File("loose.txt", "beta")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "package");
  EXPECT_EQ(r->PackageName, "pkg");
  EXPECT_EQ(r->PackageHash, pkg.Hash);
  ASSERT_TRUE(r->Local);
  EXPECT_EQ(r->Local->Hash, pkg.Hash);

  // The server does not know the package: nothing is claimed.
  FakeSealServer srv2;
  // The app and its local package stay the same and only the server changes, so the difference
  // between the two results comes from the missing confirmation.
  f.app->SetServer(srv2.URL());
  testutil::AnswerVerify(srv2, "{}");
  auto none = VerifyAll(f, {f.File("loose2.txt", "beta")});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Verdict, "none");
  EXPECT_EQ(none->PackageName, "");
}

// With nothing but a proof file there is no content to hash, so the result takes name and hash
// from the proof file and the server's answer decides.
TEST(Verify, ProofFileAlone) {
  const auto fp = testutil::FP("sealed elsewhere");
  const auto other = testutil::FP("something else");
  auto own = testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "anchored"));
  struct Case {
    std::string name;
    std::string embedded;
    std::string server;  // the proof route's bundle; empty: not found
    std::string want;
    // Whether the server may see a request at all. An embedded bundle that names another hash is
    // settled locally as "mismatch", before anything is sent.
    bool asks;
  } cases[] = {
      {"embedded bundle names another hash", testutil::Genuine(testutil::BundleFor(testutil::Item(other), "anchored")).dump(), own.dump(),
       "mismatch", false},
      {"unknown to the server", "null", "", "notRegistered", true},
      {"confirmed", own.dump(), own.dump(), "anchored", true},
      {"server answers for another hash", "null", testutil::Genuine(testutil::BundleFor(testutil::Item(other), "anchored")).dump(),
       "mismatch", true},
  };
  for (const auto& c : cases) {
    FakeSealServer srv;
    AppFixture f(srv.URL());
    if (!c.server.empty()) testutil::AnswerProof(srv, fp.Hash, c.server);
    auto r = VerifyAll(f, {f.File("p.verimo", testutil::ProofFileText("sealed.pdf", fp, c.embedded))});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Verdict, c.want) << c.name;
    EXPECT_EQ(r->Kind, "proofFile");
    EXPECT_TRUE(r->ProofFileOnly);
    EXPECT_EQ(r->Name, "sealed.pdf");
    EXPECT_EQ(r->Hash, fp.Hash);
    EXPECT_EQ(!srv.Requests().empty(), c.asks) << c.name;
  }
}

// The address has no server behind it, yet the verdict is "error" and not "offline": the damaged
// file itself is the reason given. The job does start, and the fault is reported in its result.
// The upper-case extension still counts as a proof file.
TEST(Verify, DamagedProofFileAloneIsAnError) {
  AppFixture f("http://127.0.0.1:1");
  auto r = VerifyAll(f, {f.File("broken.VERIMO", "{\"format\":\"verimo/1\",\"file\":{\"hash\":\"abc\"}}")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "proofFile");
  EXPECT_EQ(r->Verdict, "error");
  EXPECT_EQ(r->Error, "not an .verimo file");
  EXPECT_EQ(r->Name, "broken.VERIMO");
}

TEST(Verify, NothingSealed) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  // The sameChunks hash is passed on as a hint and leaves the verdict at "none".
  testutil::AnswerVerify(srv, R"({"exact":null,"sameChunks":{"hash":"beef"},"similar":[]})");
  auto r = VerifyAll(f, {f.File("new.txt", "never sealed")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "none");
  EXPECT_EQ(r->SameChunksHint, "beef");
  EXPECT_EQ(r->Error, "");
}

// A file, a proof file and a folder are each tried in both modes. An unreachable server gives
// verdict and code "offline"; a 502 gives verdict "error" with code "server". Either way the user
// must not read it as "not sealed".
TEST(Verify, ServerFailureIsNeverNone) {
  testutil::TempDir side;
  const auto fp = testutil::FP("x");
  // A server that is down, and one that answers with an error.
  for (std::string mode : {"down", "broken"}) {
    FakeSealServer srv;
    AppFixture f(mode == "down" ? "http://127.0.0.1:1" : srv.URL());
    // The empty route key is meant to catch whatever request arrives. In the "down" mode the app
    // points elsewhere and this server is not asked.
    srv.On("", [](const httplib::Request&, httplib::Response& r) { testutil::Json(r, "{}", 502); });
    const std::string want = mode == "down" ? "offline" : "error";
    const std::string code = mode == "down" ? "offline" : "server";

    auto file = VerifyAll(f, {f.File("a.txt", "x")});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Verdict, want) << mode;
    EXPECT_EQ(file->Error, code) << mode;
    // An error answer still proves that the server can be reached, so the app stays online after a
    // 502.
    EXPECT_EQ(f.app->Online(), mode != "down");

    auto pf = VerifyAll(f, {f.File("a.verimo", testutil::ProofFileText("a.txt", fp))});
    ASSERT_TRUE(pf);
    EXPECT_EQ(pf->Verdict, want) << mode;
    EXPECT_EQ(pf->Error, code) << mode;

    f.File("dir/one.txt", "1");
    f.File("dir/two.txt", "2");
    auto folder = VerifyAll(f, {f.dir / "dir"});
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->Verdict, want) << mode;
    EXPECT_EQ(folder->Error, code) << mode;
    // The folder's files are listed even though no status could be fetched for them.
    EXPECT_EQ(folder->Files.size(), 2u);
  }
}

// Sealing reaches "sending" without a server, so the local package exists and contains the copy's
// content. The package is named as the likely match, but the verdict remains "offline" because
// nobody could confirm it.
TEST(Verify, ServerDownWhileAPackageWouldDecide) {
  AppFixture f("http://127.0.0.1:1");
  f.File("pkg/a.txt", "alpha");
  auto sid = f.app->Sealer().SealPaths({f.dir / "pkg"}, {});
  ASSERT_TRUE(sid);
  f.WaitState(*sid, "sending");
  auto r = VerifyAll(f, {f.File("copy.txt", "alpha")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "offline");
  EXPECT_EQ(r->PackageName, "pkg");
}

TEST(Verify, FolderSealedEarlierAsAPackage) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  f.File("docs/a.txt", "alpha");
  f.File("docs/sub/b.txt", "beta");
  f.File("docs/c.txt", "gamma");
  auto sid = f.app->Sealer().SealPaths({f.dir / "docs"}, {});
  ASSERT_TRUE(sid);
  f.WaitState(*sid, "sending");
  auto pkg = f.app->Jobs().Get(*sid)->Proofs.at(0);
  json item = {{"hash", pkg.Hash}, {"kind", 5}, {"size", pkg.Size}, {"mime", pkg.Mime},
               {"chunkRoot", pkg.Hash}, {"capturedAt", pkg.CapturedAt}, {"signature", "s"}};
  // With no per-file statuses, the result rests on the folder's contents giving the same package
  // hash as the earlier seal. Changing a file under docs between sealing and verifying would break
  // that match.
  testutil::AnswerVerify(srv, "{}");  // the batch route answers no statuses
  testutil::AnswerProof(srv, pkg.Hash, testutil::Genuine(testutil::BundleFor(item, "anchored")).dump());
  auto r = VerifyAll(f, {f.dir / "docs"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "folder");
  EXPECT_EQ(r->Verdict, "anchored");
  EXPECT_EQ(r->Name, "docs");
  EXPECT_EQ(r->Hash, pkg.Hash);
  EXPECT_EQ(r->FolderHash, pkg.Hash);
  EXPECT_EQ(r->PackageName, "docs");
  EXPECT_EQ(r->PackageHash, pkg.Hash);
  // The sum of the contents: "alpha" 5, "beta" 4 and "gamma" 5 bytes.
  EXPECT_EQ(r->Size, 14);
  ASSERT_EQ(r->Files.size(), 3u);
  EXPECT_EQ(r->Files[0].Path, "docs/a.txt");
  for (const auto& l : r->Files) {
    EXPECT_EQ(l.Status, "package") << l.Path;
    EXPECT_EQ(l.Package, "docs") << l.Path;
  }
  // Files covered by the package count as sealed, although none of them has a seal of its own.
  EXPECT_EQ(r->FilesSealed, 3);
}

TEST(Verify, FolderWithOneOfTwoFilesSealed) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  f.File("mixed/a.txt", "sealed one");
  f.File("mixed/b.txt", "not sealed");
  const auto fa = testutil::FP("sealed one");
  srv.On("POST /api/verify/batch", [&](const httplib::Request&, httplib::Response& r) {
    // The brace nesting matters: nlohmann turns a list of pairs that start with a string into an
    // object, here one keyed by hash. The second file is left out of the answer on purpose and
    // must come back as "none", which makes the folder "partial" with 1 of 2.
    testutil::Json(r, json{{"results", {{fa.Hash, {{"hash", fa.Hash}, {"status", "anchored"}}}}}}.dump());
  });
  auto r = VerifyAll(f, {f.dir / "mixed"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "partial");
  EXPECT_EQ(r->FilesSealed, 1);
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].Status, "anchored");
  EXPECT_EQ(r->Files[1].Status, "none");
  EXPECT_EQ(r->PackageName, "");
}

TEST(Verify, LooseFilesAreCheckedAsASet) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  const auto fa = testutil::FP("one"), fb = testutil::FP("two");
  srv.On("POST /api/verify/batch", [&](const httplib::Request&, httplib::Response& r) {
    testutil::Json(r, json{{"results",
                            {{fa.Hash, {{"hash", fa.Hash}, {"status", "anchored"}}},
                             {fb.Hash, {{"hash", fb.Hash}, {"status", "submitted"}}}}}}
                          .dump());
  });
  auto r = VerifyAll(f, {f.File("one.txt", "one"), f.File("two.txt", "two")});
  ASSERT_TRUE(r);
  // The weaker status sets the verdict for the set: one file is anchored and the other merely
  // submitted, so the whole is "sealed". A set has no name of its own, so the translated file
  // count is used.
  EXPECT_EQ(r->Verdict, "sealed");
  EXPECT_EQ(r->Name, f.app->T("job.files", {"n", "2"}));
  EXPECT_EQ(r->FilesSealed, 2);
}

TEST(Verify, ImageWithSimilarSealedImages) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  const std::string jpeg = testutil::Jpeg(64, 48);
  auto img = imaging::Analyse(std::string_view(jpeg));
  ASSERT_TRUE(img);
  const std::string similar = R"([{"hash":"aa","distance":3,"kindLabel":"image","receivedAt":5},)"
                              R"({"hash":"bb","distance":9,"kindLabel":"image","receivedAt":6}])";
  std::string seen_body;
  srv.On("POST /api/verify", [&](const httplib::Request& q, httplib::Response& r) {
    // This route key can also receive longer paths such as the batch route. Those get an empty
    // result, so that seen_body holds the single-file request and is not overwritten.
    if (q.path != "/api/verify") return testutil::Json(r, R"({"results":{}})");
    seen_body = q.body;
    testutil::Json(r, R"({"exact":null,"similar":)" + similar + "}");
  });
  auto r = VerifyAll(f, {f.File("photo.jpg", jpeg)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "none");
  EXPECT_EQ(r->Vfp, img->VFP);
  // The fingerprint sent to the server must equal the one computed directly from the same JPEG
  // bytes; otherwise the search for similar images would compare something else.
  EXPECT_EQ(json::parse(seen_body)["vfp"], img->VFP);
  ASSERT_EQ(r->Similar.size(), 2u);
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& s : r->Similar) s.WriteJson(w);
  w.EndArray();
  // Writing the parsed entries out again has to give back the server's list, so a member lost
  // while reading or writing would show up here.
  EXPECT_EQ(json::parse(w.str()), json::parse(similar));
}

TEST(Verify, StartErrors) {
  AppFixture f("http://127.0.0.1:1");
  EXPECT_EQ(f.app->Verifier().VerifyPaths({}).error().text(), "nothing to verify");
  // Thumbs.db is skipped when a folder is read, so this folder counts as having no files.
  f.File("empty/Thumbs.db", "x");
  EXPECT_EQ(f.app->Verifier().VerifyPaths({f.dir / "empty"}).error().text(), "no files found");
  EXPECT_FALSE(f.app->Verifier().VerifyPaths({f.dir / "missing"}));
  // Failed starts must leave no job behind. This has to stay above the successful start below,
  // which does add one.
  EXPECT_TRUE(f.app->Jobs().List(10).empty());
  EXPECT_EQ(f.app->Verifier().VerifyItems(api::Context::Background(), {}).Verdict, "error");

  // The command handler starts verifications through a function of this shape.
  std::function<base::Result<std::string>(App&, const std::vector<std::string>&, std::string_view)> start =
      [](App& a, const std::vector<std::string>& paths, std::string_view source) {
        return a.Verifier().VerifyPaths(paths, source);
      };
  auto id = start(*f.app, {f.File("one.txt", "1")}, "cli");
  ASSERT_TRUE(id);
  auto v = f.app->Jobs().Get(*id);
  EXPECT_EQ(v->Kind, "verify");
  EXPECT_EQ(v->Source, "cli");
  EXPECT_EQ(v->Title, "one.txt");
  EXPECT_EQ(v->FilesTotal, 1);
}

// The ending is compared without regard to case and must include the dot: "verimo" fails and
// ".verimo" passes. It has to end the whole path, so "dir.verimo/file" is no proof file.
TEST(Verify, IsProofFile) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"a.verimo", true},       {"A.VeRiMo", true},  {"dir.verimo/file", false},
               {"c:\\x\\p.VERIMO", true}, {"verimo", false},   {"a.verimo.txt", false},
               {".verimo", true},         {"a\\.verimo", true}};
  for (const auto& c : cases) EXPECT_EQ(IsProofFile(c.name), c.want) << c.name;
}

// A server (or whatever listens at its address) whose answer does not hold
// up confirms nothing: a record its own members contradict is a mismatch,
// an answer cut short or miscounted is an error, never "none".
TEST(Verify, ServerAnswersThatDoNotHoldUp) {
  const std::string content = "never sealed";
  const auto fp = testutil::FP(content);
  const auto other = testutil::FP("another file");
  struct Case {
    std::string name;
    std::string verify_answer;
    std::string verdict;
    // The members expected to be reported as contradictory, in this order, since the lists are
    // compared as vectors.
    std::vector<std::string> mismatch;
    std::string error;
  } cases[] = {
      {"anchored for anything", json{{"exact", testutil::BundleFor(testutil::Item(fp), "anchored")}}.dump(), "mismatch",
       {"message", "signature", "deviceId", "leaf", "root"}, ""},
      {"a genuine record of another seal",
       json{{"exact", testutil::Genuine(testutil::BundleFor(testutil::Item(other), "anchored"))}}.dump(), "mismatch",
       {"hash"}, ""},
      {"cut short", R"({"exact":{"hash":")" + fp.Hash, "error", {}, "server"},
      {"not an object", "[]", "error", {}, "server"},
      {"a record that does not decode", R"({"exact":{"hash":5}})", "error", {}, "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSealServer srv;
    AppFixture f(srv.URL());
    srv.On("POST /api/verify", [&](const httplib::Request&, httplib::Response& r) { testutil::Json(r, c.verify_answer); });
    auto r = VerifyAll(f, {f.File("never.txt", content)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Verdict, c.verdict);
    EXPECT_EQ(r->Mismatch, c.mismatch);
    EXPECT_EQ(r->Error, c.error);
    // Whatever the kind of failure, the result must not carry evidence that would decide in favour
    // of a seal.
    EXPECT_TRUE(std::none_of(r->Evidence.begin(), r->Evidence.end(), Decisive));
  }

  // A folder's status answer with an entry nobody asked for belongs to
  // another question.
  FakeSealServer srv;
  AppFixture f(srv.URL());
  srv.On("POST /api/verify", [&](const httplib::Request& q, httplib::Response& r) {
    json results = json::object();
    const json asked = json::parse(q.body);
    // Each hash that was asked for gets a proper "anchored" entry, so the one additional entry
    // below is the sole reason for the error.
    for (const auto& h : asked["hashes"]) results[h.get<std::string>()] = {{"hash", h}, {"status", "anchored"}};
    results[std::string(64, 'f')] = {{"hash", std::string(64, 'f')}, {"status", "anchored"}};
    testutil::Json(r, json{{"results", results}}.dump());
  });
  auto r = VerifyAll(f, {f.File("d/a.txt", "a"), f.File("d/b.txt", "b")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "error");
  EXPECT_EQ(r->Error, "server");
}

// A package proof file stands only with the file list that was sealed: its
// canonical text hashes to the seal's hash, every name once and inside the
// package. A member checked against it is "package".
TEST(Verify, PackageProofFileAndItsMembers) {
  const auto a = testutil::FP("alpha"), b = testutil::FP("beta"), never = testutil::FP("never sealed");
  const core::Manifest sealed = core::BuildManifest({{"pkg/a.txt", a.Hash, a.Size}, {"pkg/b.txt", b.Hash, b.Size}});
  // List and hash are separate parameters so that a case can pair a changed list with the original
  // seal's hash. The proof "null" embeds no bundle, which leaves the confirmation to the server.
  auto proof_file = [](const core::Manifest& m, const std::string& hash) {
    store::ProofFile pf;
    pf.File.Name = "pkg";
    pf.File.Hash = hash;
    pf.File.Size = m.TotalSize();
    pf.File.Mime = "application/x-verimo-package";
    pf.File.Manifest = m;
    pf.Proof = "null";
    return store::EncodeProofFile(pf);
  };
  // Works on a copy, so the sealed manifest stays as it was for the other variants. The changes at
  // index 1 count on pkg/b.txt being the second entry.
  auto with = [&](std::function<void(core::Manifest&)> change) {
    core::Manifest m = sealed;
    change(m);
    return m;
  };
  const core::Manifest added =
      with([&](core::Manifest& m) { m.Files.push_back({"pkg/never.txt", never.Hash, never.Size}); });
  const core::Manifest changed = with([&](core::Manifest& m) { m.Files[1].H = never.Hash; });
  const core::Manifest twice = with([&](core::Manifest& m) { m.Files[1].P = "pkg/a.txt"; });
  const core::Manifest outside = with([&](core::Manifest& m) { m.Files[1].P = "pkg/../../b.txt"; });
  const core::Manifest absolute = with([&](core::Manifest& m) { m.Files[1].P = "/etc/b.txt"; });
  struct Case {
    std::string name;
    std::string proof;        // the proof file's text
    std::string member;       // the file checked with it; empty: the proof file alone
    std::string verdict;
    std::vector<std::string> mismatch;
  } cases[] = {
      {"genuine, alone", proof_file(sealed, sealed.Hash()), "", "anchored", {}},
      {"genuine, with a member", proof_file(sealed, sealed.Hash()), "beta", "package", {}},
      {"line added, the new member", proof_file(added, sealed.Hash()), "never sealed", "mismatch", {"manifest"}},
      {"line added, alone", proof_file(added, sealed.Hash()), "", "mismatch", {"manifest"}},
      {"line changed", proof_file(changed, sealed.Hash()), "never sealed", "mismatch", {"manifest"}},
      // A list that does hash to its seal but cannot be unpacked safely.
      {"a name twice", proof_file(twice, twice.Hash()), "", "mismatch", {"manifest"}},
      {"a name outside the package", proof_file(outside, outside.Hash()), "", "mismatch", {"manifest"}},
      {"an absolute name", proof_file(absolute, absolute.Hash()), "", "mismatch", {"manifest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSealServer srv;
    AppFixture f(srv.URL());
    testutil::AnswerVerify(srv, R"({"exact":null})");
    // The server confirms the hash of every list used in the cases as anchored. A "mismatch" can
    // therefore come only from the app's own check of the file list, not from a missing record.
    for (const auto* m : {&sealed, &twice, &outside, &absolute}) {
      json item = {{"hash", m->Hash()}, {"kind", 5},          {"size", m->TotalSize()},
                   {"mime", ""},        {"chunkRoot", m->Hash()}, {"capturedAt", 1700000000000}, {"signature", "s"}};
      testutil::AnswerProof(srv, m->Hash(), testutil::Genuine(testutil::BundleFor(item, "anchored")).dump());
    }
    std::vector<std::string> paths = {f.File("in/pkg.verimo", c.proof)};
    if (!c.member.empty()) paths.push_back(f.File("in/member.txt", c.member));
    auto r = VerifyAll(f, paths);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Verdict, c.verdict);
    EXPECT_EQ(r->Mismatch, c.mismatch);
    if (c.verdict == "package") {
      EXPECT_EQ(r->PackageName, "pkg");
      EXPECT_EQ(r->PackageHash, sealed.Hash());
    }
    // Decisive evidence must be present exactly when nothing contradicts: the genuine cases have
    // it and the altered lists do not.
    EXPECT_EQ(std::any_of(r->Evidence.begin(), r->Evidence.end(), Decisive), c.mismatch.empty());
  }
}

// A proof file made from scratch with a key of its own, a capture time in
// 2001, a made-up anchoring and a signer that calls itself verified passes
// every check of its own bundle: it is still nothing but claims.
TEST(Verify, FreshKeyForgeryIsOnlyClaims) {
  const auto fp = testutil::FP("never sealed anywhere");
  json item = testutil::Item(fp);
  item["capturedAt"] = 978307200000;  // 2001-01-01
  // The capture time is changed before Genuine runs, so the bundle agrees with it. Signer, network
  // and batch are added afterwards and, as the checks below show, do not disturb the signature or
  // root check.
  auto forged = testutil::Genuine(testutil::BundleFor(item, "anchored"));
  forged["signer"] = {{"name", "ACME Notary AG"}, {"domain", "acme.example"}, {"verified", true}, {"verifiedAt", 1}};
  forged["network"] = "casper";
  forged["batch"] = {{"id", 7},          {"network", "casper"},    {"txHash", std::string(64, '1')},
                     {"blockHeight", 42}, {"anchoredAt", 978307300000}};
  const std::string text = testutil::ProofFileText("contract.pdf", fp, forged.dump());
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "server up" : "server down");
    FakeSealServer srv;  // knows nothing
    AppFixture f(up ? srv.URL() : "http://127.0.0.1:1");
    auto r = VerifyAll(f, {f.File("forged.verimo", text)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Verdict, up ? "notRegistered" : "offline");
    // The claimed anchoring and capture times must not turn into a proven time, with or without a
    // server.
    EXPECT_EQ(r->ProvenAt, 0);
    for (const auto& e : r->Evidence) EXPECT_FALSE(e.Checked) << e.Kind;
    if (!up) {
      // Without a server the embedded bundle can still be checked against itself, and it passes.
      // The verdict stays "offline" and each claim is listed as unchecked evidence.
      ASSERT_TRUE(r->Checks);
      EXPECT_TRUE(r->Checks->SignatureOK && r->Checks->RootOK);  // consistent, and worthless
      std::vector<std::string> kinds;
      for (const auto& e : r->Evidence) kinds.push_back(e.Kind);
      EXPECT_EQ(kinds, (std::vector<std::string>{"server", "anchor", "signer", "device_clock"}));
      EXPECT_EQ(EvidenceSentence("en", r->Evidence[2]),
                "The proof file names the signer ACME Notary AG (acme.example) as verified \u2013 not confirmed");
    }
  }
}

TEST(Verify, EvidenceSentencesWriteBlockHeightsAsTheLanguageDoes) {
  // The members are Checked, Detail, Kind and time. Detail is a space-separated text whose parts
  // depend on the kind: here the block height and the confirming node, and for "anchor" below the
  // height, the network and the start of the transaction hash.
  const Evidence bitcoin{true, "840000 node.example:8332", "bitcoin", 0};
  const Evidence anchor{false, "1234567 Casper 9e8d7c6b", "anchor", 0};
  EXPECT_EQ(EvidenceSentence("en", bitcoin), "Anchored in Bitcoin block 840,000 (OpenTimestamps, confirmed by node.example:8332)");
  EXPECT_EQ(EvidenceSentence("de", bitcoin), "Im Bitcoin-Block 840’000 verankert (OpenTimestamps, bestätigt von node.example:8332)");
  EXPECT_NE(EvidenceSentence("en", anchor).find("in block 1,234,567, transaction 9e8d7c6b"), std::string::npos)
      << EvidenceSentence("en", anchor);
  const std::string root(64, 'e');
  // The number of words in the detail picks the sentence: height and root alone mean no source was
  // set, a third word names a node that did not answer, and a fourth names the test chain that
  // node belongs to.
  struct {
    std::string detail, sentence;
  } unconfirmed[] = {
      {"840000 " + root, "Block 840,000 must have merkle root " + root + ": not confirmed, no Bitcoin source set"},
      {"840000 " + root + " node.example", "Block 840,000 must have merkle root " + root + ": not confirmed, node.example did not answer"},
      {"840000 " + root + " node.example testnet",
       "Block 840,000 must have merkle root " + root + ": not confirmed, node.example is a node of the test chain testnet"},
  };
  for (const auto& u : unconfirmed)
    EXPECT_EQ(EvidenceSentence("en", {false, u.detail, "bitcoin_unconfirmed", 0}), u.sentence);
}

TEST(Verify, ResultJsonLeavesOutEmptyMembers) {
  VerifyResult r;
  r.Kind = "file";
  r.Verdict = "none";
  r.Name = "a";
  r.Hash = "h";
  // Compared as text, so member order is fixed too. A size of 0 and an empty evidence list are
  // still written, while other empty or zero members are left out.
  EXPECT_EQ(testutil::ResultJson(r), R"({"kind":"file","verdict":"none","name":"a","size":0,"hash":"h","evidence":[]})");
  r.Files.push_back({"d/a", "h", 1, "package", "d"});
  r.Files.push_back({"d/b", "g", 2, "none", ""});
  r.FilesSealed = 1;
  r.ProofFileOnly = true;
  // The space after the colon is deliberate: the proof goes in as JSON, not as a quoted string,
  // and comes out in compact form.
  r.Proof = R"({"hash": "h"})";
  r.Evidence.push_back({true, "tsa.example.org", "rfc3161", 5});
  r.ProvenAt = 5;
  EXPECT_EQ(testutil::ResultJson(r),
            R"({"kind":"file","verdict":"none","name":"a","size":0,"hash":"h","proof":{"hash":"h"},)"
            R"("evidence":[{"checked":true,"detail":"tsa.example.org","kind":"rfc3161","time":5}],"provenAt":5,)"
            R"("files":[{"path":"d/a","hash":"h","size":1,"status":"package","package":"d"},)"
            R"({"path":"d/b","hash":"g","size":2,"status":"none"}],"filesSealed":1,"proofFileOnly":true})");
}

}  // namespace
}  // namespace verimo::app
