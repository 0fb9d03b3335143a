#include "app/evidence_kit.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "core/seal_record.h"
#include "testutil/tsa_fixture.h"

namespace verimo::app {
namespace {

// A single-leaf batch of a file seal: its leaf is its root.
wire::Bundle Sealed() {
  wire::Bundle b;
  b.Proto = "vrm1";
  b.Hash = std::string(64, 'a');
  b.DeviceID = "device-1";
  b.Kind = core::kKindFile;
  b.CapturedAt = 1'700'000'000'000;
  core::Submit s;
  s.Hash = b.Hash;
  s.Kind = b.Kind;
  s.CapturedAt = b.CapturedAt;
  b.Leaf = s.Leaf(b.DeviceID);
  b.Root = b.Leaf;
  return b;
}

std::string FileOf(const std::vector<KitFile>& kit, const std::string& name) {
  for (const auto& f : kit)
    if (f.Name == name) return f.Data;
  return {};
}

// The sealed file's name goes into the kit's shell commands: whatever it
// is, it reaches them as one plain operand.
TEST(EvidenceKit, TheFileNameReachesTheCommandsAsAPlainOperand) {
  struct Case {
    const char* name;
    std::string shown;
  } cases[] = {
      {"contract.pdf", "contract.pdf"},
      {"/home/ann/draft 2.pdf", "draft_2.pdf"},
      {".hidden", "hidden"},
      {"-draft.pdf", "draft.pdf"},
      {"--.-", std::string(64, 'a').substr(0, 12)},
      {"$(rm -rf ~);'x'", "__rm_-rf_____x_"},
  };
  for (const auto& c : cases) {
    auto kit = BuildEvidenceKit(Sealed(), c.name, std::nullopt);
    ASSERT_TRUE(kit) << c.name << ": " << kit.error().text();
    EXPECT_NE(FileOf(*kit, "CHECK.txt").find("$ sha256sum " + c.shown + "\n"), std::string::npos) << c.name;
  }
}

// CHECK.txt is read by a person who copies its commands: an authority's
// name, which comes from whoever made the token, cannot add lines to it.
TEST(EvidenceKit, AnAuthorityNameCannotAddLinesToTheInstructions) {
  testutil::TsaFixture tsa;
  wire::Bundle b = Sealed();
  std::string token = tsa.Token(testutil::DigestOf(b.Root));
  // The signature no longer holds, which the kit does not check; the name
  // keeps its length, so the DER stays well formed.
  const std::string name = "Verimo Test TSA", odd = "Verimo\n$ rm xy";
  ASSERT_EQ(name.size(), odd.size() + 1);
  for (size_t at = token.find(name); at != std::string::npos; at = token.find(name, at + 1))
    token.replace(at, name.size(), odd + "\x01");
  wire::Timestamp t;
  t.Kind = wire::Timestamp::kKindRFC3161;
  t.URL = "http://tsa.test/";
  t.Token = base::Base64Encode(token);
  b.Batch = wire::Batch{};
  b.Batch->Timestamps = {t};
  auto kit = BuildEvidenceKit(b, "contract.pdf", std::nullopt);
  ASSERT_TRUE(kit) << kit.error().text();
  const std::string check = FileOf(*kit, "CHECK.txt");
  EXPECT_EQ(check.find("Verimo\n$"), std::string::npos);
  EXPECT_EQ(check.find('\x01'), std::string::npos);
  EXPECT_NE(check.find("Verimo\\n$ rm xy\\x01"), std::string::npos) << check;
}

}  // namespace
}  // namespace verimo::app
