/*
 * Checks the certificate record and the PDF made from it against a store holding five proofs in
 * different states. The fixture writes the proofs and their proof files straight into the store
 * and starts a loopback server that answers for a single one of them, so the proofs reach the
 * record by different routes: a fresh bundle, a bundle kept on disk, or only the proof, its file
 * and the settings. One test compares the record field by field, and the others save PDFs and look
 * at the files, partly through qpdf, pdftoppm and zbarimg. The fixture changes the umask and
 * environment variables, which belong to the whole process.
 */
#include "app/certificates.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/fake_server.h"
#include "export_util.h"

namespace verimo::app {
namespace {

using nlohmann::json;
using testutil::HashOf;
using testutil::MakeProof;

// AnchoredBundle sets no root itself, so this value has to agree with what testutil::BundleFor
// puts into a bundle.
const std::string kRoot(64, 'a');

// A server bundle with an anchored batch and a verified signer.
std::string AnchoredBundle(const std::string& hash, const std::string& status, const std::string& chunk_root) {
  // The caller picks the chunk root so that a test can tell where a record's value came from: '9'
  // is served, '8' sits in a stored bundle, '7' and '6' are fields of proof files.
  json item = {{"hash", hash}, {"kind", 2}, {"size", 1234}, {"chunkRoot", chunk_root}, {"capturedAt", 1}, {"signature", "s"}};
  auto b = testutil::BundleFor(item, status);
  b["signer"] = {{"name", "Ada Server"}, {"domain", "ada.example"}, {"verified", true}, {"verifiedAt", 5}};
  // The batch is filled in whatever the status is, which is why the "test" proof is also expected
  // to show block 4242 and the anchoring time.
  b["batch"] = {{"id", 7},          {"leafCount", 3},     {"network", "casper-test"},
                {"txHash", std::string(64, 'b')},        {"txUrl", "https://explorer.example/tx/bb"},
                {"submittedAt", 1}, {"anchoredAt", 1'750'000'000'000}, {"blockHeight", 4242},
                {"blockHash", std::string(64, 'c')},     {"contractHash", std::string(64, 'd')}};
  return b.dump();
}

class CertificateTest : public ::testing::Test {
 protected:
  // Order matters here: f needs the server's URL and env needs f.dir. Destruction runs backwards,
  // so the environment is restored first and the server stops last.
  testutil::FakeSealServer srv;
  testutil::AppFixture f{srv.URL()};
  testutil::FolderEnv env{f.dir.path(), f.dir / "docs"};
  const std::string anchored = HashOf("0123456789ab", 'e');
  const std::string testnet = HashOf("1", 'f');
  const std::string queued = HashOf("2", 'f');
  const std::string failed = HashOf("3", 'f');
  const std::string foreign = HashOf("4", 'f');
  std::string jpeg;

  // The umask is set because a test below expects mode 0644; an inherited 077 could turn a 0666
  // file into 0600.
  void SetUp() override {
    ::umask(022);
    // The server knows only the anchored proof; every other refresh fails.
    srv.On("GET /api/proof/", [this](const httplib::Request& q, httplib::Response& r) {
      std::string h = q.path.substr(q.path.rfind('/') + 1);
      if (h != anchored) {
        r.status = 500;
        return;
      }
      r.set_content(AnchoredBundle(h, "anchored", std::string(64, '9')), "application/json");
    });
    // This name differs from the bundle's "Ada Server", so the signer in a record shows whether
    // the bundle or the settings supplied it.
    f.store->UpdateSettings([](store::Settings& s) {
      s.SignerName = "Ada Local";
      s.SignerDomain = "local.example";
      s.SignerVerified = true;
    });
    auto& s = *f.store;
    auto a = MakeProof(anchored, "report.pdf", "anchored", 5);
    a.VerifyURL = "https://seal.example/v/" + anchored;
    a.Thumb = true;
    // No bundle is stored and the file's chunk root defaults to the hash, so the '9' root expected
    // for this proof can come only from the server.
    testutil::PutWithFile(s, a);
    auto jpg = f.dir / "thumb.jpg";
    // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body instead of
    // running it on a half-filled store.
    ASSERT_EQ(testutil::Tool({"convert", "-size", "64x48", "gradient:red-blue", jpg}).exit_code, 0);
    jpeg = testutil::ReadAll(jpg);
    testutil::WriteFile(s.ThumbPath(anchored), jpeg);

    auto t = MakeProof(testnet, "photo.jpg", "test", 4);
    t.Mime = "image/jpeg";
    // The stored bundle says '8' and the proof file's own field says '7'. The record is expected
    // to show '8', so the bundle wins.
    testutil::PutWithFile(s, t, AnchoredBundle(testnet, "test", std::string(64, '8')), std::string(64, '7'));

    auto qd = MakeProof(queued, "draft.txt", "queued", 3);
    qd.Thumb = true;  // its thumbnail is missing
    testutil::PutWithFile(s, qd, "null", std::string(64, '6'));
    testutil::PutWithFile(s, MakeProof(failed, "bad.txt", "failed", 2));
    auto fo = MakeProof(foreign, "theirs.txt", "sealed", 1);
    fo.Foreign = true;
    testutil::PutWithFile(s, fo);
  }
};

TEST_F(CertificateTest, RecordFromBundleProofFileOrProof) {
  struct Case {
    std::string name, hash, status, chunk_root, root, signer, verify_url;
    int64_t block;
    bool thumb;
  } cases[] = {
      // Refreshed: the server's bundle gives chain rows, signer and chunk root.
      {"anchored", anchored, "anchored", std::string(64, '9'), kRoot, "Ada Server", "https://seal.example/v/" + anchored, 4242, true},
      // Refresh failed: the bundle kept in the proof file.
      {"test", testnet, "test", std::string(64, '8'), kRoot, "Ada Server", srv.URL() + "/v/" + testnet, 4242, false},
      // No bundle anywhere: no chain rows, the chunk root of the proof file,
      // the signer of the settings, shown as sealed.
      {"queued", queued, "sealed", std::string(64, '6'), "", "Ada Local", srv.URL() + "/v/" + queued, 0, false},
      {"failed", failed, "sealed", failed, "", "Ada Local", srv.URL() + "/v/" + failed, 0, false},
      // Someone else's proof never carries this user's name.
      {"foreign", foreign, "sealed", foreign, "", "", srv.URL() + "/v/" + foreign, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = CertificateRecord(*f.app, api::Context::WithTimeout(std::chrono::seconds(5)), c.hash);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Hash, c.hash);
    EXPECT_EQ(d->Status, c.status);
    EXPECT_EQ(d->ChunkRoot, c.chunk_root);
    EXPECT_EQ(d->Root, c.root);
    EXPECT_EQ(d->SignerName, c.signer);
    EXPECT_EQ(d->VerifyURL, c.verify_url);
    EXPECT_EQ(d->BlockHeight, c.block);
    // A block of 0 in the table stands for no chain data at all, so the hashes must be empty and
    // the time 0 in the same cases.
    EXPECT_EQ(d->TxHash.empty(), c.block == 0);
    EXPECT_EQ(d->ContractHash.empty(), c.block == 0);
    EXPECT_EQ(d->AnchoredAt, c.block ? 1'750'000'000'000 : 0);
    // The queued proof claims a thumbnail that has no file; its record must still succeed, with no
    // image.
    EXPECT_EQ(d->ThumbJPEG.empty(), !c.thumb);
    if (c.thumb) {
      EXPECT_EQ(d->ThumbJPEG, jpeg);
    }
    EXPECT_EQ(d->Lang, "en");
    EXPECT_FALSE(d->CategoryLabel.empty());
    EXPECT_NE(d->CategoryLabel.rfind("cat.", 0), 0u) << d->CategoryLabel;
  }
  auto ctx = api::Context::WithTimeout(std::chrono::seconds(5));
  // A well-formed hash that no proof has, a string that is no hash and an empty one must all end
  // in the same error.
  for (std::string bad : {HashOf("5"), std::string("../../etc/passwd"), std::string()}) {
    auto d = CertificatePDF(*f.app, ctx, bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "unknown proof");
  }
}

// Saved certificates pass qpdf's check and carry the proof's link in a QR
// symbol that an outside decoder reads.
TEST_F(CertificateTest, SavedFilesReadBackByOutsideTools) {
  auto ctx = api::Context::WithTimeout(std::chrono::seconds(5));
  const std::string dir = f.dir / "docs/Verimo";
  testutil::WriteFile(dir + "/Verimo_0123456789ab.pdf", "an earlier certificate");
  for (const auto& [hash, link] : std::vector<std::pair<std::string, std::string>>{
           {anchored, "https://seal.example/v/" + anchored},
           {testnet, srv.URL() + "/v/" + testnet},
           {queued, srv.URL() + "/v/" + queued}}) {
    SCOPED_TRACE(hash);
    auto path = SaveCertificate(*f.app, ctx, hash);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, dir + "/" + CertFileName(hash));
    auto check = testutil::Tool({"qpdf", "--check", *path});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    // The set folds repeats of one link together, while any other symbol text would make it
    // unequal. Each hash has its own render folder, so pages of an earlier certificate are not
    // read again.
    EXPECT_EQ(testutil::QRTexts(*path, f.dir / ("render-" + hash)), std::set<std::string>{link});
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(CertFileName(anchored), "Verimo_0123456789ab.pdf");
  // The file planted under this name before the loop must have been replaced, not kept or avoided
  // by choosing another name.
  EXPECT_TRUE(testutil::ReadAll(dir + "/Verimo_0123456789ab.pdf").starts_with("%PDF-"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/Verimo_0123456789ab.pdf.tmp"));
}

// A link planted where the old code put its temporary file must not let a
// save overwrite the file it points to.
TEST_F(CertificateTest, PlantedTemporaryLinkIsNotFollowed) {
  auto ctx = api::Context::WithTimeout(std::chrono::seconds(5));
  const std::string dir = f.dir / "docs/Verimo";
  std::filesystem::create_directories(dir);
  const std::string victim = f.dir / "victim.txt";
  testutil::WriteFile(victim, "keep me");
  std::filesystem::create_symlink(victim, dir + "/" + CertFileName(queued) + ".tmp");
  auto path = SaveCertificate(*f.app, ctx, queued);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(testutil::ReadAll(victim), "keep me");
  EXPECT_TRUE(testutil::ReadAll(*path).starts_with("%PDF-"));
}

TEST_F(CertificateTest, FolderWithoutDocumentsAndErrors) {
  auto ctx = api::Context::WithTimeout(std::chrono::seconds(5));
  {
    // Saves the fixture's variables and puts them back at the closing brace, so CertDir gives
    // docs/Verimo again afterwards. The empty second argument leaves VERIMO_DOCS unset.
    testutil::FolderEnv none{f.dir.path(), ""};
    EXPECT_EQ(CertDir(), f.dir / "home-data/certificates");
    auto path = SaveCertificate(*f.app, ctx, queued);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, f.dir / "home-data/certificates/" + CertFileName(queued));
    EXPECT_TRUE(std::filesystem::exists(*path));
  }
  EXPECT_EQ(CertDir(), f.dir / "docs/Verimo");
  // A file where the folder should be: the error comes back, nothing is written.
  testutil::WriteFile(f.dir / "docs/Verimo", "not a folder");
  auto path = SaveCertificate(*f.app, ctx, queued);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find("docs/Verimo"), std::string::npos) << path.error().text();
}

}  // namespace
}  // namespace verimo::app
