// The OpenTimestamps tree against the reference reader: Debian's
// python3-opentimestamps reads what we write and we read what it writes,
// byte for byte in both directions.
#include "core/opentimestamps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "testutil/subprocess.h"

namespace verimo::core::ots {
namespace {

using testutil::RunProc;
using testutil::TempDir;

std::string Raw(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }
std::string Hex(std::string_view s) { return base::HexEncode(s.data(), s.size()); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void WriteFile(const std::string& path, std::string_view data) {
  // The temporary stream is closed at the end of the statement, so the data is written out before
  // a python process opens the file.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs `script` with the reference library; argv[1..] are `args`.
testutil::ProcResult Python(const std::string& script, const std::vector<std::string>& args) {
  // With -c, python puts "-c" in sys.argv[0], so args start at sys.argv[1].
  std::vector<std::string> argv{"/usr/bin/python3", "-W", "ignore", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProc(argv, {});
}

// The python side's attestations as "<commitment hex> <kind> <detail>", sorted.
const char* kListAttestations = R"(
def describe(stamp):
    from opentimestamps.core.notary import PendingAttestation, BitcoinBlockHeaderAttestation
    out = []
    for msg, a in stamp.all_attestations():
        if isinstance(a, PendingAttestation):
            d = 'pending ' + a.uri
        elif isinstance(a, BitcoinBlockHeaderAttestation):
            d = 'bitcoin %d' % a.height
        else:
            d = 'unknown ' + a.TAG.hex() + ' ' + a.payload.hex()
        out.append(msg.hex() + ' ' + d)
    return '\n'.join(sorted(out))
)";

// Counterpart of describe in the python script: both must build the same line for an attestation,
// since the tests compare the two texts directly. A new attestation kind needs its wording in
// both, and both sort so that the order of the tree walk does not matter.
std::string Describe(const Timestamp& t) {
  std::vector<std::string> lines;
  for (const auto& r : Attestations(t)) {
    std::string d;
    switch (r.What.Type) {
      case Attestation::Kind::Pending: d = "pending " + r.What.Uri; break;
      case Attestation::Kind::Bitcoin: d = "bitcoin " + std::to_string(r.What.Height); break;
      case Attestation::Kind::Unknown: d = "unknown " + Hex(r.What.Tag) + " " + Hex(r.What.Payload); break;
    }
    lines.push_back(Hex(r.Commitment) + " " + d);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// A tree with every operation, a fork at the root and below, attestations
// of all three kinds and more than one attestation on a node: what a
// merged calendar answer plus an upgrade looks like.
Timestamp Sample(std::string root) {
  Timestamp t;
  t.Msg = std::move(root);
  // Adds one op below a node and derives the child's message from the parent's, so each child
  // satisfies Msg = op(parent Msg). The returned reference points into the parent's Ops, which
  // lets calls be nested to build a chain.
  auto child = [](Timestamp& parent, Op op) -> Timestamp& {
    Timestamp c;
    c.Msg = *Apply(op, parent.Msg);
    return parent.Ops.emplace(op, std::move(c)).first->second;
  };
  Timestamp& a = child(t, Op::Append(std::string("\x01\x02\x03", 3)));
  Timestamp& a1 = child(a, Op::Sha256());
  // This node carries two attestations and also gets a further op below, so it has to be written
  // as a fork with three branches.
  a1.Attestations = {Attestation::Pending("https://a.calendar.example.org"),
                     Attestation::Pending("https://b.calendar.example.org")};
  // The length is given because the argument contains a zero byte, at which a plain C string would
  // end.
  Timestamp& a2 = child(child(a1, Op::Prepend(std::string("\xff\x00", 2))), Op::Sha256());
  a2.Attestations.push_back(Attestation::Bitcoin(840000));
  Timestamp& p = child(t, Op::Prepend("abc"));
  Timestamp& p1 = child(child(child(p, Op::Reverse()), Op::Hexlify()), Op::Sha256());
  p1.Attestations = {Attestation::Bitcoin(12), Attestation::Pending("https://a.example:8080/x")};
  Attestation unknown;
  unknown.Tag = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  unknown.Payload = "opaque";
  p1.Attestations.push_back(unknown);  // out of order: Serialize sorts
  child(t, Op::Sha256()).Attestations.push_back(Attestation::Pending("https://a.calendar.example.org"));
  return t;
}

// Our bytes go to the reference reader, which must find the same attestations, reach the end of
// the data and write identical bytes again. Since Sample holds attestations out of order, this
// also shows that Serialize puts them in the order the reference uses.
TEST(OpenTimestamps, ReferenceReadsWhatWeWriteByteForByte) {
  TempDir dir;
  std::string root = Raw(SHA256("batch root"));
  Timestamp t = Sample(root);
  auto bytes = Serialize(t);
  ASSERT_TRUE(bytes) << bytes.error().text();
  WriteFile(dir / "t.bin", *bytes);
  // The serialized tree does not contain its root message, so the script gets it as hex in argv[2]
  // and computes the commitments from it.
  auto r = Python(std::string(kListAttestations) + R"(
import sys
from opentimestamps.core.timestamp import Timestamp
from opentimestamps.core.serialize import BytesDeserializationContext, BytesSerializationContext
data = open(sys.argv[1], 'rb').read()
ctx = BytesDeserializationContext(data)
t = Timestamp.deserialize(ctx, bytes.fromhex(sys.argv[2]))
ctx.assert_eof()
out = BytesSerializationContext()
t.serialize(out)
open(sys.argv[3], 'wb').write(out.getbytes())
print(describe(t), end='')
)",
                  {dir / "t.bin", Hex(root), dir / "again.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Describe(t));
  EXPECT_EQ(Hex(ReadFile(dir / "again.bin")), Hex(*bytes));

  auto back = Parse(*bytes, root);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Hex(*Serialize(*back)), Hex(*bytes));
}

TEST(OpenTimestamps, WeReadWhatTheReferenceWritesByteForByte) {
  // Operations and attestations are added out of order, and two stamps are
  // merged, so the reference's sorting decides the bytes.
  TempDir dir;
  // The 300-byte argument needs a length of two bytes: 300 is 44 + 2 * 128, written as 0xac 0x02.
  // The second stamp follows the same path as the append of 0x01, so the merge puts heights 0 and
  // 1 on a single node.
  auto r = Python(std::string(kListAttestations) + R"(
import sys, hashlib
from opentimestamps.core.timestamp import Timestamp
from opentimestamps.core.op import OpAppend, OpPrepend, OpSHA256, OpHexlify, OpReverse
from opentimestamps.core.notary import PendingAttestation, BitcoinBlockHeaderAttestation, UnknownAttestation
from opentimestamps.core.serialize import BytesSerializationContext
root = hashlib.sha256(b'root').digest()
t = Timestamp(root)
t.ops.add(OpSHA256()).attestations.add(PendingAttestation('https://z.example'))
x = t.ops.add(OpPrepend(b'\x10' * 300)).ops.add(OpSHA256())
x.attestations.add(BitcoinBlockHeaderAttestation(700000))
x.attestations.add(BitcoinBlockHeaderAttestation(5))
x.attestations.add(PendingAttestation('https://m.example'))
x.attestations.add(PendingAttestation('https://a.example'))
x.attestations.add(UnknownAttestation(b'\xaa' * 8, b'\x00\x01'))
t.ops.add(OpAppend(b'\x02')).ops.add(OpHexlify()).ops.add(OpReverse()).attestations.add(PendingAttestation('http://a'))
t.ops.add(OpAppend(b'\x01')).ops.add(OpSHA256()).attestations.add(BitcoinBlockHeaderAttestation(1))
other = Timestamp(root)
other.ops.add(OpAppend(b'\x01')).ops.add(OpSHA256()).attestations.add(BitcoinBlockHeaderAttestation(0))
t.merge(other)
out = BytesSerializationContext()
t.serialize(out)
open(sys.argv[1], 'wb').write(out.getbytes())
print(root.hex())
print(describe(t), end='')
)",
                  {dir / "t.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The script prints the root as 64 hex digits and a newline, so the attestation list starts at
  // offset 65.
  std::string rootHex = r.out.substr(0, 64);
  std::string root;
  ASSERT_TRUE(base::HexDecode(rootHex, root));
  std::string bytes = ReadFile(dir / "t.bin");
  auto t = Parse(bytes, root);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(Describe(*t), r.out.substr(65));
  EXPECT_EQ(Hex(*Serialize(*t)), Hex(bytes));
  auto earliest = EarliestBitcoin(Attestations(*t));
  ASSERT_TRUE(earliest);
  // Of the heights 700000, 5, 1 and 0 the lowest wins, and 0 counts as a real height rather than
  // as none found.
  EXPECT_EQ(earliest->What.Height, 0u);
}

TEST(OpenTimestamps, DetachedFileReadByTheReference) {
  // A file digest, the evidence-kit chain in front of a calendar answer:
  // the reference reads the file, and its attestation commits to the same
  // message as ours.
  TempDir dir;
  Digest file = SHA256("the file");
  std::string leafPrefix = "vrm1|";
  Timestamp calendar = Sample(Raw(SHA256("x")));  // any tail; rebuilt for its message below
  // Lengths along the chain: the 32-byte digest becomes 64 hex characters, 69 with the prefix, 74
  // with the suffix, 32 after hashing, 64 with the sibling in front and 32 again.
  std::vector<Op> chain{Op::Hexlify(), Op::Prepend(leafPrefix), Op::Append("|rest"), Op::Sha256(),
                        Op::Prepend(Raw(SHA256("sibling"))), Op::Sha256()};
  std::string msg = Raw(file);
  for (const auto& op : chain) msg = *Apply(op, msg);
  // Prefix accepts a tree only if the chain's result equals the tree's message, so the tail is
  // built for the message computed above. The calendar tree starts from another digest and is
  // refused at the end of the test.
  Timestamp tail = Sample(msg);
  auto full = Prefix(Raw(file), chain, tail);
  ASSERT_TRUE(full) << full.error().text();
  auto bytes = FileBytes(file, *full);
  ASSERT_TRUE(bytes) << bytes.error().text();
  WriteFile(dir / "f.ots", *bytes);
  // A detached file carries its own digest, so unlike a bare tree it needs no root argument.
  auto r = Python(std::string(kListAttestations) + R"(
import sys
from opentimestamps.core.timestamp import DetachedTimestampFile
from opentimestamps.core.serialize import StreamDeserializationContext
with open(sys.argv[1], 'rb') as f:
    d = DetachedTimestampFile.deserialize(StreamDeserializationContext(f))
print(d.file_digest.hex())
print(describe(d.timestamp), end='')
)",
                  {dir / "f.ots"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Hex(Raw(file)) + "\n" + Describe(*full));
  EXPECT_EQ(Describe(*full), Describe(tail)) << "the chain changes no commitment";

  auto back = ParseFile(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->FileDigest, file);
  EXPECT_EQ(Hex(*Serialize(back->Stamp)), Hex(*Serialize(*full)));

  EXPECT_FALSE(Prefix(Raw(file), chain, calendar)) << "a chain that leads elsewhere";
  // The digest given has to be the message the tree starts from; another one gives an error
  // instead of a file.
  EXPECT_FALSE(FileBytes(SHA256("another file"), *full));
}

TEST(OpenTimestamps, AnUpgradeIsMergedAtItsCommitment) {
  // The calendar's first answer ends in a pending attestation; the upgrade
  // asked for with that commitment leads on to a Bitcoin attestation.
  std::string root = Raw(SHA256("root"));
  // A first answer in small: 16 bytes are appended to the root and the result is hashed. That
  // commitment is kept on its own because the upgrade starts from it and not from the root.
  std::vector<Op> toPending{Op::Append(std::string(16, '\x11')), Op::Sha256()};
  std::string commitment = root;
  for (const auto& op : toPending) commitment = *Apply(op, commitment);
  Timestamp tail;
  tail.Msg = commitment;
  tail.Attestations.push_back(Attestation::Pending("https://cal.example"));
  Timestamp first = *Prefix(root, toPending, tail);
  auto pending = Attestations(first);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Commitment, commitment) << "what GET /timestamp/<hex> asks for";

  std::vector<Op> toBlock{Op::Prepend(std::string(32, '\x22')), Op::Sha256()};
  std::string merkleRoot = commitment;
  for (const auto& op : toBlock) merkleRoot = *Apply(op, merkleRoot);
  Timestamp block;
  block.Msg = merkleRoot;
  block.Attestations.push_back(Attestation::Bitcoin(800000));
  Timestamp upgrade = *Prefix(commitment, toBlock, block);

  Timestamp merged = first;
  // MergeAt joins the upgrade at the node inside the tree whose message is the upgrade's own, here
  // the end of the first chain.
  ASSERT_TRUE(MergeAt(merged, upgrade));
  Timestamp twice = merged;
  ASSERT_TRUE(MergeAt(twice, upgrade));
  EXPECT_EQ(Hex(*Serialize(twice)), Hex(*Serialize(merged))) << "merging again adds nothing";
  auto all = Attestations(merged);
  ASSERT_EQ(all.size(), 2u) << "the pending attestation stays beside the block";
  auto btc = EarliestBitcoin(all);
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->What.Height, 800000u);
  EXPECT_EQ(btc->Commitment, merkleRoot);

  Timestamp other;
  other.Msg = Raw(SHA256("other"));
  other.Attestations.push_back(Attestation::Bitcoin(1));
  // The digest of "other" is no message in the tree, so MergeAt finds no place for it, and Merge
  // refuses it because the root messages differ.
  EXPECT_FALSE(MergeAt(merged, other));
  EXPECT_FALSE(Merge(merged, other));
}

TEST(OpenTimestamps, MerklePathOpsFoldToTheRoot) {
  std::vector<std::string> leaves;
  for (int i = 0; i < 5; ++i) leaves.push_back(base::HexEncode(SHA256(std::to_string(i)).data(), 32));
  std::string root = *MerkleRoot(leaves);
  // Each leaf takes its turn, since its position decides on which side a sibling is joined. Five
  // is odd, so the leaves cannot all pair off.
  for (size_t i = 0; i < leaves.size(); ++i) {
    auto path = *MerklePath(leaves, i);
    auto ops = MerklePathOps(path);
    ASSERT_TRUE(ops) << ops.error().text();
    std::string msg;
    // Leaves are kept as hex but the ops work on raw bytes, so the leaf is decoded before folding
    // and the result encoded again for the comparison.
    ASSERT_TRUE(base::HexDecode(leaves[i], msg));
    for (const auto& op : *ops) msg = *Apply(op, msg);
    EXPECT_EQ(Hex(msg), root) << "leaf " << i;
  }
  EXPECT_FALSE(MerklePathOps({{"zz", true}}));
}

TEST(OpenTimestamps, MerkleRootIsComparedInRpcByteOrder) {
  std::string commitment = Raw(SHA256("block"));
  // Bitcoin's RPC shows hashes with their bytes reversed, so the matching text is the hex of the
  // reversed commitment, and the unreversed hex must fail. The last three checks use a 31-byte
  // commitment, 62 digits, and 64 characters that are not hex.
  std::string reversed(commitment.rbegin(), commitment.rend());
  EXPECT_TRUE(MatchesMerkleRoot(commitment, Hex(reversed)));
  EXPECT_TRUE(MatchesMerkleRoot(commitment, base::AsciiLower(Hex(reversed))));
  EXPECT_FALSE(MatchesMerkleRoot(commitment, Hex(commitment)));
  EXPECT_FALSE(MatchesMerkleRoot(commitment.substr(1), Hex(reversed)));
  EXPECT_FALSE(MatchesMerkleRoot(commitment, Hex(reversed).substr(2)));
  EXPECT_FALSE(MatchesMerkleRoot(commitment, std::string(64, 'z')));
}

// Builds the bytes of a chain of `n` SHA-256 ops ending in a Bitcoin attestation.
std::string ShaChain(size_t n) {
  // One 0x08 byte is one op without an argument, so n sets the depth exactly. The tail is the
  // attestation marker 0x00, the tag, a payload length of 1 and the height 5.
  std::string s(n, '\x08');
  s += std::string("\x00", 1) + std::string(kBitcoinTag) + "\x01\x05";
  return s;
}

TEST(OpenTimestamps, OutsideBytesBeyondTheBoundsAreRefused) {
  std::string msg = Raw(SHA256("m"));
  // A chain of exactly kMaxDepth ops is still accepted; the table below has the one that is a
  // single op longer.
  ASSERT_TRUE(Parse(ShaChain(kMaxDepth), msg));
  // 0xa1 0x20 encodes 33 + 32 * 128 = 4129, which is also the number of bytes that follow, so the
  // refusal comes from the bound of 4096 and not from missing data.
  std::string bigArg = std::string("\xf0", 1) + "\xa1\x20" + std::string(4129, 'a') + "\x08" +
                       std::string("\x00", 1) + std::string(kBitcoinTag) + "\x01\x05";
  std::string pendingBadUri = std::string("\x00", 1) + std::string(kPendingTag) + "\x05\x04http";
  // The payload length 5 and the address length 4 stay right; only the address is spoiled, now
  // "htt" and a space.
  pendingBadUri.back() = ' ';
  // The exact error is compared so that a row cannot pass for the wrong reason. The payload length
  // 0x81 0x80 0x01 is 1 + 16384 = 16385. The height is nine bytes 0x80 and a 0x01, which makes
  // 2^63, one more than a signed 64-bit number holds.
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "ots: truncated"},
      {"too deep", ShaChain(kMaxDepth + 1), "ots: too deep"},
      {"argument longer than 4096", bigArg, "ots: argument length"},
      {"empty argument", std::string("\xf0\x00\x08", 3), "ots: argument length"},
      {"unknown op", "\x67", "ots: unknown op 0x67"},
      {"truncated attestation", std::string("\x00", 1) + std::string(kBitcoinTag) + "\x05", "ots: truncated"},
      {"payload length", std::string("\x00", 1) + std::string(kBitcoinTag) + "\x81\x80\x01", "ots: payload length"},
      {"uri with a space", pendingBadUri, "ots: bad uri"},
      // A height is a signed 64-bit number wherever it is kept or asked about.
      {"height beyond 64-bit signed",
       std::string("\x00", 1) + std::string(kBitcoinTag) + "\x0a" + std::string(9, '\x80') + "\x01", "ots: bad height"},
      {"trailing bytes", ShaChain(1) + "x", "ots: trailing bytes"},
      {"huge varint", std::string("\xf0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), "ots: truncated"},
      // Hexlify doubles: 32 -> 64 -> ... -> 4096, then one more is too long.
      {"hexlify beyond the message bound", std::string(8, '\xf3'), "ots: message too long"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.data, msg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // A wide fork of attestations stops at the node bound.
  std::string wide;
  // 0xff says that another branch follows, then comes an attestation whose height fits one byte
  // because i % 100 stays below 128. The loop adds kMaxNodes + 1 of them, and the chain after it
  // ends the fork without 0xff, so the data is well formed and only the count is refused.
  for (size_t i = 0; i <= kMaxNodes; ++i)
    wide += std::string("\xff\x00", 2) + std::string(kBitcoinTag) + "\x01" + static_cast<char>(i % 100);
  wide += ShaChain(1);
  auto r = Parse(wide, msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ots: too many nodes");
  EXPECT_FALSE(Serialize(Timestamp{msg, {}, {}})) << "an empty tree has no serialized form";
}

}  // namespace
}  // namespace verimo::core::ots
