#include "app/certificates.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/verify_util.h"
#include "core/manifest.h"
#include "export_util.h"
#include "i18n/i18n.h"

namespace verimo::app {
namespace {

using nlohmann::json;
using testutil::HashOf;
using testutil::MakeProof;

constexpr int64_t kCaptured = 1'700'000'000'000;

// A seal record as the server keeps it.
json Item(const std::string& hash, int kind = 2, const std::string& mime = "application/pdf") {
  return {{"hash", hash}, {"kind", kind}, {"size", 1234}, {"mime", mime}, {"chunkRoot", hash}, {"capturedAt", kCaptured}, {"signature", "s"}};
}

// A batch anchored on Casper.
json Batch() {
  return {{"id", 7},
          {"leafCount", 3},
          {"network", "casper"},
          {"txHash", std::string(64, 'b')},
          {"txUrl", "https://explorer.example/tx/bb"},
          {"submittedAt", kCaptured + 1000},
          {"anchoredAt", kCaptured + 60'000},
          {"blockHeight", 4242},
          {"blockHash", std::string(64, 'c')},
          {"contractHash", std::string(64, 'd')}};
}

// Reads a PDF's text as a person would copy it.
std::string PdfText(const std::string& path) {
  auto r = testutil::Tool({"pdftotext", "-enc", "UTF-8", "-layout", path, "-"});
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

class CertificateTest : public ::testing::Test {
 protected:
  // hash -> bundle; other hashes are unknown to the server. Read by the
  // server's thread, so declared before it and guarded.
  std::mutex mu;
  std::map<std::string, std::string> answers;
  // Held by pointer, so that a test can take the server away.
  std::unique_ptr<testutil::FakeSealServer> srv = std::make_unique<testutil::FakeSealServer>();
  const std::string url = srv->URL();
  testutil::AppFixture f{url};
  testutil::FolderEnv env{f.dir.path(), f.dir / "docs"};
  api::Context ctx = api::Context::WithTimeout(std::chrono::seconds(10));

  void SetUp() override {
    ::umask(022);
    srv->On("GET /api/proof/", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu);
      auto it = answers.find(q.path.substr(q.path.rfind('/') + 1));
      if (it == answers.end()) return testutil::Json(r, R"({"error":"not_found","message":"unknown"})", 404);
      testutil::Json(r, it->second);
    });
    // The user's own identity today: it must never stand in for the one
    // the server attached to an existing seal.
    f.store->UpdateSettings([](store::Settings& s) {
      s.SignerName = "Ada Local";
      s.SignerDomain = "local.example";
      s.SignerVerified = true;
    });
  }

  // A local proof whose server record is `bundle` (none when empty); its
  // proof file starts without a bundle, as right after sealing.
  void Put(const std::string& hash, const std::string& name, const std::string& status, const std::string& bundle) {
    auto p = MakeProof(hash, name, status, kCaptured);
    p.CapturedAt = kCaptured;
    testutil::PutWithFile(*f.store, p);
    if (!bundle.empty()) Answer(hash, bundle);
  }

  void Answer(const std::string& hash, const std::string& bundle) {
    std::lock_guard lk(mu);
    answers[hash] = bundle;
  }

  std::string Genuine(const std::string& hash, const std::string& status, const json& signer = nullptr,
                      bool batch = false, int kind = 2) {
    auto b = testutil::BundleFor(Item(hash, kind), status);
    b["receivedAt"] = kCaptured + 500;
    b["signer"] = signer;
    if (batch) b["batch"] = Batch();
    b["network"] = status == "test" ? "casper-test" : "casper";
    return testutil::Genuine(b).dump();
  }
};

// The record rests on the verification's checked evidence: headline,
// issuer, signer with its date, and the anchoring only as the server's
// checked record states it. This computer's settings never fill a signer in.
TEST_F(CertificateTest, RecordRestsOnCheckedEvidence) {
  const std::string anchored = HashOf("a1"), sealed = HashOf("b2"), test = HashOf("c3"), bare = HashOf("d4");
  Put(anchored, "report.pdf", "anchored",
      Genuine(anchored, "anchored",
              {{"name", "Ada Server"}, {"domain", "ada.example"}, {"verified", true},
               {"verifiedAt", kCaptured - 86'400'000}, {"declaredAt", kCaptured - 2 * 86'400'000}},
              true));
  // Declared a day after the seal was made.
  Put(sealed, "draft.pdf", "sealed",
      Genuine(sealed, "sealed", {{"name", "Bea Later"}, {"domain", ""}, {"verified", false}, {"verifiedAt", 0},
                                 {"declaredAt", kCaptured + 86'400'000}}));
  Put(test, "try.pdf", "test", Genuine(test, "test"));
  Put(bare, "nobody.pdf", "sealed", Genuine(bare, "sealed"));

  const std::string host = url.substr(std::string("http://").size());
  struct Case {
    std::string hash, headline, signer;
    int64_t signerAt;
    bool late;
    int64_t block;
  } cases[] = {
      {anchored, "anchor", "Ada Server", kCaptured - 86'400'000, false, 4242},
      {sealed, "server", "Bea Later", kCaptured + 86'400'000, true, 0},
      {test, "test", "", 0, false, 0},
      {bare, "server", "", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash.substr(0, 2));
    auto d = CertificateRecord(*f.app, ctx, c.hash);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Headline, c.headline);
    EXPECT_EQ(d->Issuer, host);
    EXPECT_EQ(d->SignerName, c.signer);
    EXPECT_EQ(d->SignerAt, c.signerAt);
    EXPECT_EQ(d->SignerLate, c.late);
    EXPECT_EQ(d->BlockHeight, c.block);
    EXPECT_EQ(d->TxHash.empty(), c.block == 0);
    EXPECT_EQ(d->ProvenAt, kCaptured + 500);  // the server's receipt
    EXPECT_EQ(d->SealedAt, kCaptured);
    ASSERT_FALSE(d->Evidence.empty());
    EXPECT_EQ(d->Evidence.front().find("Confirmed by the seal server") != std::string::npos, c.headline != "anchor")
        << d->Evidence.front();
    EXPECT_EQ(d->VerifyURL, "https://seal.example/v/" + c.hash);
    EXPECT_EQ(d->Lang, "en");
  }
}

// No certificate is drawn from a proof whose checks fail or that nobody
// could check; the error says why.
TEST_F(CertificateTest, DrawnOnlyFromCheckedProofs) {
  const std::string forged = HashOf("e5"), unknown = HashOf("f6"), offline = HashOf("a7"), fine = HashOf("b8");
  // The server's record fails its own checks (no signature, made-up leaf).
  Put(forged, "forged.pdf", "anchored", testutil::BundleFor(Item(forged), "anchored").dump());
  Put(unknown, "queued.pdf", "queued", "");
  Put(fine, "fine.pdf", "sealed", Genuine(fine, "sealed"));
  struct Case {
    std::string hash, code;
  } cases[] = {{forged, "cert_mismatch"}, {unknown, "cert_unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto d = CertificatePDF(*f.app, ctx, c.hash);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, c.code) << d.error().text();
  }
  ASSERT_TRUE(CertificatePDF(*f.app, ctx, fine));

  // With the server gone, a proof file that holds nothing checkable here
  // (no time stamp, no Bitcoin block) gives no certificate either, even
  // with the server's earlier bundle in it.
  Put(offline, "away.pdf", "sealed", Genuine(offline, "sealed"));
  ASSERT_TRUE(f.app->Poll().RefreshProof(ctx, offline));
  srv.reset();
  for (const auto& h : {offline, fine}) {
    auto d = CertificatePDF(*f.app, ctx, h);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, "cert_offline") << d.error().text();
  }
  for (std::string bad : {HashOf("5"), std::string("../../etc/passwd"), std::string()}) {
    auto d = CertificatePDF(*f.app, ctx, bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "unknown proof");
  }
}

// Saved certificates: one file per language, the user's alone (0600 in a
// 0700 folder, even one that was open before), read back by outside tools.
// A link to a loopback server is neither printed nor encoded; the page says
// how to check the proof instead.
TEST_F(CertificateTest, SavedPerLanguagePrivateAndWithoutLoopbackLinks) {
  const std::string hash = HashOf("0123456789ab", 'e');
  Put(hash, "\xCE\xA3\xCF\x8D\xCE\xBC\xCE\xB2\xCE\xB1\xCF\x83\xCE\xB7 \xCE\xB5\xCE\xBD\xCE\xBF\xCE\xB9\xCE\xBA\xCE\xAF\xCE\xBF\xCF\x85.pdf",
      "anchored", "");
  // The server reports a verification link on this computer.
  auto b = json::parse(Genuine(hash, "anchored", nullptr, true));
  b["verifyUrl"] = url + "/v/" + hash;
  b["signer"] = {{"name", "\xCE\x9C\xCE\xB1\xCF\x81\xCE\xAF\xCE\xB1 \xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCE\xBF\xCF\x80\xCE\xBF\xCF\x8D\xCE\xBB\xCE\xBF\xCF\x85"},
                 {"domain", "example.gr"}, {"verified", true}, {"verifiedAt", kCaptured - 1000},
                 {"declaredAt", kCaptured - 2000}};
  Answer(hash, b.dump());

  const std::string dir = f.dir / "docs/Verimo";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string shots = std::string(VERIMO_BIN_DIR) + "/screenshots";
  std::filesystem::create_directories(shots);
  std::set<std::string> names;
  for (std::string lang : {"en", "de", "el"}) {
    SCOPED_TRACE(lang);
    f.store->UpdateSettings([&](store::Settings& s) { s.Lang = lang; });
    auto path = SaveCertificate(*f.app, ctx, hash);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, dir + "/" + CertFileName(hash, lang));
    names.insert(std::filesystem::path(*path).filename());
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testutil::Tool({"qpdf", "--check", *path}).exit_code, 0);
    EXPECT_TRUE(testutil::QRTexts(*path, f.dir / ("render-" + lang)).empty());
    const std::string text = PdfText(*path);
    EXPECT_EQ(text.find(url + "/v/"), std::string::npos) << text;
    EXPECT_EQ(text.find("Corvana"), std::string::npos);
    EXPECT_EQ(text.find("Ada Local"), std::string::npos);
    EXPECT_NE(text.find("\xCE\x9C\xCE\xB1\xCF\x81\xCE\xAF\xCE\xB1"), std::string::npos) << text;
    EXPECT_NE(text.find("\xCE\xA3\xCF\x8D\xCE\xBC\xCE\xB2\xCE\xB1\xCF\x83\xCE\xB7"), std::string::npos) << text;
    // "el" is no language of the program: the certificate is in English.
    const std::string shown = lang == "el" ? "en" : lang;
    EXPECT_NE(text.find(i18n::T(shown, "cert.check")), std::string::npos) << text;
    EXPECT_EQ(testutil::Tool({"pdftoppm", "-r", "110", "-png", "-singlefile", *path,
                              shots + "/certificate-greek-names-" + lang})
                  .exit_code,
              0);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Verimo_0123456789ab_en.pdf", "Verimo_0123456789ab_de.pdf"}))
      << "an unknown language falls back to English";
}

// A package certificate lists its first files and counts the rest.
TEST_F(CertificateTest, PackageListsItsFiles) {
  std::vector<core::ManifestFile> files;
  for (int i = 0; i < 20; ++i)
    files.push_back({"album/photo-" + std::to_string(100 + i) + ".jpg", core::SHA256Hex(std::to_string(i)), 1000 + i});
  core::Manifest m = core::BuildManifest(files);
  const std::string hash = m.Hash();
  auto p = MakeProof(hash, "album", "sealed", kCaptured);
  p.Kind = core::kKindPackage;
  p.Files = 20;
  p.Mime = std::string(core::kPackageMime);
  f.store->PutProof(p);
  store::ProofFile pf;
  pf.File.Name = "album";
  pf.File.Hash = hash;
  pf.File.ChunkRoot = hash;
  pf.File.Manifest = m;
  pf.Proof = "null";
  ASSERT_TRUE(f.store->WriteProofFile(pf));
  auto b = testutil::BundleFor(Item(hash, core::kKindPackage, std::string(core::kPackageMime)), "sealed");
  b["manifest"] = json::parse(m.Canonical());
  Answer(hash, testutil::Genuine(b).dump());

  auto path = SaveCertificate(*f.app, ctx, hash);
  ASSERT_TRUE(path) << path.error().text();
  const std::string text = PdfText(*path);
  EXPECT_NE(text.find("album/photo-100.jpg"), std::string::npos) << text;
  EXPECT_NE(text.find("album/photo-107.jpg"), std::string::npos) << text;
  EXPECT_EQ(text.find("album/photo-108.jpg"), std::string::npos) << text;
  EXPECT_NE(text.find("and 12 more"), std::string::npos) << text;
}

// A link planted where the temporary file goes must not let a save
// overwrite the file it points to; without a documents folder the
// certificates go to the data folder.
TEST_F(CertificateTest, PlantedLinkAndFolderWithoutDocuments) {
  const std::string hash = HashOf("9a");
  Put(hash, "a.pdf", "sealed", Genuine(hash, "sealed"));
  const std::string dir = f.dir / "docs/Verimo";
  std::filesystem::create_directories(dir);
  const std::string victim = f.dir / "victim.txt";
  testutil::WriteFile(victim, "keep me");
  std::filesystem::create_symlink(victim, dir + "/" + CertFileName(hash, "en") + ".tmp");
  auto path = SaveCertificate(*f.app, ctx, hash);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(testutil::ReadAll(victim), "keep me");
  EXPECT_TRUE(testutil::ReadAll(*path).starts_with("%PDF-"));
  {
    testutil::FolderEnv none{f.dir.path(), ""};
    EXPECT_EQ(CertDir(), f.dir / "home-data/certificates");
    auto p = SaveCertificate(*f.app, ctx, hash);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, f.dir / "home-data/certificates/" + CertFileName(hash, "en"));
  }
  // A file where the folder should be: the error comes back.
  std::filesystem::remove_all(dir);
  testutil::WriteFile(dir, "not a folder");
  auto p = SaveCertificate(*f.app, ctx, hash);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("docs/Verimo"), std::string::npos) << p.error().text();
}

}  // namespace
}  // namespace verimo::app
