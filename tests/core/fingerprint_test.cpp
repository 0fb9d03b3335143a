/*
 * Checks the streaming file hash, its 1 MiB chunk digests and the Merkle functions that combine
 * them. The hasher is compared with OpenSSL's one-shot SHA-256 and with trees paired by hand, and
 * then serves as the reference for hashing through a reader. The tests vary how the same input is
 * cut up, since the result may depend only on the bytes and not on the sizes of writes or reads.
 * Failure cases expect an error and no fingerprint.
 */
#include "core/fingerprint.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace verimo::core {
namespace {

constexpr size_t kMiB = 1048576;

// Reference digests straight from OpenSSL's one-shot function, independent
// of the streaming code under test.
std::string RefHex(std::string_view data) {
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(d, 32);
}

// Tree nodes are joined as 32-byte values, not as hex text, so the digits are decoded first.
std::string Raw(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(base::HexDecode(hex, out));
  return out;
}

// H(a‖b) over hex nodes.
std::string Pair(const std::string& a, const std::string& b) { return RefHex(Raw(a) + Raw(b)); }

// std::mt19937 yields the same sequence for a seed on every platform, so a failure can be
// repeated. Random bytes also make the chunks differ, so swapped chunks would show.
std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Hasher, ChunkBoundariesFollowByteOffsets) {
  struct Case {
    size_t size;
    size_t chunks;
  };
  // Empty input still has one chunk, and an exact multiple has no empty one at the end: 2 MiB
  // gives 2, one more byte gives 3.
  const Case cases[] = {{0, 1}, {1, 1}, {kMiB, 1}, {2 * kMiB, 2}, {2 * kMiB + 1, 3}};
  const std::string data = Pattern(2 * kMiB + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string_view in(data.data(), c.size);
    Hasher h;
    h.Write(in);
    EXPECT_EQ(h.Size(), static_cast<int64_t>(c.size));
    Fingerprint fp = h.Sum();
    ASSERT_EQ(fp.Chunks.size(), c.chunks);
    EXPECT_EQ(fp.Size, static_cast<int64_t>(c.size));
    EXPECT_EQ(fp.Hash, RefHex(in));
    for (size_t i = 0; i < c.chunks; ++i) EXPECT_EQ(fp.Chunks[i], RefHex(in.substr(i * kMiB, kMiB))) << i;
    if (c.chunks == 1) {
      EXPECT_EQ(fp.ChunkRoot, fp.Chunks[0]);
      // A lone chunk spans the whole input and a one-leaf root is the leaf itself, without further
      // hashing, so all three digests agree.
      EXPECT_EQ(fp.ChunkRoot, fp.Hash);
    } else if (c.chunks == 2) {
      EXPECT_EQ(fp.ChunkRoot, Pair(fp.Chunks[0], fp.Chunks[1]));
    } else {
      EXPECT_EQ(fp.ChunkRoot, Pair(Pair(fp.Chunks[0], fp.Chunks[1]), Pair(fp.Chunks[2], fp.Chunks[2])));
      EXPECT_EQ(fp.Chunks[2], RefHex(in.substr(2 * kMiB)));
    }
  }
  Fingerprint empty = Hasher().Sum();
  EXPECT_EQ(empty.Hash, kEmpty);
  EXPECT_EQ(empty.Chunks, std::vector<std::string>{kEmpty});
  EXPECT_EQ(empty.ChunkRoot, kEmpty);
}

TEST(Hasher, OneLargeWriteEqualsManySmallOnes) {
  const std::string data = Pattern(3 * kMiB + 12345, 7);
  Hasher whole;
  whole.Write(data);
  Hasher pieces;
  std::mt19937 rng(3);
  for (size_t off = 0; off < data.size();) {
    // The length can be 0, so empty writes may occur too; off then stays put and the loop draws
    // again. Pieces below 70000 bytes are not aligned to chunks, so writes run across chunk
    // boundaries.
    size_t n = std::min<size_t>(data.size() - off, rng() % 70000);
    EXPECT_EQ(pieces.Write(data.data() + off, n), n);
    off += n;
  }
  Fingerprint a = whole.Sum(), b = pieces.Sum();
  EXPECT_EQ(a.Hash, b.Hash);
  EXPECT_EQ(a.Chunks, b.Chunks);
  EXPECT_EQ(a.ChunkRoot, b.ChunkRoot);
  EXPECT_EQ(a.Size, b.Size);
}

TEST(Hasher, SumLeavesTheRunningStateAlone) {
  Hasher h;
  h.Write("ab");
  (void)h.Sum();
  // Had Sum finished the live digest, this byte would not extend "ab" to "abc".
  h.Write("c");
  EXPECT_EQ(h.Sum().Hash, RefHex("abc"));
}

// A reader that hands out its data in pieces of the given sizes (cycled),
// then optionally fails.
struct PieceReader : Reader {
  std::string data;
  // Must be non-empty once there is data, with no zero entry, since a returned 0 means end of
  // input.
  std::vector<size_t> pieces;
  size_t pos = 0, turn = 0;
  bool failAtEnd = false;
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (pos == data.size()) {
      if (failAtEnd) return base::Fail("read x: input/output error");
      return 0;
    }
    size_t want = std::min({n, data.size() - pos, pieces[turn++ % pieces.size()]});
    std::memcpy(buf, data.data() + pos, want);
    pos += want;
    return want;
  }
};

TEST(HashReader, MatchesTheHasherForAnyReadPattern) {
  const size_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB + 77};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    PieceReader r;
    r.data = Pattern(size, static_cast<uint32_t>(size));
    // Short, uneven reads make HashReader collect several before a block is full; the 3 MiB entry
    // is cut to whatever room it offers.
    r.pieces = {4096, 1, 300000, kMiB, 3 * kMiB};
    std::vector<int64_t> blocks;
    auto fp = HashReader(r, [&](int64_t n) { blocks.push_back(n); });
    ASSERT_TRUE(fp) << fp.error().message;
    Hasher h;
    h.Write(r.data);
    Fingerprint want = h.Sum();
    EXPECT_EQ(fp->Hash, want.Hash);
    EXPECT_EQ(fp->Chunks, want.Chunks);
    EXPECT_EQ(fp->ChunkRoot, want.ChunkRoot);
    EXPECT_EQ(fp->Size, static_cast<int64_t>(size));
    // Progress reports each block's own size: whole buffers, then the rest.
    int64_t total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      total += blocks[i];
      // Every block but the last must be full, even though single reads returned as little as one
      // byte. For kMiB + 1 the reports are 1048576 and 1.
      if (i + 1 < blocks.size()) {
        EXPECT_EQ(blocks[i], static_cast<int64_t>(kMiB));
      }
    }
    EXPECT_EQ(total, static_cast<int64_t>(size));
  }
}

TEST(HashReader, CancelAndReadErrorsGiveNoFingerprint) {
  PieceReader r;
  r.data = Pattern(3 * kMiB);
  r.pieces = {kMiB};
  auto fp = HashReader(r, nullptr, [] { return true; });
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().message, "canceled");
  EXPECT_EQ(r.pos, 0u) << "nothing may be read once canceled";

  // Cancel part-way, with the helper thread busy.
  int asked = 0;
  r.pos = 0;
  // True on the third question only, so HashReader has to stop at the first yes; a later question
  // would get a no.
  fp = HashReader(r, nullptr, [&] { return ++asked == 3; });
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().message, "canceled");

  for (size_t size : {size_t{10}, 3 * kMiB + 5}) {
    PieceReader bad;
    bad.data = Pattern(size);
    bad.pieces = {kMiB};
    bad.failAtEnd = true;
    fp = HashReader(bad);
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().message, "read x: input/output error");
  }
}

TEST(HashFile, HashesFilesAndReportsOpenErrors) {
  const std::string path = testing::TempDir() + "/verimo_hashfile.bin";
  const std::string data = Pattern(2 * kMiB + 3, 9);
  {
    // The inner scope closes the stream, so its buffer is written out before HashFile opens the
    // path.
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  int64_t done = 0;
  auto fp = HashFile(path, [&](int64_t n) { done += n; });
  ASSERT_TRUE(fp) << fp.error().message;
  EXPECT_EQ(fp->Hash, RefHex(data));
  EXPECT_EQ(fp->Chunks.size(), 3u);
  EXPECT_EQ(done, static_cast<int64_t>(data.size()));
  std::remove(path.c_str());

  auto missing = HashFile(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + path + ": no such file or directory");

  auto dir = HashFile(testing::TempDir());
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message.find("not a regular file (a folder)"), std::string::npos) << dir.error().message;
}

TEST(Merkle, RootsOfOneToFiveLeaves) {
  std::vector<std::string> c;
  for (int i = 0; i < 5; ++i) c.push_back(RefHex(std::string(1, static_cast<char>('a' + i))));
  // An odd node is doubled on every level, not just the lowest. With five leaves a to e the levels
  // are ab, cd, ee, then abcd, eeee, then the root.
  const std::string want[] = {
      c[0],
      Pair(c[0], c[1]),
      Pair(Pair(c[0], c[1]), Pair(c[2], c[2])),
      Pair(Pair(c[0], c[1]), Pair(c[2], c[3])),
      Pair(Pair(Pair(c[0], c[1]), Pair(c[2], c[3])), Pair(Pair(c[4], c[4]), Pair(c[4], c[4]))),
  };
  for (size_t n = 1; n <= 5; ++n) {
    auto root = MerkleRoot({c.begin(), c.begin() + static_cast<long>(n)});
    ASSERT_TRUE(root) << n;
    EXPECT_EQ(*root, want[n - 1]) << n;
  }
  std::string up = c[0];
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Even a lone leaf is returned in lower case, so roots can be compared as text.
  EXPECT_EQ(*MerkleRoot({up}), c[0]);
}

TEST(Merkle, RootErrors) {
  struct Case {
    std::vector<std::string> in;
    std::string err;
  };
  const std::string good = RefHex("a");
  // An empty list, then 63 digits, 66 digits, non-hex digits and an empty string. In the 66-digit
  // row the first hash is good, so checking just the first one would not do.
  const Case cases[] = {
      {{}, "merkle: empty"},
      {{good.substr(1)}, "merkle: bad hash"},
      {{good, good + "00"}, "merkle: bad hash"},
      {{"zz" + good.substr(2)}, "merkle: bad hash"},
      {{""}, "merkle: bad hash"},
  };
  for (const auto& c : cases) {
    auto r = MerkleRoot(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.err);
  }
}

TEST(Merkle, FoldPathInBothDirections) {
  const std::string leaf = RefHex("leaf"), s1 = RefHex("s1"), s2 = RefHex("s2");
  // The flag tells where the sibling stands: true puts it right of the running node, false left.
  // The side matters because H(a‖b) differs from H(b‖a).
  EXPECT_EQ(*FoldPath(leaf, {{s1, true}}), Pair(leaf, s1));
  EXPECT_EQ(*FoldPath(leaf, {{s1, false}}), Pair(s1, leaf));
  EXPECT_EQ(*FoldPath(leaf, {{s1, true}, {s2, false}}), Pair(s2, Pair(leaf, s1)));
  std::string upper = leaf;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*FoldPath(upper, {}), leaf);

  // A path fold agrees with the tree: leaf 2 of 3 has sibling 2 (itself) to
  // its right, then the pair (0,1) to its left.
  std::vector<std::string> c = {RefHex("0"), RefHex("1"), RefHex("2")};
  EXPECT_EQ(*FoldPath(c[2], {{c[2], true}, {Pair(c[0], c[1]), false}}), *MerkleRoot(c));

  struct Bad {
    std::string leaf;
    std::vector<PathStep> path;
    std::string err;
  };
  // 62 digits decode well but make 31 bytes, so the length counts too. A bad step after a good one
  // still fails the whole fold.
  const Bad bad[] = {
      {leaf.substr(2), {}, "bad leaf"},
      {"", {}, "bad leaf"},
      {leaf, {{s1, true}, {"xyz", false}}, "bad sibling"},
      {leaf, {{s1 + "0", true}}, "bad sibling"},
  };
  for (const auto& b : bad) {
    auto r = FoldPath(b.leaf, b.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.err);
  }
}

TEST(Merkle, PathsFoldToTheRoot) {
  std::vector<std::string> leaves;
  for (int n = 1; n <= 9; ++n) {
    // The list grows by one per round, so for 1 to 9 leaves each position's path is folded back.
    // Nine leaves give levels of 9, 5, 3, 2 and 1 nodes, with doubling on three of them.
    leaves.push_back(RefHex(std::to_string(n)));
    const std::string root = *MerkleRoot(leaves);
    for (size_t i = 0; i < leaves.size(); ++i) {
      auto path = MerklePath(leaves, i);
      ASSERT_TRUE(path) << n << " " << i;
      EXPECT_EQ(*FoldPath(leaves[i], *path), root) << n << " " << i;
    }
  }
  EXPECT_EQ(MerklePath(leaves, leaves.size()).error().message, "merkle: bad index");
  EXPECT_EQ(MerklePath({}, 0).error().message, "merkle: empty");
  EXPECT_EQ(MerklePath({"00"}, 0).error().message, "merkle: bad hash");
}

TEST(Fingerprint, JsonForms) {
  Fingerprint fp = Hasher().Sum();
  base::JsonWriter w;
  fp.WriteJson(w);
  EXPECT_EQ(w.str(), "{\"hash\":\"" + kEmpty + "\",\"size\":0,\"chunks\":[\"" + kEmpty + "\"],\"chunkRoot\":\"" +
                         kEmpty + "\"}");
  base::JsonWriter w2;
  // An empty chunk list is left out altogether.
  Fingerprint{.Hash = "h", .Size = 1}.WriteJson(w2);
  EXPECT_EQ(w2.str(), R"({"hash":"h","size":1,"chunkRoot":""})");

  // The second step has no "r" and is still accepted.
  auto st = PathStepsFromJson(nlohmann::json::parse(R"([{"s":"ab","r":true},{"s":"cd"}])"));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 2u);
  EXPECT_TRUE((*st)[0].R);
  EXPECT_EQ((*st)[1].S, "cd");
  EXPECT_FALSE(PathStepsFromJson(nlohmann::json::parse(R"([{"s":1}])")));
  EXPECT_FALSE(PathStepsFromJson(nlohmann::json::parse(R"({"s":"ab"})")));
}

TEST(SHA256Hex, KnownVectors) {
  EXPECT_EQ(SHA256Hex(""), kEmpty);
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace verimo::core
