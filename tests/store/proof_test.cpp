// The proof index and proof files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "store/index_reader.h"
#include "store/name_fold.h"
#include "store_test_util.h"

namespace verimo::store {
namespace {

using namespace testing;

// The fake clock starts at this value, so the stamps PutProof and UpdateProof take from it can be
// compared exactly: after Advance(5) a stamp is kT0 + 5.
constexpr int64_t kT0 = 1'760'000'000'000;

// The order of the members matters: the store is opened from the folder and the clock, so it is
// declared last. Members are destroyed in reverse, so the store also goes first, while its folder
// still exists.
struct ProofStore : ::testing::Test {
  TempDir d;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kT0);
  std::unique_ptr<Store> s = MustOpen(d.path(), clock);
};

// A creation time given by the caller is kept (42), while one left at zero is filled from the
// clock. Updated comes from the clock on each put, whatever the record held.
TEST_F(ProofStore, PutKeepsCreatedAndStampsUpdated) {
  s->PutProof({.Hash = H(1), .Name = "a", .Created = 42});
  s->PutProof({.Hash = H(2), .Name = "b"});
  clock->Advance(5);
  // A second put replaces the whole record, so the stored creation time is passed along with it.
  // Created stays at kT0 while Updated moves to kT0 + 5.
  s->PutProof({.Hash = H(2), .Name = "b2", .Created = s->GetProof(H(2))->Created});
  auto a = s->GetProof(H(1)), b = s->GetProof(H(2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Created, 42);
  EXPECT_EQ(a->Updated, kT0);
  EXPECT_EQ(b->Name, "b2");
  EXPECT_EQ(b->Created, kT0);
  EXPECT_EQ(b->Updated, kT0 + 5);
  EXPECT_FALSE(s->GetProof(H(3)));
}

TEST_F(ProofStore, UpdateProof) {
  s->PutProof({.Hash = H(1), .Name = "a", .Status = "queued"});
  clock->Advance(7);
  // The function changes the record in place; UpdateProof then stamps it, stores it and returns
  // it. The returned record and a fresh GetProof must therefore show the same status.
  auto got = s->UpdateProof(H(1), [](Proof& p) { p.Status = "sealed"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "sealed");
  EXPECT_EQ(got->Updated, kT0 + 7);
  EXPECT_EQ(s->GetProof(H(1))->Status, "sealed");
}

// An update that changes only some of the looked-up columns keeps every
// index and count right: the status (counts, filters), the label (search),
// the name (search by name) and the time (order).
TEST_F(ProofStore, UpdatesKeepCountsFiltersAndOrder) {
  s->PutProof({.Hash = H(1), .Name = "alpha", .Status = "queued", .Created = 100});
  s->PutProof({.Hash = H(2), .Name = "beta", .Status = "queued", .Created = 200});
  s->UpdateProof(H(1), [](Proof& p) { p.Status = "anchored"; });
  s->UpdateProof(H(2), [](Proof& p) { p.Label = "quarterly"; });
  EXPECT_EQ(s->ProofCounts(), (std::map<std::string, int>{{"anchored", 1}, {"queued", 1}}));
  EXPECT_EQ(s->ListProofs("", "anchored", 0, 10).Total, 1u);
  // "pending" is the name of a filter group, not a status: the queued record of H(2) falls into
  // it. Changing the label of H(2) must leave it in that group.
  EXPECT_EQ(s->ListProofs("", "pending", 0, 10).Total, 1u);
  EXPECT_EQ(s->ListProofs("quarter", "all", 0, 10).Total, 1u);
  // Name and creation time change in one update. The old name must stop matching at once, and 300
  // puts H(1) ahead of H(2) with its 200, although H(1) was behind it before.
  s->UpdateProof(H(1), [](Proof& p) {
    p.Name = "gamma";
    p.Created = 300;
  });
  EXPECT_EQ(s->ListProofs("alpha", "all", 0, 10).Total, 0u);
  EXPECT_EQ(s->FindByName("GAMMA").size(), 1u);
  auto first = s->ListProofs("", "all", 0, 1).Proofs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Hash, H(1));
  // The last update did not touch the status, so H(1) must still be listed in its filter group
  // after its place in the order has changed.
  EXPECT_EQ(s->ListProofs("", "anchored", 0, 10).Total, 1u);
}

TEST_F(ProofStore, UpdateOfAnUnknownHashChangesNothing) {
  bool called = false;
  // For a hash without a record the function must not run and the result is empty. The row count
  // then shows that the update did not insert a record either.
  EXPECT_FALSE(s->UpdateProof(H(9), [&](Proof&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(DbText(d / "verimo.db", "SELECT count(*) FROM proofs"), "0");
}

TEST_F(ProofStore, FirstInStatus) {
  s->PutProof({.Hash = H(1), .Status = "sealed"});
  s->PutProof({.Hash = H(2), .Status = "queued"});
  s->PutProof({.Hash = H(4), .Status = "queued"});
  // H(3) has no record.
  const std::vector<std::string> hashes = {H(1), H(2), H(3), H(4)};
  // The result is the position of the first hash at or after `from` whose record has the status,
  // or the length of the list, 4, if there is none. From 2, "queued" passes over H(3), which has
  // no record, and gives 3. An empty status also gives 4: a missing record does not count as one
  // with an empty status. Starting at the end of the list is allowed.
  struct Case {
    size_t from;
    const char* status;
    size_t want;
  } cases[] = {
      {0, "queued", 1}, {1, "queued", 1}, {2, "queued", 3}, {4, "queued", 4},
      {0, "sealed", 0}, {1, "sealed", 4}, {0, "failed", 4}, {0, "", 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s->FirstInStatus(hashes, c.from, c.status), c.want) << c.from << " " << c.status;
}

TEST_F(ProofStore, OrderOfProofsAndIndex) {
  // Equal creation times come out by hash; the index is oldest first.
  s->PutProof({.Hash = H(3), .Name = "c", .Created = 100});
  s->PutProof({.Hash = H(1), .Name = "a", .Created = 200});
  s->PutProof({.Hash = H(2), .Name = "b", .Created = 200});
  // The highest hash gets the oldest time, so an order by hash alone would put this record in the
  // wrong place. Cutting two characters from H(0) keeps the hash at its full length.
  s->PutProof({.Hash = "ff" + H(0).substr(2), .Name = "d", .Created = 50});
  std::vector<std::string> names;
  for (const auto& p : s->Proofs()) names.push_back(p.Name);
  // The newest come first: a and b share 200 and are ordered by hash, then c with 100 and d with
  // 50.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  // An export walks them oldest first.
  std::vector<std::string> oldest;
  // The walk is not simply the list above reversed. Time runs the other way, but equal times still
  // come out by rising hash, so a stays before b.
  EXPECT_TRUE(s->ForEachProof([&](const Proof& p) {
    oldest.push_back(p.Name);
    return true;
  }));
  EXPECT_EQ(oldest, (std::vector<std::string>{"d", "c", "a", "b"}));
}

// Proofs added and renamed within one transaction are found by the names
// they have when it commits.
TEST_F(ProofStore, SearchSeesTheNamesATransactionLeaves) {
  ASSERT_TRUE(s->Atomically([&] {
    s->PutProof({.Hash = H(1), .Name = "alpha report"});
    s->PutProof({.Hash = H(2), .Name = "gamma", .Label = "quarterly"});
    s->UpdateProof(H(1), [](Proof& p) { p.Name = "beta report"; });
  }));
  s->UpdateProof(H(2), [](Proof& p) { p.Label = "yearly"; });
  // "report" is in both the old and the new name of H(1), which must still be counted once.
  // "alpha" was replaced before the commit and "quarterly" after it; neither may leave a match
  // behind.
  struct Case {
    const char* query;
    size_t total;
  } cases[] = {{"beta", 1}, {"alpha", 0}, {"report", 1}, {"gamma", 1}, {"yearly", 1}, {"quarterly", 0}};
  for (const auto& c : cases) EXPECT_EQ(s->ListProofs(c.query, "", 0, 10).Total, c.total) << c.query;
}

// A search for the name of a file inside a package finds the package; a
// package whose proof file is missing is found by its own name only.
TEST_F(ProofStore, ListProofsFindsPackagesByTheirFiles) {
  ProofFile pf;
  pf.Format = std::string(kProofFormat);
  pf.App = std::string(kProofApp);
  pf.File.Name = "Scans";
  pf.File.Hash = H(7);
  pf.File.Mime = "application/vnd.verimo.package+json";
  pf.File.Manifest = core::Manifest{};
  pf.File.Manifest->Files = {{.P = "2026/Invoice-Q1.PDF", .H = H(1), .S = 1}, {.P = "notes.txt", .H = H(2), .S = 2}};
  // The record holds just the number of files in a package. Their names are in the manifest of the
  // proof file, so the search depends on this file being on disk.
  ASSERT_TRUE(s->WriteProofFile(pf));
  s->PutProof({.Hash = H(7), .Name = "Scans", .Kind = 5, .Files = 2, .Status = "sealed", .Created = 10});
  // No proof file is written for this package, so its own name is all there is to search. The
  // record must still be listed, without an error for the missing file.
  s->PutProof({.Hash = H(8), .Name = "Other", .Kind = 5, .Files = 1, .Status = "sealed", .Created = 20});
  s->PutProof({.Hash = H(9), .Name = "invoice-q1.pdf", .Kind = 2, .Status = "sealed", .Created = 30});
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"invoice-q1", {H(9), H(7)}},  // the file itself and the package holding one of that name
      {"NOTES", {H(7)}},
      {"q1", {H(9), H(7)}},  // two characters: no trigram
      {"other", {H(8)}},
      {"missing.doc", {}},
  };
  // Matches through a file's name and matches through the record's own name share one order,
  // newest first: H(9), created at 30, comes before the package H(7), created at 10. The total
  // counts both kinds.
  for (const auto& c : cases) {
    auto page = s->ListProofs(c.query, "", 0, 10);
    std::vector<std::string> got;
    for (const auto& p : page.Proofs()) got.push_back(p.Hash);
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(page.Total, c.want.size()) << c.query;
  }
}

// The page's list: filter groups, substring of name or label (any case,
// also shorter than the trigram index serves), hash prefix, pages.
TEST_F(ProofStore, ListProofs) {
  // The "ab" start sets this hash apart from the others, which share their first 63 characters. A
  // prefix query can thus pick out this one record or the other four.
  s->PutProof({.Hash = "ab" + H(1).substr(2), .Name = "Holiday Photo.JPG", .Status = "anchored", .Created = 10});
  s->PutProof({.Hash = H(2), .Name = "contract.pdf", .Label = "Été 2024", .Status = "queued", .Created = 20});
  s->PutProof({.Hash = H(3), .Name = "notes.txt", .Status = "failed", .Created = 30});
  s->PutProof({.Hash = H(4), .Name = "photo \"quoted\".png", .Status = "test", .Created = 40});
  // H(4) and H(5) share the creation time 40, so their order in the pages below rests on the hash.
  // The quotes in the name must be taken literally when they are searched for.
  s->PutProof({.Hash = H(5), .Name = "x", .Status = "sealed", .Created = 40});
  s->UpdateProof(H(3), [](Proof& p) { p.Name = "renamed notes.txt"; });
  // `total` counts the matches before the page is cut. Offset 1 with limit 2 skips H(4) and gives
  // H(5) and H(3) out of 5, and an offset past the end gives an empty page with the total still
  // right. Spaces around the query are dropped, but inside it they count: "old notes" is looked
  // for as one text, so "renamed notes.txt" does not match.
  struct Case {
    std::string query;
    const char* filter;
    size_t offset, limit;
    std::vector<std::string> want;
    size_t total;
  } cases[] = {
      {"", "", 0, 10, {H(4), H(5), H(3), H(2), "ab" + H(1).substr(2)}, 5},
      {"", "", 1, 2, {H(5), H(3)}, 5},
      {"", "anchored", 0, 10, {"ab" + H(1).substr(2)}, 1},  // a test-network seal is not anchored
      {"", "test", 0, 10, {H(4)}, 1},
      {"", "pending", 0, 10, {H(5), H(2)}, 2},
      {"", "errors", 0, 10, {H(3)}, 1},
      {"  PHOTO ", "", 0, 10, {H(4), "ab" + H(1).substr(2)}, 2},
      {"photo", "anchored", 0, 10, {"ab" + H(1).substr(2)}, 1},
      {"photo", "", 1, 10, {"ab" + H(1).substr(2)}, 2},
      {"été", "", 0, 10, {H(2)}, 1},  // a label, in other letter case
      {"ÉT", "", 0, 10, {H(2)}, 1},   // two characters: no trigram
      {"\"quoted\"", "", 0, 10, {H(4)}, 1},
      {"renamed", "", 0, 10, {H(3)}, 1},
      {"old notes", "", 0, 10, {}, 0},
      {"AB", "", 0, 10, {"ab" + H(1).substr(2)}, 1},  // a hash prefix
      {H(2).substr(0, 63), "", 0, 10, {H(4), H(5), H(3), H(2)}, 4},
      {"txt", "", 5, 10, {}, 1},
  };
  for (const auto& c : cases) {
    auto page = s->ListProofs(c.query, c.filter, c.offset, c.limit);
    std::vector<std::string> got;
    for (const auto& p : page.Proofs()) got.push_back(p.Hash);
    EXPECT_EQ(got, c.want) << c.query << " / " << c.filter;
    EXPECT_EQ(page.Total, c.total) << c.query << " / " << c.filter;
  }
}

// Past a few thousand matches the search walks the list in order instead
// of sorting the matches: both ways give the same pages and totals.
TEST_F(ProofStore, ListProofsWithManyMatchesKeepsTheListsOrder) {
  // The number 7919 leaves 419 when divided by 1500 and shares no factor with it, so the creation
  // times repeat after 1500 records and each value is given to four of them. For i = 0, 1500, 3000
  // and 4500 the value is 0, which PutProof replaces with the clock's time, so those four are the
  // newest. The names with "photo-" are the 858 multiples of 7, which leaves 5,142 with "scan-".
  constexpr int kProofs = 6000;
  ASSERT_TRUE(s->Atomically([&] {
    for (int i = 0; i < kProofs; ++i)
      // Creation times out of insertion order, many shared (ties go by hash).
      s->PutProof({.Hash = H(i + 1), .Name = (i % 7 ? "scan-" : "photo-") + std::to_string(i) + ".pdf",
                   .Status = i % 3 ? "anchored" : "failed", .Created = (i * 7919) % 1500});
  }));
  struct Case {
    const char* query;
    const char* filter;
    size_t offset, limit;
  } cases[] = {
      {"scan", "", 0, 50},        // 5,142 matches: the walk
      {"scan", "", 5100, 100},    // its last page
      {"scan", "errors", 30, 20}, // the walk through one group
      {"scan-1", "", 0, 50},      // 1,111 matches: sorted
      {".pdf", "anchored", 3990, 100},
      {"sc", "", 10, 10},         // short, not indexed, still walked
  };
  for (const auto& c : cases) {
    // The expected answer comes from the same store without a query: the filtered list in its own
    // order, narrowed here by a plain substring test. That test is enough because names and
    // queries are lower-case ASCII and none of the queries could be the start of a hash.
    std::vector<std::string> all;
    for (const auto& p : s->ListProofs("", c.filter, 0, kProofs).Proofs())
      if (p.Name.find(c.query) != std::string::npos) all.push_back(p.Hash);
    // Both ends are clamped to the number of matches, as an iterator past the end would be
    // undefined. For offset 5100 and limit 100 the range ends at 5142, so 42 hashes are expected.
    std::vector<std::string> want(all.begin() + std::min(c.offset, all.size()),
                                  all.begin() + std::min(c.offset + c.limit, all.size()));
    auto page = s->ListProofs(c.query, c.filter, c.offset, c.limit);
    std::vector<std::string> got;
    for (const auto& p : page.Proofs()) got.push_back(p.Hash);
    EXPECT_EQ(got, want) << c.query << " / " << c.filter;
    EXPECT_EQ(page.Total, all.size()) << c.query << " / " << c.filter;
  }
}

TEST_F(ProofStore, IndexRecordLayout) {
  Proof full{.Hash = H(1), .Name = "a<b>&c.pdf", .Path = "/x/a.pdf", .Size = 10, .Mime = "application/pdf",
             .Kind = 5, .Files = 3, .CapturedAt = 11, .Label = "l", .Prev = H(0), .Next = {H(2)},
             .Status = "anchored", .Error = "server", .ErrorMsg = "boom", .DeviceID = "d", .Duplicate = true,
             .Foreign = true, .Signer = wire::Signer{.Name = "N", .Domain = "x.test", .Verified = true, .VerifiedAt = 9},
             .Source = "watch", .WatchID = "w", .TxHash = "t", .TxURL = "u", .BlockHeight = 12, .AnchoredAt = 13,
             .Network = "casper", .VerifyURL = "v", .Thumb = true, .Vfp = "f", .Created = 1, .Updated = 2};
  base::JsonWriter w;
  full.WriteJson(w);
  // The text is compared whole, so the names of the members, their order and their spelling are
  // all fixed here. The characters <, > and & in the name are written as they are, not as escapes.
  EXPECT_EQ(w.str(),
            R"({"hash":")" + H(1) + R"(","name":"a<b>&c.pdf","path":"/x/a.pdf","size":10,"mime":"application/pdf",)"
            R"("kind":5,"files":3,"capturedAt":11,"label":"l","prev":")" + H(0) + R"(","next":[")" + H(2) +
            R"("],"status":"anchored","error":"server","errorMsg":"boom","deviceId":"d","duplicate":true,)"
            R"("foreign":true,"signer":{"name":"N","domain":"x.test","verified":true,"verifiedAt":9},)"
            R"("source":"watch","watchId":"w","txHash":"t","txUrl":"u","blockHeight":12,"anchoredAt":13,)"
            R"("network":"casper","verifyUrl":"v","thumb":true,"vfp":"f","created":1,"updated":2})");
  base::JsonWriter e;
  // Members such as path, files, label, prev and next are left out when they are empty. Size,
  // mime, capturedAt, created and updated are written even when zero or empty.
  Proof{.Hash = "h", .Name = "n", .Kind = 2, .Status = "queued", .Source = "manual"}.WriteJson(e);
  EXPECT_EQ(e.str(),
            R"({"hash":"h","name":"n","size":0,"mime":"","kind":2,"capturedAt":0,"status":"queued",)"
            R"("source":"manual","created":0,"updated":0})");

  // Read back from the database, the record is the same.
  s->PutProof(full);
  // The first store has to be closed before the folder is opened again, since a folder with an
  // open store is refused as busy. It also makes the record come from disk.
  s.reset();
  auto again = MustOpen(d.path(), clock);
  ASSERT_TRUE(again);
  auto got = again->GetProof(H(1));
  ASSERT_TRUE(got);
  Proof want = full;
  // PutProof replaced the given Updated of 2 with the clock's time, while the given Created of 1
  // was kept. This is the one member expected to differ.
  want.Updated = kT0;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(again->Proofs().size(), 1u);
}

TEST_F(ProofStore, FindByName) {
  s->PutProof({.Hash = H(1), .Name = "report.PDF", .Kind = 2, .Created = 1});
  s->PutProof({.Hash = H(2), .Name = "REPORT.pdf", .Kind = 5, .Created = 2});  // a package
  s->PutProof({.Hash = H(3), .Name = "Report.pdf", .Kind = 2, .Created = 3});
  s->PutProof({.Hash = H(4), .Name = "report.pdf.bak", .Kind = 2, .Created = 4});
  s->PutProof({.Hash = H(5), .Name = "ÄRGER.txt", .Kind = 2, .Created = 5});
  auto hashes = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& p : s->FindByName(name)) out.push_back(p.Hash);
    return out;
  };
  // The whole name must match, without regard to case, and the newest comes first. H(2) has the
  // right name but is left out as a package; H(4) has a longer name.
  EXPECT_EQ(hashes("REPORT.pdf"), (std::vector<std::string>{H(3), H(1)}));
  EXPECT_EQ(hashes("ärger.TXT"), std::vector<std::string>{H(5)});
  EXPECT_TRUE(hashes("report").empty());
}

// The index is read without a document; it must read records exactly as
// ReadProof does, mistyped members included.
TEST(IndexReader, ReadsRecordsLikeReadProof) {
  // The records mix good members with wrong types, nulls, unknown nested values, a number at the
  // top of the unsigned 64-bit range and a repeated key. What each should give is not spelled out
  // here: ReadProof decides, and the index reader must agree.
  const char* records[] = {
      R"({"hash":"a","name":"n","size":5,"kind":2,"next":["x","y"],"thumb":true,"created":3,"updated":4})",
      R"({"hash":"b","size":"5","kind":true,"next":[1,"y",["z"],{"k":"v"}],"thumb":"yes","status":null})",
      R"({"hash":"c","signer":{"name":"N","domain":"d","verified":true,"verifiedAt":7,"extra":[1,{"a":2}]}})",
      R"({"hash":"d","signer":{"name":5,"domain":"d"}})",
      R"({"hash":"e","signer":{"verifiedAt":"soon"},"next":"x","files":3})",
      R"({"hash":"f","signer":null,"unknown":{"hash":"zzz","next":["q"]},"name":"after","blockHeight":18446744073709551615})",
      R"({"hash":"g","hash":"g2","label":"\u00e9\"<>"})",
  };
  std::string index = "[";
  for (const char* r : records) index += std::string(index.size() > 1 ? "," : "") + r;
  // Elements of the array that are not objects are skipped without spoiling the rest. The object
  // inside the nested array must not be taken for a record either, so the count stays that of the
  // list above.
  index += ",17,\"text\",[{\"hash\":\"nested\"}]]";
  auto got = ParseIndex(index);
  ASSERT_EQ(got.size(), std::size(records));
  for (size_t i = 0; i < std::size(records); ++i) {
    Proof want;
    ReadProof(nlohmann::json::parse(records[i]), want);
    EXPECT_EQ(got[i], want) << records[i];
  }
  // Unknown members inside the signer, even nested ones, are passed over and the rest is kept. A
  // signer whose name is a number, as in record "d", is dropped as a whole.
  EXPECT_EQ(got[2].Signer->VerifiedAt, 7);
  EXPECT_FALSE(got[3].Signer);

  // Malformed text gives no records at all, even if a good one was read before the error: the
  // third and the last case both hold a complete record "a". A top level that is not an array
  // counts as malformed too.
  for (const char* bad : {"", "[", R"([{"hash":"a"},)", R"({"hash":"a"})", "17", R"([{"hash":"a"}] x)"})
    EXPECT_TRUE(ParseIndex(bad).empty()) << bad;
}

TEST(NameFold, SimpleCaseFolding) {
  // Folding maps one character to one character, and both texts must end together to be equal.
  // Since invalid bytes all read as the same character, two names can be equal here and still
  // differ in their bytes.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"REPORT.pdf", "report.PDF", true},
      {"Ärger", "äRGER", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"σ", "ς", true},            // final sigma folds to sigma
      {"\u212A", "k", true},       // Kelvin sign
      {"\u1E9E", "\u00DF", true},  // capital sharp s folds to ß ...
      {"straße", "STRASSE", false},  // ... but ß is not "ss" (that is full folding)
      {"\u0130", "i", false},     // dotted capital I has no simple fold
      {"Москва", "МОСКВА", true},
      {"a", "ab", false},
      {"", "", true},
      {"\xff", "\xfe", true},  // invalid bytes both read as U+FFFD
      {"\xff", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// A file of a single chunk, so the chunk root is that chunk's own hash. No bundle is set, and the
// tests that need one add it to their copy.
ProofFile SampleFile() {
  ProofFile f;
  f.File = {.Name = "a.txt", .Size = 3, .Mime = "text/plain", .Hash = H(7), .ChunkRoot = H(8), .Chunks = {H(8)}};
  return f;
}

TEST_F(ProofStore, ProofFileBeforeTheBundle) {
  ASSERT_TRUE(s->WriteProofFile(SampleFile()));
  // The comparison is byte for byte, with the indentation and the last line feed. Format, app and
  // chunk size are in the file although the sample sets none of them, and the missing bundle is
  // written as null.
  EXPECT_EQ(Slurp(s->ProofPath(H(7))),
            "{\n"
            "  \"format\": \"verimo/1\",\n"
            "  \"app\": \"Verimo\",\n"
            "  \"verifyUrl\": \"\",\n"
            "  \"file\": {\n"
            "    \"name\": \"a.txt\",\n"
            "    \"size\": 3,\n"
            "    \"mime\": \"text/plain\",\n"
            "    \"hash\": \"" + H(7) + "\",\n"
            "    \"chunkSize\": 1048576,\n"
            "    \"chunkRoot\": \"" + H(8) + "\",\n"
            "    \"chunks\": [\n"
            "      \"" + H(8) + "\"\n"
            "    ]\n"
            "  },\n"
            "  \"proof\": null\n"
            "}\n");
  auto back = s->LoadProofFile(H(7));
  ASSERT_TRUE(back) << back.error().text();
  // The bundle is held as JSON text, so one that is absent reads back as the four letters null and
  // not as an empty string. Code that asks whether there is a bundle has to allow for this.
  EXPECT_EQ(back->Proof, "null");
  EXPECT_EQ(back->File.Chunks, std::vector<std::string>{H(8)});
  EXPECT_EQ(back->File.ChunkSize, 1048576);
}

// The bundle is the server's JSON value: laid out with the file's
// indentation, read back token for token.
TEST_F(ProofStore, BundleIsKeptAsReceived) {
  ProofFile f = SampleFile();
  f.VerifyURL = "https://v.test/x?a=1&b=<2>";
  f.Proof = R"({"hash":"ab","n":1.50e+2,"s":"\u00e9\"<&>","z":[],"o":{"k":[1,{"x":null}]},"big":123456789012345678901})";
  ASSERT_TRUE(s->WriteProofFile(f));
  std::string text = Slurp(s->ProofPath(H(7)));
  EXPECT_NE(text.find("  \"proof\": {\n    \"hash\": \"ab\",\n    \"n\": 1.50e+2,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"verifyUrl\": \"https://v.test/x?a=1&b=<2>\""), std::string::npos);
  auto back = ReadProofFile(s->ProofPath(H(7)));
  ASSERT_TRUE(back) << back.error().text();
  // Reading removes the indentation that writing added, so the text is equal to the compact one
  // again.
  EXPECT_EQ(back->Proof, f.Proof);
  EXPECT_EQ(back->VerifyURL, f.VerifyURL);
}

TEST_F(ProofStore, PackageProofFile) {
  core::Manifest m = core::BuildManifest({{.P = "b.txt", .H = H(2), .S = 2}, {.P = "a.txt", .H = H(1), .S = 1}});
  ProofFile f;
  // For a package the hash of the manifest serves as file hash and as chunk root, and it also
  // names the proof file. There is no list of chunks; the manifest stands in its place.
  f.File = {.Name = "pkg", .Size = 3, .Mime = std::string(core::kPackageMime), .Hash = m.Hash(),
            .ChunkRoot = m.Hash(), .Manifest = m};
  ASSERT_TRUE(s->WriteProofFile(f));
  std::string text = Slurp(s->ProofPath(m.Hash()));
  EXPECT_EQ(text.find("\"chunks\""), std::string::npos);
  EXPECT_NE(text.find("    \"manifest\": {\n      \"v\": \"vrm1-pkg\",\n      \"files\": ["), std::string::npos) << text;
  auto back = s->LoadProofFile(m.Hash());
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->File.Manifest);
  // The hash is computed again from the manifest that was read back. It matches only if writing
  // and reading keep everything the hash covers.
  EXPECT_EQ(back->File.Manifest->Hash(), m.Hash());
  EXPECT_EQ(back->File.Manifest->Files, m.Files);
  EXPECT_TRUE(back->File.Chunks.empty());
}

// Hashes reach these calls from outside (page requests, bundles); one that
// is not a hash must not name a file anywhere else.
TEST_F(ProofStore, ProofFilesNeedARealHash) {
  ::mkdir((d / "outside").c_str(), 0700);
  // This is a readable proof file at the very place the first bad hash would lead to from the
  // proofs folder. Loading it must therefore fail because of the hash, not because there is no
  // file.
  Spit(d / "outside/x.verimo", R"({"format":"verimo/1","file":{"hash":")" + H(1) + R"("}})");
  // The last value is 64 characters long again, as three are cut and three added, so a test of the
  // length alone would let it pass. The others are a path, a hash one character short and an empty
  // text.
  for (std::string bad : {std::string("../outside/x"), H(1).substr(1), std::string(""), "../" + H(1).substr(3)}) {
    auto r = s->LoadProofFile(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "bad hash");
    ProofFile f = SampleFile();
    f.File.Hash = bad;
    auto w = s->WriteProofFile(f);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().text(), "bad hash");
  }
  // The refusal has to come before anything is written, so not even a temporary file may appear
  // beside the target.
  EXPECT_FALSE(Exists(d / "outside/x.verimo.tmp"));
}

TEST_F(ProofStore, TooManyChunksAreLeftOut) {
  ProofFile f = SampleFile();
  // One chunk above the limit drops the whole list instead of cutting it short, while a list of
  // exactly the limit is written in full. The search for "chunks" does not hit chunkSize or
  // chunkRoot, as case counts.
  f.File.Chunks.assign(kMaxProofChunks + 1, H(1));
  ASSERT_TRUE(s->WriteProofFile(f));
  EXPECT_EQ(Slurp(s->ProofPath(H(7))).find("chunks"), std::string::npos);
  f.File.Chunks.resize(kMaxProofChunks);
  EXPECT_NE(EncodeProofFile(f).find("chunks"), std::string::npos);
}

TEST(ProofFileRead, Acceptance) {
  // The `extra` text goes in right after the hash, inside the file object, so it has to start with
  // a comma.
  auto doc = [](std::string format, std::string hash, std::string extra = "") {
    return R"({"format":")" + format + R"(","app":"X","file":{"name":"n","hash":")" + hash + "\"" + extra + "}}";
  };
  std::string upper = H(10);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text;
    // A "*" stands for an error other than the one for foreign files: the format is this
    // program's, but the content cannot be used.
    std::string err;  // "" when accepted
  } cases[] = {
      {"version 1", doc("verimo/1", H(10)), ""},
      {"a later version", doc("verimo/2", H(10)), ""},
      {"upper-case hash", doc("verimo/1", upper), ""},
      {"other format", doc("other/1", H(10)), "not an .verimo file"},
      {"no slash", doc("verimo", H(10)), "not an .verimo file"},
      {"63-character hash", doc("verimo/1", H(10).substr(1)), "not an .verimo file"},
      {"non-hex hash", doc("verimo/1", "g" + H(10).substr(1)), "not an .verimo file"},
      {"not an object", "[1]", "not an .verimo file"},
      {"other manifest version", doc("verimo/1", H(10), R"(,"manifest":{"v":"x","files":[]})"), "*"},
      {"truncated", doc("verimo/1", H(10)).substr(0, 30), "*"},
  };
  TempDir d;
  for (const auto& c : cases) {
    Spit(d / "p.verimo", c.text);
    auto r = ReadProofFile(d / "p.verimo");
    if (c.err.empty()) {
      // The message is evaluated only if the check fails, so error() is not called on a result
      // that holds a file.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.err != "*") EXPECT_EQ(r.error().text(), c.err) << c.name;
      else EXPECT_NE(r.error().text(), "not an .verimo file") << c.name;
    }
  }
  // A file that does not exist is reported as an error like the others, not as an empty proof
  // file.
  auto missing = ReadProofFile(d / "nope.verimo");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace verimo::store
