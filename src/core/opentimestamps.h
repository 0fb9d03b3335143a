// OpenTimestamps proofs: the commitment tree a calendar answers with, read
// and written byte for byte as the reference client (python-opentimestamps)
// does, merged, walked for its attestations, and wrapped into a complete
// .ots file that the stock `ots` client verifies.
//
// A timestamp is a tree rooted at a message. Each node holds attestations
// (statements that the node's message existed at some time: a calendar's
// promise, or a Bitcoin block header) and operations leading to child nodes
// whose message is the operation applied to the node's message.
//
// Serialized form of a node (no message; the reader supplies it): every
// attestation and every operation is one branch; all branches but the last
// are preceded by 0xff; an attestation branch is 0x00, an 8-byte tag and a
// length-prefixed payload; an operation branch is the operation's tag, its
// length-prefixed argument for append/prepend, then the child node.
// Attestations come first, sorted (tag, then URI / height / payload), then
// operations sorted by (tag, argument). Lengths are unsigned LEB128.
//
// Outside bytes are read with bounds: arguments 1..kMaxArg bytes, messages
// at most kMaxMsg bytes (hexlify at most half), nesting at most kMaxDepth,
// at most kMaxNodes nodes and attestations, kMaxPayload bytes of one
// attestation's payload, kMaxInput bytes in all and kMaxTotalMsg bytes of
// messages held in memory; a Bitcoin attestation's height fits a signed
// 64-bit number.
// Anything beyond is an error, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/fingerprint.h"

namespace verimo::core::ots {

inline constexpr size_t kMaxArg = 4096;       // append/prepend argument
inline constexpr size_t kMaxMsg = 4096;       // any message and any operation result
inline constexpr int kMaxDepth = 256;         // nested operations
inline constexpr size_t kMaxNodes = 10000;    // nodes and attestations of one timestamp
inline constexpr size_t kMaxInput = 1 << 20;  // serialized bytes read by Parse
inline constexpr size_t kMaxTotalMsg = 4 << 20;  // the messages of all nodes together
inline constexpr size_t kMaxPayload = 8192;   // one attestation's payload
inline constexpr size_t kMaxUri = 1000;       // a pending attestation's URI

// The 31-byte magic every .ots file begins with.
inline constexpr std::string_view kFileMagic{
    "\x00OpenTimestamps\x00\x00Proof\x00\xbf\x89\xe2\xe8\x84\xe8\x92\x94", 31};

// Tags of the attestations this library knows.
inline constexpr std::string_view kPendingTag{"\x83\xdf\xe3\x0d\x2e\xf9\x0c\x8e", 8};
inline constexpr std::string_view kBitcoinTag{"\x05\x88\x96\x0d\x73\xd7\x19\x01", 8};

enum class OpCode : unsigned char {
  Sha256 = 0x08,
  Append = 0xf0,
  Prepend = 0xf1,
  Reverse = 0xf2,
  Hexlify = 0xf3,
};

struct Op {
  OpCode Code = OpCode::Sha256;
  std::string Arg;  // append/prepend only: 1..kMaxArg raw bytes

  static Op Sha256() { return {OpCode::Sha256, {}}; }
  static Op Append(std::string arg) { return {OpCode::Append, std::move(arg)}; }
  static Op Prepend(std::string arg) { return {OpCode::Prepend, std::move(arg)}; }
  static Op Hexlify() { return {OpCode::Hexlify, {}}; }
  static Op Reverse() { return {OpCode::Reverse, {}}; }

  // The reference's order: by tag byte, then argument bytes.
  auto operator<=>(const Op&) const = default;
};

// `op` applied to `msg`. Errors when msg is empty or too long for the op
// (kMaxMsg; kMaxMsg/2 for hexlify), the argument is out of bounds, or the
// result exceeds kMaxMsg.
base::Result<std::string> Apply(const Op& op, std::string_view msg);

struct Attestation {
  enum class Kind { Pending, Bitcoin, Unknown };
  Kind Type = Kind::Unknown;
  std::string Uri;      // Pending: the calendar's URI
  uint64_t Height = 0;  // Bitcoin: block height
  std::string Tag;      // Unknown: the 8-byte tag (set for every kind when parsed)
  std::string Payload;  // Unknown: the raw payload

  static Attestation Pending(std::string uri);
  static Attestation Bitcoin(uint64_t height);

  // The reference's order: by tag, then URI, height or payload.
  bool operator<(const Attestation& o) const;
  bool operator==(const Attestation& o) const;
};

// One node of the tree and everything below it.
struct Timestamp {
  std::string Msg;                         // this node's message
  std::vector<Attestation> Attestations;   // sorted, no duplicates when parsed or merged
  std::map<Op, Timestamp> Ops;             // children by operation (ordered as serialized)

  bool Empty() const { return Attestations.empty() && Ops.empty(); }
};

// Reads one serialized timestamp whose message is `msg`; the whole of
// `data` must be used. Errors name what is wrong ("ots: truncated",
// "ots: unknown op 0x..", "ots: too deep", "ots: too many nodes",
// "ots: argument length", "ots: message too long", "ots: trailing bytes",
// "ots: bad uri", "ots: bad height", "ots: payload length", "ots: too large").
base::Result<Timestamp> Parse(std::string_view data, std::string_view msg);

// The serialized form (as Parse reads it), attestations in the reference's
// order whatever their order in the vector. An empty node anywhere in the
// tree is an error (the format cannot express one).
base::Result<std::string> Serialize(const Timestamp& t);

// Adds `other`'s attestations and operations into `into`. Errors when the
// messages differ.
base::Status Merge(Timestamp& into, const Timestamp& other);

// Merges a calendar's upgrade answer (GET /timestamp/<commitment>: a
// timestamp whose message is a pending attestation's commitment) into every
// node of `into` with that message. Errors when no node has it.
base::Status MergeAt(Timestamp& into, const Timestamp& answer);

// An attestation reachable from the root, with the message it attests
// (its commitment).
struct Reached {
  Attestation What;
  std::string Commitment;
};
// Every attestation in the tree, depth first in serialized order.
std::vector<Reached> Attestations(const Timestamp& t);

// The earliest (lowest height) Bitcoin attestation, if any.
std::optional<Reached> EarliestBitcoin(const std::vector<Reached>& all);

// A timestamp whose message is `msg` and whose only branch is `chain`
// applied in order, ending in `tail` (whose Msg must be the chain's result).
// Errors: an operation fails, or the chain does not lead to tail.Msg.
base::Result<Timestamp> Prefix(std::string_view msg, const std::vector<Op>& chain, Timestamp tail);

// The operations that fold a Merkle path (as FoldPath takes it) from its
// leaf to its root: per step, append (sibling to the right) or prepend the
// sibling's 32 bytes, then SHA-256. Errors: "bad sibling".
base::Result<std::vector<Op>> MerklePathOps(const std::vector<PathStep>& path);

// A complete detached .ots file for a file whose SHA-256 is `fileDigest`:
// magic, major version 1, the file-hash operation (SHA-256) and the digest,
// then `t`, whose Msg must be the digest.
base::Result<std::string> FileBytes(const Digest& fileDigest, const Timestamp& t);

// Reads a detached .ots file made with a SHA-256 file hash: its digest and
// timestamp.
struct DetachedFile {
  Digest FileDigest{};
  Timestamp Stamp;
};
base::Result<DetachedFile> ParseFile(std::string_view data);

// True when `commitment` (a Bitcoin attestation's message, 32 bytes) is the
// block's merkle root as Bitcoin Core's RPC prints it (`merkleroot` of
// getblockheader: hex of the bytes in reverse order). False for anything
// malformed.
bool MatchesMerkleRoot(std::string_view commitment, std::string_view rpcMerkleRootHex);

}  // namespace verimo::core::ots
