#include "app/proof_list.h"

#include "export_util.h"

namespace verimo::app {
namespace {

using testutil::HashOf;
using testutil::MakeProof;

std::vector<std::string> Names(const ProofPage& p) {
  std::vector<std::string> out;
  for (const auto& x : p.Proofs()) out.push_back(x.Name);
  return out;
}

// Newest first: the list keeps the order of the index snapshot.
class ProofListTest : public ::testing::Test {
 protected:
  testutil::AppFixture f{"http://127.0.0.1:1"};
  void SetUp() override {
    auto& s = *f.store;
    s.PutProof(MakeProof(HashOf("abcdef01", '1'), "queued.txt", "queued", 900));
    s.PutProof(MakeProof(HashOf("abcdef01", '2'), "anchored.txt", "anchored", 800));
    s.PutProof(MakeProof(HashOf("abcdef01", '3'), "submitted.txt", "submitted", 700));
    s.PutProof(MakeProof(HashOf("12"), "holiday-photo.jpg", "test", 600));
    s.PutProof(MakeProof(HashOf("34"), "scan.png", "sealed", 500, "Photos of 2023"));
    s.PutProof(MakeProof(HashOf("56"), "été.pdf", "failed", 400));
    s.PutProof(MakeProof(HashOf("78"), "notes.md", "revoked", 300, "draft"));
  }
};

TEST_F(ProofListTest, FilterQueryAndPage) {
  struct Case {
    std::string query, filter;
    long long offset, limit;
    std::vector<std::string> want;
    size_t total;
  } cases[] = {
      {"", "", 0, 100, {"queued.txt", "anchored.txt", "submitted.txt", "holiday-photo.jpg", "scan.png", "été.pdf", "notes.md"}, 7},
      {"", "unknown", 0, 100, {"queued.txt", "anchored.txt", "submitted.txt", "holiday-photo.jpg", "scan.png", "été.pdf", "notes.md"}, 7},
      // A test-network seal is never counted as anchored.
      {"", "anchored", 0, 100, {"anchored.txt"}, 1},
      {"", "test", 0, 100, {"holiday-photo.jpg"}, 1},
      {"", "pending", 0, 100, {"queued.txt", "submitted.txt", "scan.png"}, 3},
      {"", "errors", 0, 100, {"été.pdf"}, 1},
      // A hash prefix finds pending proofs, not the anchored one; the total
      // counts every match, not only the page.
      {"abcdef01", "pending", 0, 1, {"queued.txt"}, 2},
      {"abcdef01", "pending", 1, 1, {"submitted.txt"}, 2},
      {"ABCDEF01", "anchored", 0, 10, {"anchored.txt"}, 1},
      // Only a hash's beginning counts.
      {"cdef01", "", 0, 10, {}, 0},
      // Trimmed, case-blind, in names and labels.
      {"  Photo \t", "", 0, 10, {"holiday-photo.jpg", "scan.png"}, 2},
      {"ÉTÉ", "", 0, 10, {"été.pdf"}, 1},
      {"DRAFT", "", 0, 10, {"notes.md"}, 1},
      // Beyond the end: an empty page, the full total.
      {"", "pending", 5, 10, {}, 3},
      {"", "", 6, 100, {"notes.md"}, 7},
      {"", "", -3, 2, {"queued.txt", "anchored.txt"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\" filter " + c.filter + " offset " + std::to_string(c.offset));
    auto page = ProofList(*f.app, c.query, c.filter, c.offset, c.limit);
    EXPECT_EQ(Names(page), c.want);
    EXPECT_EQ(page.Total, c.total);
  }
}

TEST(Counts, PerStatusAndAll) {
  testutil::AppFixture f{"http://127.0.0.1:1"};
  EXPECT_EQ(Counts(*f.app), (std::map<std::string, int>{}));
  f.store->PutProof(MakeProof(HashOf("1"), "a", "anchored", 3));
  f.store->PutProof(MakeProof(HashOf("2"), "b", "anchored", 2));
  f.store->PutProof(MakeProof(HashOf("3"), "c", "test", 1));
  EXPECT_EQ(Counts(*f.app), (std::map<std::string, int>{{"anchored", 2}, {"test", 1}, {"all", 3}}));
}

}  // namespace
}  // namespace verimo::app
