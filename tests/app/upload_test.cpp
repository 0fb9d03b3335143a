/*
 * Plays the page on which files are dropped: NewUploadJob announces names and sizes, then Upload
 * takes the bytes of one file at a time by its index. The bodies are readers in memory, which lets
 * a test send files in any order, break off in the middle or hold an upload open. Once the
 * announced files are in, the job goes on to sealing or to verification, depending on its kind.
 * Tests of sealing wait for the state "sending", those of verification for the finished result. A
 * failed upload ends the whole job.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "app/upload.h"
#include "verify_util.h"

namespace verimo::app {
namespace {

using testutil::AppFixture;
using testutil::FakeSealServer;
using nlohmann::json;

// A body that hands out `data` in pieces of at most `piece` bytes.
class StringBody final : public core::Reader {
 public:
  explicit StringBody(std::string data, size_t piece = 100000) : data_(std::move(data)), piece_(piece) {}
  // Hands out the least of the room in buf, the piece size and what is left. Short reads are
  // therefore normal, and a result of 0 once the data is used up marks the end.
  base::Result<size_t> Read(void* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Uses the default piece size, so a body of more than 100,000 bytes reaches Upload in several
// reads.
base::Status Send(AppFixture& f, const std::string& id, int64_t index, std::string data) {
  StringBody b(std::move(data));
  return Upload(*f.app, id, index, b);
}

// Success gives an empty text, so one comparison checks both the outcome and the message.
std::string Err(const base::Status& s) { return s ? "" : s.error().text(); }

// One bad name refuses the whole announcement, as with ok.txt next to ../x.txt. Backslashes count
// as separators, so a\..\b is refused like a/../b, and a name made of slashes alone is no better
// than an empty one.
TEST(Upload, AnnouncementErrors) {
  AppFixture f("http://127.0.0.1:1");
  struct Case {
    std::string kind;
    std::vector<UploadFile> files;
    std::string want;
  } cases[] = {
      {"seal", {}, "no files"},
      {"copy", {{"a", 1}}, "bad kind"},
      {"seal", {{"ok.txt", 1}, {"../x.txt", 1}}, "bad path"},
      {"seal", {{"a/../b", 1}}, "bad path"},
      {"verify", {{"a\\..\\b", 1}}, "bad path"},
      {"seal", {{"", 1}}, "bad path"},
      {"seal", {{"///", 1}}, "bad path"},
      {"seal", {{"..", 1}}, "bad path"},
  };
  for (const auto& c : cases) {
    auto r = NewUploadJob(*f.app, c.kind, c.files, {});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A refused announcement leaves no job behind that would wait for files.
  EXPECT_TRUE(f.app->Jobs().List(10).empty());
}

// Backslashes turn into slashes and outer slashes are dropped, so /Photos/sub/b.jpg/ is kept as
// Photos/sub/b.jpg. Two dots inside a name, as in a..b.txt, are no step upwards and are allowed.
// The title is the first part of the path, or a count when there are several loose files.
TEST(Upload, AnnouncedNamesAndTitles) {
  AppFixture f("http://127.0.0.1:1");
  struct Case {
    std::vector<UploadFile> files;
    std::vector<std::string> rels;
    std::string title;
  } cases[] = {
      {{{"Photos\\a.jpg", 3}, {"/Photos/sub/b.jpg/", 4}}, {"Photos/a.jpg", "Photos/sub/b.jpg"}, "Photos"},
      {{{"./a.txt", 1}}, {"./a.txt"}, "."},
      {{{"a..b.txt", 1}}, {"a..b.txt"}, "a..b.txt"},
      {{{"x.txt", 1}, {"y.txt", 2}}, {"x.txt", "y.txt"}, f.app->T("job.files", {"n", "2"})},
  };
  for (const auto& c : cases) {
    auto id = NewUploadJob(*f.app, "seal", c.files, {.Source = "manual"});
    ASSERT_TRUE(id) << id.error().text();
    auto job = f.app->Jobs().Find(*id);
    ASSERT_TRUE(job && job->up);
    std::vector<std::string> rels;
    for (const auto& s : job->up->slots) rels.push_back(s.Rel);
    EXPECT_EQ(rels, c.rels);
    auto v = f.app->Jobs().Get(*id);
    EXPECT_EQ(v->Title, c.title);
    EXPECT_EQ(v->State, "reading");
    // The caller asked for "manual", but an uploaded job is recorded as dropped whatever it was
    // given.
    EXPECT_EQ(v->Source, "drop");
    EXPECT_EQ(v->FilesTotal, static_cast<int>(c.files.size()));
    int64_t total = 0;
    for (const auto& x : c.files) total += x.Size;
    // The total comes from the announced sizes; no byte has been sent yet.
    EXPECT_EQ(v->BytesTotal, total);
  }
}

TEST(Upload, FolderOfImagesBecomesOnePackage) {
  AppFixture f("http://127.0.0.1:1");
  std::vector<std::string> imgs = {testutil::Jpeg(40, 30), testutil::Jpeg(50, 20), testutil::Jpeg(16, 16)};
  auto id = NewUploadJob(*f.app, "seal",
                         {{"Photos/a.jpg", (int64_t)imgs[0].size()},
                          {"Photos/b.jpg", (int64_t)imgs[1].size()},
                          {"Photos/c.jpg", (int64_t)imgs[2].size()}},
                         {.Label = "holiday"});
  ASSERT_TRUE(id);
  EXPECT_EQ(f.app->Jobs().Get(*id)->Title, "Photos");
  // Index past the end, and an unknown job.
  EXPECT_EQ(Err(Send(f, *id, 3, imgs[0])), "bad index");
  EXPECT_EQ(Err(Send(f, *id, -1, imgs[0])), "bad index");
  EXPECT_EQ(Err(Send(f, "nope", 0, imgs[0])), "unknown job");

  // The last file goes first, as uploads may come in any order. The first one to arrive moves the
  // job from "reading" to "hashing".
  ASSERT_EQ(Err(Send(f, *id, 2, imgs[2])), "");
  EXPECT_EQ(f.app->Jobs().Get(*id)->State, "hashing");
  EXPECT_EQ(Err(Send(f, *id, 2, imgs[2])), "bad index");  // done already
  ASSERT_EQ(Err(Send(f, *id, 0, imgs[0])), "");
  ASSERT_EQ(Err(Send(f, *id, 1, imgs[1])), "");
  // The seals wait in the queue; the job has handed them over.
  ASSERT_EQ(f.WaitState(*id, "sending"), "sending");
  auto v = f.app->Jobs().Get(*id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->FilesDone, 3);
  ASSERT_EQ(v->Proofs.size(), 1u);
  EXPECT_EQ(v->Proofs[0].Name, "Photos");
  EXPECT_EQ(v->Proofs[0].Kind, 5);
  EXPECT_EQ(v->Proofs[0].Source, "drop");
  // An upload carries names but no place on this disk, so the proof has no path.
  EXPECT_EQ(v->Proofs[0].Path, "");
  auto pf = f.store->LoadProofFile(v->Proofs[0].Hash);
  ASSERT_TRUE(pf && pf->File.Manifest);
  ASSERT_EQ(pf->File.Manifest->Files.size(), 3u);
  // The files were sent in the order 2, 0, 1, yet the manifest starts with a.jpg: its order
  // doesn't depend on arrival.
  EXPECT_EQ(pf->File.Manifest->Files[0].P, "Photos/a.jpg");
  EXPECT_EQ(pf->File.Manifest->Files[0].H, testutil::FP(imgs[0]).Hash);
}

TEST(Upload, SizeMismatchOrReadErrorEndsTheJob) {
  AppFixture f("http://127.0.0.1:1");
  auto mismatch = NewUploadJob(*f.app, "seal", {{"a.bin", 1000}, {"b.bin", 5}}, {});
  ASSERT_TRUE(mismatch);
  // One file gets through before the other fails, so the job has real progress, 1 file and 5
  // bytes, that the failure must leave as it is.
  ASSERT_EQ(Err(Send(f, *mismatch, 1, "12345")), "");
  EXPECT_EQ(Err(Send(f, *mismatch, 0, std::string(999, 'x'))), "size mismatch (999 != 1000)");

  auto cut = NewUploadJob(*f.app, "seal", {{"a.bin", 1000}, {"b.bin", 5}}, {});
  ASSERT_TRUE(cut);
  int calls = 0;
  // Delivers 300 bytes and then an error, like a connection that breaks off. Those 300 must be
  // taken out of the progress again, which is why the table below expects 0 bytes.
  core::FuncReader broken([&](void* buf, size_t n) -> base::Result<size_t> {
    if (calls++ == 0) {
      std::memset(buf, 'x', std::min<size_t>(n, 300));
      return std::min<size_t>(n, 300);
    }
    return base::Fail("request aborted");
  });
  EXPECT_EQ(Err(Upload(*f.app, *cut, 0, broken)), "request aborted");

  struct Case {
    std::string id, error;
    int32_t files;
    int64_t bytes;
  };
  for (const Case& c : {Case{*mismatch, "upload of a.bin failed: size mismatch (999 != 1000)", 1, 5},
                        Case{*cut, "upload of a.bin failed: request aborted", 0, 0}}) {
    auto v = f.app->Jobs().Get(c.id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->State, "failed");
    EXPECT_EQ(v->Error, c.error);
    EXPECT_EQ(v->FilesDone, c.files);
    EXPECT_EQ(v->BytesDone, c.bytes);  // the failed attempt does not count
    // Nothing revives it: the page does not send the file again.
    EXPECT_EQ(Err(Send(f, c.id, 0, std::string(1000, 'x'))), "upload failed");
    EXPECT_EQ(f.app->Jobs().Get(c.id)->State, "failed");
  }
}

TEST(Upload, LargeJpegIsSealedWithoutPreview) {
  AppFixture f("http://127.0.0.1:1");
  const std::string small = testutil::Jpeg(64, 64);
  std::string big = small;
  // The start is the same picture as the small file, so a missing preview is due to the size of
  // 73,400,320 bytes and not to the content.
  big.resize(70 * 1048576, '\0');  // a valid picture followed by padding
  auto id = NewUploadJob(*f.app, "seal", {{"big.jpg", (int64_t)big.size()}, {"small.jpg", (int64_t)small.size()}}, {});
  ASSERT_TRUE(id);
  ASSERT_EQ(Err(Send(f, *id, 0, big)), "");
  ASSERT_EQ(Err(Send(f, *id, 1, small)), "");
  // The seals wait in the queue; the job has handed them over.
  ASSERT_EQ(f.WaitState(*id, "sending"), "sending");
  auto v = f.app->Jobs().Get(*id);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Proofs.size(), 2u);
  const auto fp = testutil::FP(big);
  // Each proof is told apart by its name, so the test doesn't depend on the order in which the job
  // lists them.
  for (const auto& p : v->Proofs) {
    if (p.Name == "big.jpg") {
      EXPECT_EQ(p.Hash, fp.Hash);
      EXPECT_EQ(p.Size, 70 * 1048576);
      // Too big to be kept in memory for analysis, so there is no visual data, yet hash, size and
      // chunk root cover the file to its last byte.
      EXPECT_EQ(p.Vfp, "");
      EXPECT_FALSE(p.Thumb);
      auto pf = f.store->LoadProofFile(p.Hash);
      ASSERT_TRUE(pf);
      EXPECT_EQ(pf->File.ChunkRoot, fp.ChunkRoot);
      // One chunk for each full 1,048,576 bytes.
      EXPECT_EQ(pf->File.Chunks.size(), 70u);
    } else {
      EXPECT_EQ(p.Name, "small.jpg");
      EXPECT_EQ(p.Vfp.size(), 64u);  // the small one keeps its bytes for analysis
      EXPECT_TRUE(p.Thumb);
    }
  }
}

TEST(Upload, LimitedBufLetsGoAtItsCeiling) {
  limitedBuf b(10);
  // Ten bytes fill the buffer exactly and are still kept; it is the eleventh that empties it and
  // sets over for good.
  EXPECT_EQ(b.Write("12345", 5), 5u);
  EXPECT_EQ(b.Write("67890", 5), 5u);
  EXPECT_EQ(b.b, "1234567890");
  EXPECT_FALSE(b.over);
  // Reports the byte as taken although it is thrown away, so whoever writes sees no error and can
  // carry on with the rest of the stream.
  EXPECT_EQ(b.Write("x", 1), 1u);
  EXPECT_TRUE(b.over);
  EXPECT_TRUE(b.b.empty());
  EXPECT_EQ(b.Write("y", 1), 1u);
  EXPECT_TRUE(b.b.empty());
}

TEST(Upload, UpperCaseProofFileReachesVerification) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  const auto fp = testutil::FP("sealed elsewhere");
  const std::string text = testutil::ProofFileText("contract.pdf", fp);
  testutil::AnswerProof(srv, fp.Hash, testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "anchored")).dump());
  // The extension is in capitals, and the content must still be recognised as a proof file and not
  // checked as an ordinary one.
  auto id = NewUploadJob(*f.app, "verify", {{"PROOF.VERIMO", (int64_t)text.size()}}, {});
  ASSERT_TRUE(id);
  ASSERT_EQ(Err(Send(f, *id, 0, text)), "");
  auto r = testutil::Finish(f, *id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "proofFile");
  // The name comes from inside the proof file, not from the name it was uploaded under.
  EXPECT_EQ(r->Name, "contract.pdf");
  EXPECT_EQ(r->Verdict, "anchored");

  // The same bytes in a seal job are just a file.
  auto sid = NewUploadJob(*f.app, "seal", {{"PROOF.VERIMO", (int64_t)text.size()}}, {});
  ASSERT_TRUE(sid);
  ASSERT_EQ(Err(Send(f, *sid, 0, text)), "");
  f.WaitState(*sid, "sending");
  EXPECT_EQ(f.app->Jobs().Get(*sid)->Proofs.at(0).Name, "PROOF.VERIMO");
}

// A dropped edited copy compared with a sealed file of this device: that
// seal's proof file joins the upload, and the result is the comparison.
TEST(Upload, DroppedCopyComparedWithASealedFile) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  // Two full chunks of 1,048,576 bytes and a third of 10 bytes.
  const std::string orig = testutil::Bytes(2 * 1048576 + 10, 4);
  // The original is sealed first, so the store holds the proof file with the chunk list that the
  // comparison needs.
  auto sid = f.app->Sealer().SealPaths({f.File("a/plan.bin", orig)}, {});
  ASSERT_TRUE(sid);
  f.WaitState(*sid, "sending");
  const auto fp = testutil::FP(orig);
  testutil::AnswerVerify(srv, "{}");
  testutil::AnswerProof(srv, fp.Hash, testutil::Genuine(testutil::BundleFor(testutil::Item(fp), "anchored")).dump());
  std::string edited = orig;
  // Flips one bit in the first chunk. The other two stay equal, hence the 2 expected below.
  edited[5] ^= 1;
  auto id = NewUploadJob(*f.app, "verify", {{"plan-v2.bin", (int64_t)edited.size()}}, {.Compare = fp.Hash});
  ASSERT_TRUE(id);
  ASSERT_EQ(Err(Send(f, *id, 0, edited)), "");
  auto r = testutil::Finish(f, *id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "partial");
  EXPECT_EQ(r->PartialName, "plan.bin");
  ASSERT_TRUE(r->Partial);
  EXPECT_EQ(r->Partial->SameChunks, 2);

  // A seal the store does not hold ends the job with that reason.
  auto bad = NewUploadJob(*f.app, "verify", {{"x.bin", 3}}, {.Compare = std::string(64, 'e')});
  ASSERT_TRUE(bad);
  ASSERT_EQ(Err(Send(f, *bad, 0, "abc")), "");
  f.WaitState(*bad, "failed");
  EXPECT_EQ(f.app->Jobs().Get(*bad)->Error, "unknown proof");
}

TEST(Upload, SecondUploadOfASlotUnderWayIsRefused) {
  FakeSealServer srv;
  AppFixture f(srv.URL());
  testutil::AnswerVerify(srv, "{}");
  auto id = NewUploadJob(*f.app, "verify", {{"a.txt", 6}}, {});
  ASSERT_TRUE(id);
  // The latches fix the order of the two threads without sleeping: one says that the first upload
  // is reading, the other keeps it there until the second has been refused.
  std::latch reading(1), go_on(1);
  bool first = true;
  core::FuncReader slow([&](void* buf, size_t n) -> base::Result<size_t> {
    // Later reads return 0, which ends the body after its six bytes.
    if (!first) return size_t{0};
    first = false;
    reading.count_down();
    go_on.wait();
    std::memcpy(buf, "abcdef", 6);
    return size_t{6};
  });
  auto a = std::async(std::launch::async, [&] { return Upload(*f.app, *id, 0, slow); });
  reading.wait();  // the first upload holds the slot and is reading
  EXPECT_EQ(Err(Send(f, *id, 0, "abcdef")), "bad index");
  // Has to come before a.get(), or the first upload would wait for the latch and the test for the
  // upload.
  go_on.count_down();
  EXPECT_EQ(Err(a.get()), "");
  auto r = testutil::Finish(f, *id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Verdict, "none");
  auto v = f.app->Jobs().Get(*id);
  EXPECT_EQ(v->FilesDone, 1);
  EXPECT_EQ(v->BytesDone, 6);
  int verifies = 0;
  // A comparison adds 0 or 1, so this counts the requests to that path. A second hand-over to
  // verification would make it 2.
  for (const auto& q : srv.Requests()) verifies += q.path == "/api/verify";
  EXPECT_EQ(verifies, 1);  // handed to verification once
}

}  // namespace
}  // namespace verimo::app
