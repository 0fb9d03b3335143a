// Time-stamp replies and tokens from `openssl ts -reply` (an implementation
// independent of ours) accepted and refused for the right reasons.
#include "core/rfc3161.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>

#include "base/strings.h"
#include "testutil/subprocess.h"
#include "testutil/tsa_fixture.h"

namespace verimo::core::rfc3161 {
namespace {

using testutil::TsaFixture;
using Signer = TsaFixture::Signer;

// Runs requests, replies and tokens through the rfc3161 functions and checks both what they accept
// and the error code of what they refuse. The usual path goes from MakeRequest to the fixture's
// Reply, then to TokenFromReply with the request's digest and nonce, and last to VerifyToken with
// a trust store built from the fixture's root. The openssl program serves as a second opinion on
// the same token. One TsaFixture is made before the first test of the suite, shared through a
// static pointer and deleted after the last.
class Rfc3161 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tsa_ = new TsaFixture(); }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }
  static TrustStore Trust() { return *TrustStore::FromPemFile(tsa_->RootPemPath()); }

  // Runs openssl with `args`; its exit code and output.
  static testutil::ProcResult Openssl(std::vector<std::string> args) {
    // `args` is a copy, so callers pass just the subcommand and its options. The absolute path
    // keeps PATH from choosing another openssl.
    args.insert(args.begin(), "/usr/bin/openssl");
    return testutil::RunProc(args, {});
  }
  // DER holds zero bytes and line feeds, hence binary mode and an explicit length. The stream is a
  // temporary: it is flushed and closed at the end of the statement, before openssl opens the
  // file.
  static void Write(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes, which formatted reads would skip.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // gtest makes a new Rfc3161 object for each test, so a static member is needed to carry the
  // fixture from one test to the next.
  static TsaFixture* tsa_;
};
TsaFixture* Rfc3161::tsa_ = nullptr;

// kRoot is the digest the tests verify against; kOther exists to provoke an imprint mismatch.
const Digest kRoot = SHA256("batch root");
const Digest kOther = SHA256("another root");

// Milliseconds, the unit of GenTimeMs. TokenAt takes seconds, so callers divide by 1000 for it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(Rfc3161, GrantedReplyGivesATokenOpensslAndWeVerify) {
  Request req = MakeRequest(kRoot);
  ASSERT_FALSE(req.Der.empty());
  EXPECT_NE(MakeRequest(kRoot).Nonce, req.Nonce) << "every request has its own nonce";
  auto token = TokenFromReply(tsa_->Reply(req.Der), kRoot, req.Nonce);
  ASSERT_TRUE(token) << token.error().text();

  auto info = VerifyToken(*token, kRoot, Trust());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Authority, "Verimo Test TSA");
  EXPECT_EQ(info->Policy, "1.3.6.1.4.1.57264.1.1");
  EXPECT_FALSE(info->Serial.empty());
  // The tolerance is 60 seconds either way, in milliseconds.
  EXPECT_NEAR(static_cast<double>(info->GenTimeMs), static_cast<double>(NowMs()), 60e3);
  EXPECT_TRUE(base::HasPrefix(info->ChainPem, "-----BEGIN CERTIFICATE-----")) << "certReq was sent";

  // The independent check a third party runs on the token.
  testutil::TempDir dir;
  Write(dir / "token.der", *token);
  // -token_in says that the file is a bare token, without the status wrapper of a reply. -digest
  // takes the hash itself in hex, so openssl needs no data file; 32 is the length of a SHA-256
  // digest in bytes.
  auto r = Openssl({"ts", "-verify", "-digest", base::HexEncode(kRoot.data(), 32), "-token_in", "-in",
                    dir / "token.der", "-CAfile", tsa_->RootPemPath()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verification: OK"), std::string::npos) << r.out;

  // The authority stamps with milliseconds. DER drops the fraction's trailing
  // zeros and a zero fraction entirely: ".123", ".48" (480 ms), none (0 ms).
  auto text = Openssl({"ts", "-reply", "-token_in", "-in", dir / "token.der", "-text"});
  // The search for a dot is confined to this line, since the dump has other dots, as in the
  // policy's OID.
  size_t at = text.out.find("Time stamp: ");
  ASSERT_NE(at, std::string::npos) << text.out;
  std::string line = text.out.substr(at, text.out.find('\n', at) - at);
  std::string fraction;
  if (size_t dot = line.find('.'); dot != std::string::npos) {
    // Stops at the first non-digit, so what follows the fraction is left out. The cast is needed
    // because isdigit is undefined for negative char values.
    for (size_t i = dot + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      fraction += line[i];
    }
    ASSERT_FALSE(fraction.empty()) << line;
    ASSERT_LE(fraction.size(), 3u) << line;
  }
  // Zeros are added on the right to undo what DER dropped: "48" becomes "480", while stoi of the
  // bare "48" would give 48 ms. Without a dot the empty string becomes "000".
  fraction.resize(3, '0');
  EXPECT_EQ(info->GenTimeMs % 1000, std::stoi(fraction)) << line;
}

TEST_F(Rfc3161, RepliesAreRefusedWithTheirReason) {
  Request req = MakeRequest(kRoot);
  std::string good = tsa_->Reply(req.Der);
  Request otherDigest = MakeRequest(kOther);
  // Same digest as `req` but a nonce of its own, so its reply differs from the expected one in the
  // nonce alone.
  Request otherNonce = MakeRequest(kRoot);

  // A request naming a policy the authority does not offer: openssl
  // answers "rejection" with a reason text.
  testutil::TempDir dir;
  // openssl puts its own nonce in this query, not req.Nonce. The row below still expects
  // kErrStatus, because a rejection carries no token in which a nonce could be compared.
  auto q = Openssl({"ts", "-query", "-digest", base::HexEncode(kRoot.data(), 32), "-sha256", "-tspolicy",
                    "1.2.3.4.99", "-out", dir / "q.tsq"});
  ASSERT_EQ(q.code, 0) << q.err;
  std::string rejected = tsa_->Reply(Read(dir / "q.tsq"));

  // The nonce is given per row so that one thing is wrong at a time: the row with another digest
  // passes that request's own nonce, leaving the imprint as the mismatch.
  struct Case {
    const char* name;
    std::string reply;
    std::string nonce;
    std::string_view code;
    std::string policy = {};
  } cases[] = {
      {"reply to another digest", tsa_->Reply(otherDigest.Der), otherDigest.Nonce, kErrImprint},
      {"reply to another request", tsa_->Reply(otherNonce.Der), req.Nonce, kErrNonce},
      {"another policy than the one wanted", good, req.Nonce, kErrPolicy, "1.3.6.1.4.1.57264.1.2"},
      {"not DER", "<html>busy</html>", req.Nonce, kErrNotDer},
      {"empty", "", req.Nonce, kErrNotDer},
      {"bytes after the reply", good + "x", req.Nonce, kErrNotDer},
      {"cut short", good.substr(0, good.size() - 1), req.Nonce, kErrNotDer},
      {"too large", std::string(kMaxReplySize + 1, '\x30'), req.Nonce, kErrTooLarge},
      {"rejected", rejected, req.Nonce, kErrStatus},
  };
  for (const auto& c : cases) {
    auto r = TokenFromReply(c.reply, kRoot, c.nonce, c.policy);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().text();
  }
  // The table compares codes; this checks that the authority's status also reaches the readable
  // text.
  auto r = TokenFromReply(rejected, kRoot, req.Nonce);
  EXPECT_NE(r.error().text().find("rejection"), std::string::npos) << r.error().text();
  // The counterpart to the refusals: the same `good` reply passes without a wanted policy and with
  // the one it was granted under.
  EXPECT_TRUE(TokenFromReply(good, kRoot, req.Nonce));
  EXPECT_TRUE(TokenFromReply(good, kRoot, req.Nonce, "1.3.6.1.4.1.57264.1.1"));
  // The policy that was refused for `good` above is accepted once the request itself names it.
  Request withPolicy = MakeRequest(kRoot, "1.3.6.1.4.1.57264.1.2");
  EXPECT_TRUE(TokenFromReply(tsa_->Reply(withPolicy.Der), kRoot, withPolicy.Nonce, "1.3.6.1.4.1.57264.1.2"))
      << "the policy asked for is the one granted";
}

// A certificate's dates are judged at the token's genTime, not at the moment of checking. The same
// expired signer therefore passes with a genTime inside its validity and gives kErrValidity with a
// current one.
TEST_F(Rfc3161, TokensAreCheckedAtTheirGenTime) {
  int64_t now = NowMs() / 1000;
  std::string good = tsa_->Token(kRoot);
  std::string tampered = good;
  // Flipping a bit of the signature's content leaves the DER lengths and structure intact, so the
  // token still parses and the expected code is kErrSignature, not kErrNotDer.
  tampered.back() ^= 0x01;  // the end of the signature value

  struct Case {
    const char* name;
    std::string token;
    std::string_view code;  // empty: passes
  } cases[] = {
      {"openssl's token", good, {}},
      {"in-process token of the same signer", tsa_->TokenAt(kRoot, Signer::Good, now), {}},
      {"expired certificate, genTime inside its validity",
       tsa_->TokenAt(kRoot, Signer::Expired, TsaFixture::kInsideExpiredValidity), {}},
      {"expired certificate, genTime now", tsa_->Token(kRoot, Signer::Expired), kErrValidity},
      {"certificate not yet valid at genTime", tsa_->Token(kRoot, Signer::NotYetValid), kErrValidity},
      {"genTime before the certificate's validity", tsa_->TokenAt(kRoot, Signer::Good, 1500000000), kErrValidity},
      {"untrusted CA", tsa_->Token(kRoot, Signer::UntrustedCA), kErrUntrusted},
      // Unknown trust wins over dates: nothing is known of such an authority.
      {"untrusted CA, genTime before its validity", tsa_->TokenAt(kRoot, Signer::UntrustedCA, 1500000000), kErrUntrusted},
      {"timeStamping usage not critical", tsa_->TokenAt(kRoot, Signer::EkuNotCritical, now), kErrEku},
      {"token of another digest", tsa_->Token(kOther), kErrImprint},
      {"signature changed", tampered, kErrSignature},
      {"not DER", "token", kErrNotDer},
      {"bytes after the token", good + std::string(1, '\0'), kErrNotDer},
      {"too large", std::string(kMaxReplySize + 1, '\x30'), kErrTooLarge},
  };
  TrustStore trust = Trust();
  for (const auto& c : cases) {
    auto r = VerifyToken(c.token, kRoot, trust);
    if (c.code.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // result that passed.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().text();
    }
  }

  // The untrusted authority's token is good for whoever trusts its root:
  // what failed above was the trust, nothing else.
  auto other = TrustStore::FromPemFile(tsa_->OtherRootPemPath());
  ASSERT_TRUE(other);
  EXPECT_TRUE(VerifyToken(tsa_->Token(kRoot, Signer::UntrustedCA), kRoot, *other));
  // The reverse also holds: a token that passes under Trust() fails under the other root.
  EXPECT_FALSE(VerifyToken(good, kRoot, *other));
}

// InspectToken takes neither a digest nor a trust store, so a token from an authority outside
// Trust() still yields its time, name and chain.
TEST_F(Rfc3161, InspectTellsTheClaimsOfAnyToken) {
  auto info = InspectToken(tsa_->TokenAt(kRoot, Signer::UntrustedCA, TsaFixture::kInsideExpiredValidity));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->GenTimeMs, TsaFixture::kInsideExpiredValidity * 1000);
  EXPECT_EQ(info->Authority, "Verimo Untrusted TSA");
  // FromPem serves as a PEM parser here; no token is checked against this store.
  auto trust = TrustStore::FromPem(info->ChainPem);
  EXPECT_TRUE(trust) << "the chain is PEM";
  EXPECT_EQ(InspectToken("junk").error().code, kErrNotDer);
}

TEST_F(Rfc3161, TrustStoresLoadOrSayWhy) {
  EXPECT_TRUE(TrustStore::FromPem(tsa_->RootPem()));
  EXPECT_EQ(TrustStore::FromPem("no certificate here").error().code, kErrTrust);
  EXPECT_EQ(TrustStore::FromPemFile(tsa_->Dir() + "/missing.pem").error().code, kErrTrust);
  // The system's store knows public roots, not the test root.
  auto sys = TrustStore::System();
  // Skips just the remainder on a machine without a system store; the checks above have already
  // run.
  if (!sys) GTEST_SKIP() << "no system trust store here";
  auto r = VerifyToken(tsa_->Token(kRoot), kRoot, *sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrUntrusted);
}

}  // namespace
}  // namespace verimo::core::rfc3161
