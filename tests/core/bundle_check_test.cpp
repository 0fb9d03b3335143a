/*
 * Checks two comparisons against hand-worked results: whether the parts of a seal bundle agree
 * with each other, and which chunks of a file still match its sealed record. The bundle tests
 * start from one correct bundle signed with a fresh key, change a copy and compare all six flags
 * at once, so a change that disturbs an unrelated check fails too. The chunk tests build files
 * from letter patterns. Both halves also pin the JSON text.
 */
#include "core/bundle_check.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "core/seal_record.h"

namespace verimo::core {
namespace {

constexpr int64_t kMiB = 1048576;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A bundle as the seal server would return it for one of our seals: leaf 1
// of a batch of three.
struct Fixture {
  Key key;
  BundleFields b;

  Fixture() {
    key = *NewKey();
    Submit s;
    s.Hash = SHA256Hex("content");
    s.Kind = kKindFile;
    s.CapturedAt = 1700000000000;
    s.Vfp = SHA256Hex("vfp");
    s.Size = 42;
    s.Mime = "image/png";
    s.ChunkRoot = s.Hash;
    s.Prev = SHA256Hex("older");
    s.Label = "Holiday";
    const std::string leaf = s.Leaf(key.DeviceID());
    const std::string o0 = SHA256Hex("o0"), o2 = SHA256Hex("o2");
    // A level with an odd node count pairs its last node with itself, so o2, the third leaf,
    // contributes H(o2‖o2) one level up.
    const std::string o22 = *MerkleRoot({o2, o2});

    b.Hash = s.Hash;
    b.Proto = "vrm1";
    b.Kind = s.Kind;
    b.Size = s.Size;
    b.Mime = s.Mime;
    b.ChunkRoot = s.ChunkRoot;
    b.Vfp = s.Vfp;
    b.Label = s.Label;
    b.Prev = s.Prev;
    b.CapturedAt = s.CapturedAt;
    b.DeviceID = key.DeviceID();
    b.PublicKey = key.JWK();
    b.Signature = *key.Sign(s.Message());
    b.Message = s.Message();
    b.Leaf = leaf;
    // Folding from leaf 1: o0 stands on the left (false), giving H(o0‖leaf); then o22 on the right
    // (true), giving the root of the three leaves.
    b.Proof = {{o0, false}, {o22, true}};
    b.Root = *MerkleRoot({o0, leaf, o2});
    b.Status = "anchored";
  }
};

// Argument order is message, signature, device, leaf, root, anchored.
BundleCheck Checks(bool m, bool s, bool d, bool l, bool r, bool a) { return {m, s, d, l, r, a}; }

TEST(CheckBundle, SixChecksOnABundleBuiltHere) {
  const Fixture f;
  struct Case {
    const char* name;
    std::function<void(BundleFields&)> change;
    BundleCheck want;
  };
  // The rows show which fields feed which check. Dropping the stored message fails the message
  // flag alone, so the signature is checked against text rebuilt from the fields. The label goes
  // into that text but not into the leaf; the device id goes into the leaf but not the text. Leaf
  // and root compare case-sensitively.
  const Case cases[] = {
      {"all correct", [](BundleFields&) {}, Checks(1, 1, 1, 1, 1, 1)},
      {"not yet anchored", [](BundleFields& b) { b.Status = "sealed"; }, Checks(1, 1, 1, 1, 1, 0)},
      {"label changed", [](BundleFields& b) { b.Label = "Holidax"; }, Checks(0, 0, 1, 1, 1, 1)},
      {"no label (null)", [](BundleFields& b) { b.Label.reset(); }, Checks(0, 0, 1, 1, 1, 1)},
      {"no public key", [](BundleFields& b) { b.PublicKey.reset(); }, Checks(1, 0, 0, 1, 1, 1)},
      {"no signature", [](BundleFields& b) { b.Signature.reset(); }, Checks(1, 0, 1, 1, 1, 1)},
      {"no message", [](BundleFields& b) { b.Message.reset(); }, Checks(0, 1, 1, 1, 1, 1)},
      {"message field forged to match a changed size",
       [](BundleFields& b) {
         // With size 43 the rebuilt text no longer matches the one signed for 42, and the size is
         // part of the leaf too, so leaf and root fail along with message and signature.
         b.Size = 43;
         b.Message.reset();
       },
       Checks(0, 0, 1, 0, 0, 1)},
      {"no leaf", [](BundleFields& b) { b.Leaf.clear(); }, Checks(1, 1, 1, 0, 0, 1)},
      {"leaf in upper case", [](BundleFields& b) { b.Leaf = Upper(b.Leaf); }, Checks(1, 1, 1, 0, 1, 1)},
      {"root in upper case", [](BundleFields& b) { b.Root = Upper(b.Root); }, Checks(1, 1, 1, 1, 0, 1)},
      {"no root", [](BundleFields& b) { b.Root.clear(); }, Checks(1, 1, 1, 1, 0, 1)},
      {"path side flipped", [](BundleFields& b) { b.Proof[0].R = true; }, Checks(1, 1, 1, 1, 0, 1)},
      {"bad sibling", [](BundleFields& b) { b.Proof[1].S = "zz"; }, Checks(1, 1, 1, 1, 0, 1)},
      {"other device id", [](BundleFields& b) { b.DeviceID = std::string(32, '0'); }, Checks(1, 1, 0, 0, 0, 1)},
      {"device id in upper case", [](BundleFields& b) { b.DeviceID = Upper(b.DeviceID); }, Checks(1, 1, 0, 0, 0, 1)},
      {"bad jwk", [](BundleFields& b) { b.PublicKey->X = "!"; }, Checks(1, 0, 0, 1, 1, 1)},
      {"other key", [](BundleFields& b) { b.PublicKey = NewKey()->JWK(); }, Checks(1, 0, 0, 1, 1, 1)},
      {"garbage signature", [](BundleFields& b) { b.Signature = "AAAA"; }, Checks(1, 0, 1, 1, 1, 1)},
      {"other protocol", [](BundleFields& b) { b.Proto = "vrm2"; }, Checks(0, 0, 1, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    BundleFields b = f.b;
    c.change(b);
    EXPECT_EQ(CheckBundle(b), c.want) << c.name;
  }
}

TEST(CheckBundle, Tf1Bundle) {
  Fixture f;
  BundleFields b = f.b;
  b.Proto = "tf1";
  const std::string msg = MessageTf1(b.Hash, b.Kind, b.CapturedAt, *b.Vfp);
  b.Message = msg;
  b.Signature = *f.key.Sign(msg);
  b.Leaf = LeafTf1(b.Hash, b.DeviceID, b.Kind, b.CapturedAt);
  b.Proof = {{SHA256Hex("x"), true}};
  b.Root = *MerkleRoot({b.Leaf, SHA256Hex("x")});
  b.Label = "anything";  // not part of the tf1 forms
  b.Size.reset();
  EXPECT_EQ(CheckBundle(b), Checks(1, 1, 1, 1, 1, 1));
  // MessageTf1 takes the vfp and LeafTf1 does not, hence message and signature fail while leaf and
  // root hold.
  b.Vfp.reset();
  EXPECT_EQ(CheckBundle(b), Checks(0, 0, 1, 1, 1, 1));
}

TEST(BundleFields, JsonRoundTrip) {
  const Fixture f;
  base::JsonWriter w;
  w.BeginObject();
  f.b.WriteJsonFields(w);
  // WriteJsonFields writes members without the enclosing braces, so a caller can add its own; the
  // parser ignores the unknown one.
  w.Field("extra", 1).EndObject();
  auto back = BundleFieldsFromJson(nlohmann::json::parse(w.str()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(CheckBundle(*back), Checks(1, 1, 1, 1, 1, 1));

  BundleFields sparse;
  base::JsonWriter w2;
  w2.BeginObject();
  sparse.WriteJsonFields(w2);
  w2.EndObject();
  // Absent optionals appear as null rather than being left out, and the parse below turns null
  // back into absent.
  EXPECT_EQ(w2.str(),
            R"({"hash":"","proto":"","kind":0,"size":null,"mime":null,"chunkRoot":null,"vfp":null,"label":null,)"
            R"("prev":null,"capturedAt":0,"deviceId":"","publicKey":null,"signature":null,"message":null,"leaf":"",)"
            R"("proof":[],"root":"","status":""})");
  auto nulls = BundleFieldsFromJson(nlohmann::json::parse(w2.str()));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->Size);
  EXPECT_FALSE(nulls->PublicKey);
  EXPECT_EQ(CheckBundle(*nulls), BundleCheck{});

  // Wrong types are refused, not converted: "1" is not taken as a number, nor 1.5 as an integer
  // kind. The last entry is a document that is not an object.
  const char* bad[] = {R"({"size":"1"})", R"({"publicKey":"k"})", R"({"proof":[{"s":"a","r":"yes"}]})",
                       R"({"kind":1.5})", R"({"label":3})", "null"};
  for (const char* j : bad) EXPECT_FALSE(BundleFieldsFromJson(nlohmann::json::parse(j))) << j;
}

// Chunk lists of synthetic files: chunk i of a file is named by a letter so
// that cases read like pictures of the file.
struct File {
  int64_t size;
  std::vector<std::string> chunks;
};
// Equal letters give equal digests, so "abc" against "aXc" differs in chunk 1 only. The size is
// not checked against the pattern length, which lets a test build a damaged record.
File Make(int64_t size, std::string_view pattern) {
  File f{size, {}};
  for (char c : pattern) f.chunks.push_back(SHA256Hex(std::string(1, c)));
  return f;
}

TEST(ComparePartial, Cases) {
  struct Case {
    const char* name;
    File sealed, file;
    bool identical;
    int same;
    // Share of the sealed chunks, not of the file's: two of two kept plus an appended tail is
    // still 100.
    double percent;
    // Half-open byte ranges; a final range ends at the larger of the two sizes, so a cut from 2
    // MiB to 1.5 MiB reports up to 2 MiB.
    std::vector<Range> diffs;
    bool longer, shorter;
  };
  const Case cases[] = {
      {"equal", Make(3 * kMiB, "abc"), Make(3 * kMiB, "abc"), true, 3, 100, {}, false, false},
      {"middle MiB changed", Make(3 * kMiB, "abc"), Make(3 * kMiB, "aXc"), false, 2, 200.0 / 3,
       {{kMiB, 2 * kMiB}}, false, false},
      {"10 bytes appended", Make(2 * kMiB, "ab"), Make(2 * kMiB + 10, "abZ"), false, 2, 100,
       {{2 * kMiB, 2 * kMiB + 10}}, true, false},
      {"cut to 1.5 MiB", Make(2 * kMiB, "ab"), Make(3 * kMiB / 2, "aY"), false, 1, 50, {{kMiB, 2 * kMiB}}, false,
       true},
      {"two separate ranges, adjacent ones merged", Make(5 * kMiB + 1, "abcdef"), Make(5 * kMiB + 1, "XbYZeQ"),
       false, 2, 200.0 / 6, {{0, kMiB}, {2 * kMiB, 4 * kMiB}, {5 * kMiB, 5 * kMiB + 1}}, false, false},
      {"insertion shifts everything", Make(2 * kMiB, "ab"), Make(2 * kMiB + 5, "XYZ"), false, 0, 0,
       {{0, 2 * kMiB + 5}}, true, false},
      {"empty sealed file", Make(0, "e"), Make(7, "x"), false, 0, 0, {{0, 7}}, true, false},
      {"same chunks, other size", Make(5, "a"), Make(6, "a"), false, 1, 100, {}, true, false},
      {"nothing sealed", Make(0, ""), Make(3, "a"), false, 0, 0, {{0, 3}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fingerprint fp{.Hash = "", .Size = c.file.size, .Chunks = c.file.chunks, .ChunkRoot = ""};
    // MerkleRoot fails on an empty list, so its result can't be dereferenced there.
    std::string root = c.sealed.chunks.empty() ? "" : *MerkleRoot(c.sealed.chunks);
    // Upper case shows that the chunk root compares without regard to case.
    PartialResult r = ComparePartial(fp, c.sealed.size, c.sealed.chunks, Upper(root));
    EXPECT_EQ(r.Identical, c.identical);
    EXPECT_EQ(r.SameChunks, c.same);
    EXPECT_EQ(r.SealedChunks, static_cast<int>(c.sealed.chunks.size()));
    EXPECT_DOUBLE_EQ(r.Percent, c.percent);
    EXPECT_EQ(r.Diffs, c.diffs);
    EXPECT_EQ(r.Longer, c.longer);
    EXPECT_EQ(r.Shorter, c.shorter);
    EXPECT_EQ(r.SizeSealed, c.sealed.size);
    EXPECT_EQ(r.SizeFile, c.file.size);
    EXPECT_EQ(r.ChunkRootOK, !c.sealed.chunks.empty());
  }
}

TEST(ComparePartial, ChunkCaseAndDamagedRecords) {
  File sealed = Make(2 * kMiB, "ab");
  Fingerprint fp{.Size = 2 * kMiB, .Chunks = {Upper(sealed.chunks[0]), sealed.chunks[1]}};
  PartialResult r = ComparePartial(fp, sealed.size, sealed.chunks, "0000");
  EXPECT_TRUE(r.Identical);
  EXPECT_FALSE(r.ChunkRootOK);

  // A sealed list with more chunks than its size allows never yields a
  // range that ends before it starts.
  File damaged = Make(kMiB, "abcd");
  // Chunks 1 to 3 of the sealed list would start at 1, 2 and 3 MiB although both sizes are 1 MiB,
  // so their ranges have to be clamped.
  Fingerprint small{.Size = kMiB, .Chunks = {damaged.chunks[0]}};
  r = ComparePartial(small, damaged.size, damaged.chunks, *MerkleRoot(damaged.chunks));
  for (const Range& d : r.Diffs) EXPECT_LE(d.Start, d.End);
  EXPECT_FALSE(r.Identical);
}

TEST(ComparePartial, JsonForm) {
  File sealed = Make(3 * kMiB, "abc");
  Fingerprint fp{.Size = 3 * kMiB, .Chunks = Make(3 * kMiB, "aXc").chunks};
  base::JsonWriter w;
  ComparePartial(fp, sealed.size, sealed.chunks, *MerkleRoot(sealed.chunks)).WriteJson(w);
  // The last digit depends on the order of the arithmetic: 2.0 / 3 * 100 ends in 66, while 200.0 /
  // 3 ends in 67. EXPECT_DOUBLE_EQ in the table test tolerates that; this text does not.
  EXPECT_EQ(w.str(),
            R"({"identical":false,"percent":66.66666666666666,"sameChunks":2,"sealedChunks":3,)"
            R"("diffs":[{"start":1048576,"end":2097152}],"longer":false,"shorter":false,)"
            R"("sizeSealed":3145728,"sizeFile":3145728,"chunkRootOk":true})");
  base::JsonWriter w2;
  PartialResult{}.WriteJson(w2);
  EXPECT_NE(w2.str().find(R"("diffs":[])"), std::string::npos);
  base::JsonWriter w3;
  // Alternating values make two swapped neighbours show up.
  BundleCheck{true, false, true, false, true, false}.WriteJson(w3);
  EXPECT_EQ(w3.str(),
            R"({"messageOk":true,"signatureOk":false,"deviceOk":true,"leafOk":false,"rootOk":true,"anchored":false})");
}

}  // namespace
}  // namespace verimo::core
