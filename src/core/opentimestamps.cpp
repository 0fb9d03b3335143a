/*
 * Reads, writes, merges and extends OpenTimestamps proofs, held as trees in which a node has a
 * message and its branches are attestations about that message or operations leading to a child
 * node. The serialized tree holds no messages: Parse starts from the one its caller supplies and
 * derives the rest with Apply, while ParseFile takes the root message from the digest in the file
 * header. ParseNode and SerializeNode mirror each other's branch layout, so a change to one needs
 * the same change in the other. Recursion is bounded by kMaxDepth in parsing, serializing and
 * merging.
 */
#include "core/opentimestamps.h"

#include <algorithm>

#include "base/strings.h"

namespace verimo::core::ots {

namespace {

base::Error OtsErr(std::string what) { return base::Err("ots: " + std::move(what)); }

// ---------------------------------------------------------------------------
// Bytes in and out

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}

  bool Byte(unsigned char& b) {
    if (pos_ >= d_.size()) return false;
    b = static_cast<unsigned char>(d_[pos_++]);
    return true;
  }
  bool Bytes(size_t n, std::string& out) {
    // Compares with what is left instead of adding n to pos_, because n can come straight from the
    // input and the sum could wrap. pos_ never passes the end, so the subtraction cannot. On
    // failure neither out nor the position changes.
    if (d_.size() - pos_ < n) return false;
    out.assign(d_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // Unsigned LEB128; values beyond 64 bits are refused like a cut-off one.
  bool VarUint(uint64_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
      unsigned char b;
      if (!Byte(b)) return false;
      // The tenth byte arrives at shift 63, where only its lowest bit still fits in 64 bits; the
      // mask 0x7e catches the other six. An eleventh byte is always refused. Example: ac 02 gives
      // 0x2c + (2 << 7) = 44 + 256 = 300.
      if (shift >= 64 || (shift == 63 && (b & 0x7e))) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
  }
  bool AtEnd() const { return pos_ == d_.size(); }
  size_t Pos() const { return pos_; }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

void PutVarUint(std::string& out, uint64_t v) {
  // The body runs at least once, so zero is written as the single byte 00 and not as nothing. 300
  // becomes ac 02.
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

void PutVarBytes(std::string& out, std::string_view b) {
  PutVarUint(out, b.size());
  out.append(b);
}

bool HasArg(OpCode c) { return c == OpCode::Append || c == OpCode::Prepend; }

// ParseNode asks this before it builds an Op from a raw byte. An operation added to OpCode must be
// listed here, in Apply and, if it carries an argument, in HasArg, or parsing will refuse or
// misread it.
bool KnownOp(unsigned char tag) {
  switch (static_cast<OpCode>(tag)) {
    case OpCode::Sha256:
    case OpCode::Append:
    case OpCode::Prepend:
    case OpCode::Reverse:
    case OpCode::Hexlify:
      return true;
  }
  return false;
}

// The reference accepts only these characters in a calendar's URI.
bool UriAllowed(std::string_view uri) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._/:";
  if (uri.size() > kMaxUri) return false;
  return std::all_of(uri.begin(), uri.end(), [](char c) { return kAllowed.find(c) != std::string_view::npos; });
}

// ---------------------------------------------------------------------------
// Attestations

std::string Payload(const Attestation& a) {
  std::string p;
  switch (a.Type) {
    case Attestation::Kind::Pending:
      PutVarBytes(p, a.Uri);
      break;
    case Attestation::Kind::Bitcoin:
      PutVarUint(p, a.Height);
      break;
    case Attestation::Kind::Unknown:
      p = a.Payload;
      break;
  }
  return p;
}

// For the known kinds the constant is used and the Tag field ignored, so a hand-built attestation
// is ordered and written correctly even when its Tag was not filled in.
std::string_view TagOf(const Attestation& a) {
  switch (a.Type) {
    case Attestation::Kind::Pending:
      return kPendingTag;
    case Attestation::Kind::Bitcoin:
      return kBitcoinTag;
    case Attestation::Kind::Unknown:
      break;
  }
  return a.Tag;
}

base::Result<Attestation> ReadAttestation(Reader& r) {
  Attestation a;
  uint64_t len;
  std::string payload;
  if (!r.Bytes(8, a.Tag) || !r.VarUint(len)) return base::Fail(OtsErr("truncated"));
  // Checked before the payload is copied, so a huge claimed length fails here with its own error
  // instead of being reported as truncated.
  if (len > kMaxPayload) return base::Fail(OtsErr("payload length"));
  if (!r.Bytes(len, payload)) return base::Fail(OtsErr("truncated"));
  // A second reader confined to the payload keeps the inner fields from running into the bytes
  // that follow the attestation. AtEnd below also refuses known kinds with bytes left over.
  Reader p(payload);
  if (a.Tag == kPendingTag) {
    uint64_t n;
    if (!p.VarUint(n) || n > kMaxUri || !p.Bytes(n, a.Uri) || !p.AtEnd() || !UriAllowed(a.Uri))
      return base::Fail(OtsErr("bad uri"));
    a.Type = Attestation::Kind::Pending;
  } else if (a.Tag == kBitcoinTag) {
    // Heights are kept and asked about as signed 64-bit numbers; none is
    // anywhere near the top of that range.
    if (!p.VarUint(a.Height) || !p.AtEnd() || a.Height > static_cast<uint64_t>(INT64_MAX))
      return base::Fail(OtsErr("bad height"));
    a.Type = Attestation::Kind::Bitcoin;
  } else {
    // An unrecognised kind is not an error: its tag and payload are kept byte for byte, so
    // SerializeNode can write it back unchanged.
    a.Type = Attestation::Kind::Unknown;
    a.Payload = std::move(payload);
  }
  return a;
}

// The list must already be sorted by operator<, since the binary search finds both the insertion
// point and a possible duplicate. An equal entry is dropped.
void AddAttestation(std::vector<Attestation>& list, Attestation a) {
  auto it = std::lower_bound(list.begin(), list.end(), a);
  if (it != list.end() && *it == a) return;
  list.insert(it, std::move(a));
}

// ---------------------------------------------------------------------------
// The tree

struct ParseState {
  Reader r;
  size_t nodes = 0;     // nodes and attestations
  size_t msgBytes = 0;  // bytes of every node's message
};

base::Status ParseNode(ParseState& st, Timestamp& t, int depth) {
  if (depth > kMaxDepth) return base::Fail(OtsErr("too deep"));
  if (++st.nodes > kMaxNodes) return base::Fail(OtsErr("too many nodes"));
  // Parses what follows one branch tag: 00 starts an attestation, another value is an operation
  // with its subtree. t.Msg must be set before this runs, because the child's message is computed
  // from it.
  auto branch = [&](unsigned char tag) -> base::Status {
    if (tag == 0x00) {
      if (++st.nodes > kMaxNodes) return base::Fail(OtsErr("too many nodes"));
      auto a = ReadAttestation(st.r);
      if (!a) return base::Fail(a.error());
      AddAttestation(t.Attestations, std::move(*a));
      return {};
    }
    if (!KnownOp(tag)) return base::Fail(OtsErr(base::Sprintf("unknown op 0x%02x", tag)));
    Op op{static_cast<OpCode>(tag), {}};
    if (HasArg(op.Code)) {
      uint64_t len;
      if (!st.r.VarUint(len)) return base::Fail(OtsErr("truncated"));
      if (len < 1 || len > kMaxArg) return base::Fail(OtsErr("argument length"));
      if (!st.r.Bytes(len, op.Arg)) return base::Fail(OtsErr("truncated"));
    }
    auto msg = Apply(op, t.Msg);
    if (!msg) return base::Fail(msg.error());
    st.msgBytes += msg->size();
    if (st.msgBytes > kMaxTotalMsg) return base::Fail(OtsErr("too large"));
    Timestamp child;
    child.Msg = std::move(*msg);
    if (auto s = ParseNode(st, child, depth + 1); !s) return s;
    // The same operation twice: the reference keeps the later branch only.
    t.Ops.insert_or_assign(std::move(op), std::move(child));
    return {};
  };
  unsigned char tag;
  if (!st.r.Byte(tag)) return base::Fail(OtsErr("truncated"));
  // The byte ff announces a branch with at least one more after it; the last branch has no marker.
  // Three branches A, B and C are stored as ff A ff B C, which is why the final tag is handled
  // after the loop.
  while (tag == 0xff) {
    unsigned char cur;
    if (!st.r.Byte(cur)) return base::Fail(OtsErr("truncated"));
    if (auto s = branch(cur); !s) return s;
    if (!st.r.Byte(tag)) return base::Fail(OtsErr("truncated"));
  }
  return branch(tag);
}

base::Status SerializeNode(const Timestamp& t, std::string& out, int depth) {
  // A node without branches would write no bytes, and a reader would then take whatever comes next
  // as that node's content.
  if (t.Empty()) return base::Fail(OtsErr("empty timestamp"));
  if (depth > kMaxDepth) return base::Fail(OtsErr("too deep"));
  // Trees built by hand may hold attestations out of order or twice; the
  // bytes are the reference's all the same.
  std::vector<Attestation> sorted;
  const std::vector<Attestation>* atts = &t.Attestations;
  // The order of the two tests matters: adjacent_find sees only neighbouring duplicates, so it is
  // conclusive only once the list is known to be sorted. The copy is made just when one of them
  // fails, and t itself stays untouched.
  if (!std::is_sorted(atts->begin(), atts->end()) ||
      std::adjacent_find(atts->begin(), atts->end()) != atts->end()) {
    for (const auto& a : t.Attestations) AddAttestation(sorted, a);
    atts = &sorted;
  }
  size_t branches = atts->size() + t.Ops.size();
  // Counts across both loops, so that ff goes before every branch but the last one overall. With
  // one attestation and two operations, branches is 3 and the markers precede the attestation and
  // the first operation.
  size_t i = 0;
  for (const auto& a : *atts) {
    if (++i < branches) out.push_back('\xff');
    out.push_back('\x00');
    out.append(TagOf(a));
    PutVarBytes(out, Payload(a));
  }
  for (const auto& [op, child] : t.Ops) {
    if (++i < branches) out.push_back('\xff');
    out.push_back(static_cast<char>(op.Code));
    if (HasArg(op.Code)) PutVarBytes(out, op.Arg);
    if (auto s = SerializeNode(child, out, depth + 1); !s) return s;
  }
  return {};
}

// Unites two trees over the same message: attestations are added without duplicates, an operation
// found only in other is copied with its subtree, and a shared one is merged recursively. An error
// may come after some branches were already merged into the target.
base::Status MergeNode(Timestamp& into, const Timestamp& other, int depth) {
  if (into.Msg != other.Msg) return base::Fail(OtsErr("different messages"));
  if (depth > kMaxDepth) return base::Fail(OtsErr("too deep"));
  for (const auto& a : other.Attestations) AddAttestation(into.Attestations, a);
  for (const auto& [op, child] : other.Ops) {
    auto it = into.Ops.find(op);
    if (it == into.Ops.end()) {
      into.Ops.emplace(op, child);
    } else if (auto s = MergeNode(it->second, child, depth + 1); !s) {
      return s;
    }
  }
  return {};
}

// Merges `answer` wherever a node has its message; false when none has.
base::Result<bool> MergeWhereFound(Timestamp& t, const Timestamp& answer, int depth) {
  if (depth > kMaxDepth) return base::Fail(OtsErr("too deep"));
  // A match ends the descent on this branch, but the caller's loop still visits the siblings, so
  // the answer is merged into several nodes if they share its message. The current depth is passed
  // on so that the limit keeps counting from the root.
  if (t.Msg == answer.Msg) {
    if (auto s = MergeNode(t, answer, depth); !s) return base::Fail(s.error());
    return true;
  }
  bool found = false;
  for (auto& [op, child] : t.Ops) {
    auto r = MergeWhereFound(child, answer, depth + 1);
    if (!r) return r;
    found = found || *r;
  }
  return found;
}

void Walk(const Timestamp& t, std::vector<Reached>& out) {
  for (const auto& a : t.Attestations) out.push_back({a, t.Msg});
  for (const auto& [op, child] : t.Ops) Walk(child, out);
}

}  // namespace

// ---------------------------------------------------------------------------

base::Result<std::string> Apply(const Op& op, std::string_view msg) {
  if (msg.empty()) return base::Fail(OtsErr("empty message"));
  // Hexlify doubles the length, so its input may be only half the maximum. Append and Prepend can
  // also grow past the limit, which the check on the result catches.
  size_t limit = op.Code == OpCode::Hexlify ? kMaxMsg / 2 : kMaxMsg;
  if (msg.size() > limit) return base::Fail(OtsErr("message too long"));
  std::string r;
  switch (op.Code) {
    case OpCode::Sha256: {
      Digest d = SHA256(msg);
      r.assign(reinterpret_cast<const char*>(d.data()), d.size());
      break;
    }
    case OpCode::Append:
    case OpCode::Prepend:
      if (op.Arg.empty() || op.Arg.size() > kMaxArg) return base::Fail(OtsErr("argument length"));
      r = op.Code == OpCode::Append ? std::string(msg) + op.Arg : op.Arg + std::string(msg);
      break;
    case OpCode::Reverse:
      r.assign(msg.rbegin(), msg.rend());
      break;
    case OpCode::Hexlify:
      r = base::HexEncode(msg.data(), msg.size());
      break;
    default:
      return base::Fail(OtsErr("unknown op"));
  }
  if (r.size() > kMaxMsg) return base::Fail(OtsErr("message too long"));
  return r;
}

Attestation Attestation::Pending(std::string uri) {
  Attestation a;
  a.Type = Kind::Pending;
  a.Tag = std::string(kPendingTag);
  a.Uri = std::move(uri);
  return a;
}

Attestation Attestation::Bitcoin(uint64_t height) {
  Attestation a;
  a.Type = Kind::Bitcoin;
  a.Tag = std::string(kBitcoinTag);
  a.Height = height;
  return a;
}

bool Attestation::operator<(const Attestation& o) const {
  std::string_view ta = TagOf(*this), tb = TagOf(o);
  // Attestations order by tag first, then by content within a kind. Heights compare as numbers and
  // not as encoded bytes: 129 (81 01) sorts before 256 (80 02), although its first byte is larger.
  if (ta != tb) return ta < tb;
  switch (Type) {
    case Kind::Pending:
      return Uri < o.Uri;
    case Kind::Bitcoin:
      return Height < o.Height;
    case Kind::Unknown:
      break;
  }
  return Payload < o.Payload;
}

// Defined through operator< so that equality and sort order cannot disagree, which the duplicate
// check in AddAttestation relies on.
bool Attestation::operator==(const Attestation& o) const { return !(*this < o) && !(o < *this); }

base::Result<Timestamp> Parse(std::string_view data, std::string_view msg) {
  if (msg.empty() || msg.size() > kMaxMsg) return base::Fail(OtsErr("message length"));
  if (data.size() > kMaxInput) return base::Fail(OtsErr("too large"));
  ParseState st{Reader(data)};
  Timestamp t;
  t.Msg = std::string(msg);
  if (auto s = ParseNode(st, t, 0); !s) return base::Fail(s.error());
  if (!st.r.AtEnd()) return base::Fail(OtsErr("trailing bytes"));
  return t;
}

base::Result<std::string> Serialize(const Timestamp& t) {
  std::string out;
  if (auto s = SerializeNode(t, out, 0); !s) return base::Fail(s.error());
  return out;
}

base::Status Merge(Timestamp& into, const Timestamp& other) { return MergeNode(into, other, 0); }

base::Status MergeAt(Timestamp& into, const Timestamp& answer) {
  auto found = MergeWhereFound(into, answer, 0);
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(OtsErr("no node with the answer's message"));
  return {};
}

std::vector<Reached> Attestations(const Timestamp& t) {
  std::vector<Reached> out;
  Walk(t, out);
  return out;
}

std::optional<Reached> EarliestBitcoin(const std::vector<Reached>& all) {
  const Reached* best = nullptr;
  for (const auto& r : all) {
    if (r.What.Type != Attestation::Kind::Bitcoin) continue;
    // The strict comparison keeps the first of several attestations with the same height. The
    // height is taken as stated; nothing here compares it with a block.
    if (!best || r.What.Height < best->What.Height) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

base::Result<Timestamp> Prefix(std::string_view msg, const std::vector<Op>& chain, Timestamp tail) {
  if (chain.size() > static_cast<size_t>(kMaxDepth)) return base::Fail(OtsErr("too deep"));
  // msgs[i] is the message before chain[i] and the last entry the result of the whole chain, so
  // there is one more message than operations. An empty chain returns the tail itself, provided
  // msg equals its message.
  std::vector<std::string> msgs{std::string(msg)};
  for (const auto& op : chain) {
    auto next = Apply(op, msgs.back());
    if (!next) return base::Fail(next.error());
    msgs.push_back(std::move(*next));
  }
  if (msgs.back() != tail.Msg) return base::Fail(OtsErr("chain does not lead to the timestamp"));
  Timestamp cur = std::move(tail);
  // Builds from the tail upwards, since each parent takes ownership of the finished subtree below
  // it. For two operations i is 1 and then 0, and the last parent made holds msg.
  for (size_t i = chain.size(); i-- > 0;) {
    Timestamp parent;
    parent.Msg = msgs[i];
    parent.Ops.emplace(chain[i], std::move(cur));
    cur = std::move(parent);
  }
  return cur;
}

base::Result<std::vector<Op>> MerklePathOps(const std::vector<PathStep>& path) {
  std::vector<Op> ops;
  ops.reserve(path.size() * 2);
  for (const auto& st : path) {
    std::string sib;
    if (st.S.size() != 64 || !base::HexDecode(st.S, sib)) return base::Fail("bad sibling");
    // Each step becomes two operations: a right sibling is appended, a left one prepended, and the
    // 64 joined bytes are hashed. This is the same computation as FoldPath, so a path of 3 steps
    // yields 6 operations and 6 levels of tree depth.
    ops.push_back(st.R ? Op::Append(std::move(sib)) : Op::Prepend(std::move(sib)));
    ops.push_back(Op::Sha256());
  }
  return ops;
}

base::Result<std::string> FileBytes(const Digest& fileDigest, const Timestamp& t) {
  std::string_view d(reinterpret_cast<const char*>(fileDigest.data()), fileDigest.size());
  // The serialized tree does not contain its root message, so a timestamp of another digest would
  // be written without complaint and later be read back as a proof for this one.
  if (t.Msg != d) return base::Fail(OtsErr("timestamp is not of the file digest"));
  auto body = Serialize(t);
  if (!body) return base::Fail(body.error());
  std::string out(kFileMagic);
  PutVarUint(out, 1);
  out.push_back(static_cast<char>(OpCode::Sha256));
  out.append(d);
  out += *body;
  return out;
}

base::Result<DetachedFile> ParseFile(std::string_view data) {
  if (!data.starts_with(kFileMagic)) return base::Fail(OtsErr("not an ots file"));
  Reader r(data.substr(kFileMagic.size()));
  uint64_t major;
  unsigned char op;
  std::string digest;
  if (!r.VarUint(major) || major != 1) return base::Fail(OtsErr("unsupported version"));
  if (!r.Byte(op) || op != static_cast<unsigned char>(OpCode::Sha256))
    return base::Fail(OtsErr("file hash is not sha256"));
  if (!r.Bytes(32, digest)) return base::Fail(OtsErr("truncated"));
  DetachedFile f;
  std::copy(digest.begin(), digest.end(), f.FileDigest.begin());
  // Pos counts from the end of the magic, hence the added magic size. Parse receives the remainder
  // with the digest as root message and refuses trailing bytes.
  auto t = Parse(data.substr(kFileMagic.size() + r.Pos()), digest);
  if (!t) return base::Fail(t.error());
  f.Stamp = std::move(*t);
  return f;
}

bool MatchesMerkleRoot(std::string_view commitment, std::string_view rpcMerkleRootHex) {
  std::string raw;
  if (commitment.size() != 32 || rpcMerkleRootHex.size() != 64 || !base::HexDecode(rpcMerkleRootHex, raw))
    return false;
  // Bitcoin's RPC shows hashes with their bytes reversed, so the decoded text is compared back to
  // front: a root whose hex ends in ab matches a commitment whose first byte is 0xab.
  return std::equal(commitment.begin(), commitment.end(), raw.rbegin(), raw.rend());
}

}  // namespace verimo::core::ots
