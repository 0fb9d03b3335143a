#include "app/evidence_kit.h"

#include <gtest/gtest.h>

#include "core/seal_record.h"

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

}  // namespace
}  // namespace verimo::app
