// verimo-dev-calendar: an OpenTimestamps calendar and a stand-in for a
// Bitcoin node's JSON-RPC, in one process on loopback, for development and
// tests. It is not Bitcoin: the "blocks" it mines exist only in its memory,
// and its chain is named "regtest" unless told otherwise.
//
//   POST /digest              a digest (1..64 bytes) → its pending timestamp
//   GET  /timestamp/<hex>     a commitment's Bitcoin attestation once mined,
//                             else 404
//   POST /                    JSON-RPC: getblockchaininfo, getblockhash,
//                             getblockheader
//   POST /dev/mine            mines every pending commitment into a block now
//                             and answers the block as JSON
//   POST /dev/wrong-merkle-root  body "1": the RPC reports wrong merkle roots
//                             from now on; "0": right ones again
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/flags.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/opentimestamps.h"
#include "sealserver/bitcoin_rpc.h"
#include "sealserver/http_server.h"

namespace {

using namespace verimo;
namespace ots = core::ots;

constexpr const char* kHelp = R"(Usage: verimo-dev-calendar [flags]

A development OpenTimestamps calendar with a stand-in for a Bitcoin node's
JSON-RPC, on loopback. Digests submitted to it are "mined" into blocks of a
chain that exists only in this process; nothing reaches Bitcoin.

Flags:
  --listen HOST:PORT     Loopback address (default 127.0.0.1:0, a free port);
                         printed as "listening on http://127.0.0.1:PORT".
  --mine-after D         Mine pending digests this long after the first of
                         them arrived (default 0: only on POST /dev/mine).
  --chain NAME           The chain the RPC names (default regtest; "main"
                         only for tests of the anchored road).
  --rpc-auth FILE        "user:password" the RPC demands; created with a
                         random password (readable by its owner only) when
                         the file does not exist.
  --wrong-merkle-root    The RPC reports a wrong merkle root for every block.
  --help                 Show this help.
)";

std::string Raw(size_t n) {
  std::string s(n, '\0');
  base::RandomBytes(s.data(), n);
  return s;
}

std::string Hex(std::string_view s) { return base::HexEncode(s.data(), s.size()); }
// Bitcoin displays hashes and merkle roots with their bytes reversed; hashing works on the raw
// order.
std::string Reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }
std::string Sha256(std::string_view s) {
  auto d = core::SHA256(s);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

struct Block {
  int64_t Height = 0;
  std::string Hash;        // display hex
  std::string MerkleRoot;  // raw, internal order
  std::string TxID;        // display hex of the calendar's transaction
  int64_t Time = 0;
};

// Submit queues a commitment in pending_ and gives it an empty entry in known_; Mine fills that
// entry and empties the queue; Lookup and Rpc read the outcome. HTTP handlers and the miner thread
// call in concurrently, so mu_ guards the queue, the entries, the blocks and wrong_ once serving
// has begun.
class Calendar {
 public:
  Calendar(std::string chain, bool wrong) : chain_(std::move(chain)), wrong_(wrong) {}
  // Takes no lock, so it must be called before any request is served. The URL is not known to the
  // constructor, because the port may be chosen only at bind time.
  void SetURL(std::string url) { url_ = std::move(url); }

  // The commitment is SHA-256 of the digest followed by 16 random bytes, so submitting one digest
  // twice gives two separate commitments, each with its own entry.
  std::optional<std::string> Submit(std::string_view digest) {
    const std::string nonce = Raw(16);
    ots::Timestamp t;
    t.Msg = std::string(digest);
    // The references point into the tree owned by `t`, so filling them in builds the timestamp
    // that is serialized below.
    ots::Timestamp& after = t.Ops[ots::Op::Append(nonce)];
    after.Msg = t.Msg + nonce;
    ots::Timestamp& hashed = after.Ops[ots::Op::Sha256()];
    hashed.Msg = Sha256(after.Msg);
    hashed.Attestations.push_back(ots::Attestation::Pending(url_));
    auto bytes = ots::Serialize(t);
    if (!bytes) return std::nullopt;
    std::lock_guard lock(mu_);
    // Only the first commitment of a round sets the time; later ones do not push the block back.
    if (pending_.empty()) first_pending_ = Now();
    pending_.push_back(hashed.Msg);
    // Indexing creates an empty entry, which Lookup reports as pending rather than unknown.
    known_[hashed.Msg];
    return *bytes;
  }

  // 0: unknown, 1: pending, 2: answered in `out`.
  int Lookup(const std::string& commitment, std::string& out) {
    std::lock_guard lock(mu_);
    auto it = known_.find(commitment);
    if (it == known_.end()) return 0;
    if (it->second.empty()) return 1;
    out = it->second;
    return 2;
  }

  bool DueToMine(int64_t afterMs) {
    std::lock_guard lock(mu_);
    return !pending_.empty() && Now() - first_pending_ >= afterMs;
  }

  // Mines every pending commitment into one new block: the commitments'
  // Merkle tree, its tip in a transaction, the transaction beside a
  // coinbase in the block's merkle tree.
  Block Mine() {
    // The lock is held to the end: a commitment queued between building the tree and clearing
    // pending_ would otherwise be dropped without a proof.
    std::lock_guard lock(mu_);
    Block b;
    // Heights have no gaps: the first block is 1000, the next 1001. Rpc relies on this to turn a
    // height into an index.
    b.Height = kFirstHeight + static_cast<int64_t>(blocks_.size());
    b.Time = Now() / 1000;
    // The hash is random, not computed from a header; it only serves as the key by which
    // getblockheader finds the block.
    b.Hash = Hex(Raw(32));
    std::vector<std::string> level = pending_;
    // paths[k] collects the operations from commitment k up to the tip, and at[k] is the index of
    // its current ancestor in `level`.
    std::vector<std::vector<ots::Op>> paths(pending_.size());
    std::vector<size_t> at(pending_.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    // A block mined with nothing pending still needs one node as its tip. `paths` is empty then,
    // so no proof comes of it.
    if (level.empty()) level.push_back(Sha256("empty block " + std::to_string(b.Height)));
    // For commitments a, b, c the levels are [a, b, c], [H(ab), c] and [H(H(ab)c)]. The path of c
    // gets nothing in the first round, while its index goes from 2 to 1, then prepend H(ab) and
    // SHA-256 in the second.
    while (level.size() > 1) {
      std::vector<std::string> up;
      for (size_t i = 0; i < level.size(); i += 2) {
        // A last node without a partner moves up unchanged; it is not paired with itself as in
        // Bitcoin's own merkle tree.
        if (i + 1 == level.size()) {
          up.push_back(level[i]);
          continue;
        }
        up.push_back(Sha256(level[i] + level[i + 1]));
      }
      for (size_t k = 0; k < at.size(); ++k) {
        size_t i = at[k];
        // A left node appends its right sibling and a right node prepends its left one, the same
        // order of bytes as hashed above.
        if (i % 2 == 0 && i + 1 < level.size()) paths[k].push_back(ots::Op::Append(level[i + 1]));
        else if (i % 2 == 1) paths[k].push_back(ots::Op::Prepend(level[i - 1]));
        // The unpaired node was not hashed, so its path must not get a hash step either.
        if (!(i % 2 == 0 && i + 1 == level.size())) paths[k].push_back(ots::Op::Sha256());
        at[k] = i / 2;
      }
      // Replaced only now, because the paths above take their siblings from the old level.
      level = std::move(up);
    }
    const std::string tip = level[0];
    // A transaction's shape: version and one input before the tip (which
    // stands in its OP_RETURN output), outputs' end and lock time after.
    const std::string prefix = std::string("\x01\x00\x00\x00\x01", 5) + Raw(36) + std::string("\x00\xff\xff\xff\xff\x01", 6) +
                               std::string(8, '\0') + std::string("\x22\x6a\x20", 3);
    const std::string suffix(4, '\0');
    const std::string txid = Sha256(Sha256(prefix + tip + suffix));
    const std::string coinbase = Raw(32);
    // The coinbase is the left leaf and the transaction the right one, which is why the proof
    // prepends the coinbase.
    b.MerkleRoot = Sha256(Sha256(coinbase + txid));
    b.TxID = Hex(Reversed(txid));
    // The steps from the tip to the merkle root, the same for each commitment. They must repeat
    // the two double hashes above exactly, byte order included, or the proofs would not end at
    // b.MerkleRoot.
    const std::vector<ots::Op> tail = {ots::Op::Prepend(prefix), ots::Op::Append(suffix), ots::Op::Sha256(),
                                       ots::Op::Sha256(),        ots::Op::Prepend(coinbase), ots::Op::Sha256(),
                                       ots::Op::Sha256()};
    for (size_t k = 0; k < pending_.size(); ++k) {
      std::vector<ots::Op> chain = paths[k];
      chain.insert(chain.end(), tail.begin(), tail.end());
      ots::Timestamp end;
      // The root stays in raw order here, as an attestation commits to it; only the RPC and the
      // JSON show it reversed.
      end.Msg = b.MerkleRoot;
      end.Attestations.push_back(ots::Attestation::Bitcoin(static_cast<uint64_t>(b.Height)));
      auto t = ots::Prefix(pending_[k], chain, std::move(end));
      if (!t) continue;
      auto bytes = ots::Serialize(*t);
      // A non-empty entry is what makes Lookup answer 2 from now on.
      if (bytes) known_[pending_[k]] = *bytes;
    }
    pending_.clear();
    blocks_.push_back(b);
    return b;
  }

  // The flag is applied when a header is answered, so it also affects blocks already mined, and
  // clearing it brings their right roots back.
  void SetWrong(bool wrong) {
    std::lock_guard lock(mu_);
    wrong_ = wrong;
  }

  // One JSON-RPC call; the HTTP status and the answer.
  std::pair<int, std::string> Rpc(const nlohmann::json& req) {
    // The caller's id is echoed in successes and errors alike, and is null when the request had
    // none.
    nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json();
    auto fail = [&](int status, int code, const std::string& msg) {
      return std::pair<int, std::string>(
          status, nlohmann::json{{"result", nullptr}, {"error", {{"code", code}, {"message", msg}}}, {"id", id}}.dump());
    };
    auto ok = [&](nlohmann::json result) {
      return std::pair<int, std::string>(200, nlohmann::json{{"result", result}, {"error", nullptr}, {"id", id}}.dump());
    };
    const std::string method = req.value("method", "");
    const nlohmann::json params = req.contains("params") && req["params"].is_array() ? req["params"] : nlohmann::json::array();
    std::lock_guard lock(mu_);
    // "blocks" is the height of the newest block: 1001 after two blocks, and 999 before the first.
    if (method == "getblockchaininfo")
      return ok({{"chain", chain_}, {"blocks", kFirstHeight + static_cast<int64_t>(blocks_.size()) - 1}});
    if (method == "getblockhash") {
      if (params.empty() || !params[0].is_number_integer()) return fail(500, -1, "getblockhash height");
      int64_t h = params[0].get<int64_t>();
      // Checked before the cast to an index. With two blocks, 1000 and 1001 pass, while 999 and
      // 1002 are out of range.
      if (h < kFirstHeight || h >= kFirstHeight + static_cast<int64_t>(blocks_.size()))
        return fail(500, -8, "Block height out of range");
      return ok(blocks_[static_cast<size_t>(h - kFirstHeight)].Hash);
    }
    if (method == "getblockheader") {
      if (params.empty() || !params[0].is_string()) return fail(500, -1, "getblockheader hash");
      for (const auto& b : blocks_) {
        if (b.Hash != params[0].get<std::string>()) continue;
        std::string root = Reversed(b.MerkleRoot);
        // One bit of the copy is flipped, so the answer is still 64 hex digits: a client sees a
        // well-formed header that contradicts the attestation, not a malformed one.
        if (wrong_) root[0] = static_cast<char>(root[0] ^ 1);
        // A block counts as its own first confirmation: with two blocks, block 1000 has 1000 + 2 -
        // 1000 = 2 and block 1001 has 1.
        return ok({{"hash", b.Hash},
                   {"height", b.Height},
                   {"merkleroot", Hex(root)},
                   {"time", b.Time},
                   {"confirmations", kFirstHeight + static_cast<int64_t>(blocks_.size()) - b.Height}});
      }
      return fail(404, -5, "Block not found");
    }
    return fail(404, -32601, "Method not found");
  }

  static constexpr int64_t kFirstHeight = 1000;

 private:
  static int64_t Now() { return base::RealClock()->NowMs(); }

  std::string url_;
  std::string chain_;
  bool wrong_;
  std::mutex mu_;
  std::vector<std::string> pending_;            // commitments waiting for a block
  // Has a meaning only while pending_ is not empty.
  int64_t first_pending_ = 0;
  std::map<std::string, std::string> known_;    // commitment → upgrade (empty while pending)
  std::vector<Block> blocks_;
};

// Shows the true merkle root even while the RPC is told to report wrong ones.
nlohmann::json BlockJson(const Block& b) {
  return {{"hash", b.Hash}, {"height", b.Height}, {"merkleroot", Hex(Reversed(b.MerkleRoot))}, {"txid", b.TxID}};
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "verimo-dev-calendar: %s\n", message.c_str());
  return 2;
}

// The RPC's credentials: read, or made when the file does not exist.
base::Result<std::string> Credentials(const std::string& path) {
  // A file that exists but cannot be opened also falls through to the creation below, where O_EXCL
  // makes it fail, so an existing file is not overwritten.
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    std::fclose(f);
    // Read by the same function as the server's client uses, so the same rules on format and
    // permissions apply.
    return sealserver::ReadRpcAuth(path);
  }
  const std::string text = "verimo-dev:" + base::RandomHex(16);
  // Mode 0600 from the start leaves no moment at which others could read the password.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("cannot create " + path);
  bool ok = ::write(fd, (text + "\n").data(), text.size() + 1) == static_cast<ssize_t>(text.size() + 1);
  ::close(fd);
  if (!ok) return base::Fail("cannot write " + path);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", chain = "regtest", rpc_auth;
  base::Duration mine_after = 0;
  bool wrong = false, help = false;
  base::FlagSet flags;
  flags.String("listen", &listen);
  flags.Duration("mine-after", &mine_after);
  flags.String("chain", &chain);
  flags.String("rpc-auth", &rpc_auth);
  flags.Bool("wrong-merkle-root", &wrong);
  flags.Bool("help", &help);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = flags.Parse(args); !st) return Usage(st.error().message);
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!flags.Rest().empty()) return Usage("unexpected argument " + base::QuoteText(flags.Rest()[0]));
  sealserver::ServerConfig cfg;
  if (auto st = sealserver::ParseListen(listen, cfg); !st) return Usage(st.error().message);
  if (mine_after < 0) return Usage("--mine-after must not be negative");
  std::string auth;
  if (!rpc_auth.empty()) {
    auto a = Credentials(rpc_auth);
    if (!a) return Usage(a.error().message);
    // Holds the whole expected header value, so the handler needs only a string comparison. It
    // stays empty without --rpc-auth, and the RPC then asks for no credentials.
    auth = "Basic " + base::Base64Encode(*a);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the threads are started, since they inherit the mask. Otherwise a signal
  // could reach one of them and end the process instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then gives an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Calendar cal(chain, wrong);
  httplib::Server srv;
  srv.set_payload_max_length(64 * 1024);
  srv.Post("/digest", [&](const httplib::Request& q, httplib::Response& r) {
    if (q.body.empty() || q.body.size() > 64) {
      r.status = 400;
      r.set_content("digest of 1 to 64 bytes expected\n", "text/plain");
      return;
    }
    auto bytes = cal.Submit(q.body);
    if (!bytes) {
      r.status = 500;
      return;
    }
    r.set_content(*bytes, "application/octet-stream");
  });
  srv.Get(R"(/timestamp/([0-9a-fA-F]{2,128}))", [&](const httplib::Request& q, httplib::Response& r) {
    std::string commitment;
    // Lower-cased first, so either case of hex in the path finds the same commitment.
    base::HexDecode(base::AsciiLower(q.matches[1].str()), commitment);
    std::string out;
    // Unknown and pending commitments both answer 404 and differ only in the text.
    switch (cal.Lookup(commitment, out)) {
      case 0:
        r.status = 404;
        r.set_content("Not found\n", "text/plain");
        break;
      case 1:
        r.status = 404;
        r.set_content("Pending confirmation in Bitcoin blockchain\n", "text/plain");
        break;
      default:
        r.set_content(out, "application/octet-stream");
    }
  });
  srv.Post("/", [&](const httplib::Request& q, httplib::Response& r) {
    if (!auth.empty() && q.get_header_value("Authorization") != auth) {
      r.status = 401;
      return;
    }
    auto j = nlohmann::json::parse(q.body, nullptr, false);
    if (!j.is_object()) {
      r.status = 500;
      r.set_content(R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})", "application/json");
      return;
    }
    auto [status, body] = cal.Rpc(j);
    r.status = status;
    r.set_content(body, "application/json");
  });
  srv.Post("/dev/mine", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(BlockJson(cal.Mine()).dump(), "application/json");
  });
  srv.Post("/dev/wrong-merkle-root", [&](const httplib::Request& q, httplib::Response& r) {
    // Any body other than exactly "1" turns right roots back on.
    cal.SetWrong(q.body == "1");
    r.set_content("ok\n", "text/plain");
  });

  // An IPv6 address needs brackets in a URL, but binding takes it bare.
  const std::string host = cfg.host == "::1" ? "[::1]" : cfg.host;
  // Port 0 takes a free port from the system; either way a failed bind gives -1, which the next
  // line catches.
  int port = cfg.port == 0 ? srv.bind_to_any_port(cfg.host) : (srv.bind_to_port(cfg.host, cfg.port) ? cfg.port : -1);
  if (port <= 0) return Usage("cannot listen on " + listen);
  const std::string url = "http://" + host + ":" + std::to_string(port);
  // Set before the serving thread starts, because Submit writes this URL into its pending
  // attestations without a lock.
  cal.SetURL(url);
  std::thread serve([&] { srv.listen_after_bind(); });
  std::atomic<bool> stop{false};
  std::thread miner([&] {
    // Without --mine-after the thread ends at once but can still be joined below.
    if (mine_after <= 0) return;
    while (!stop) {
      // The queue is polled about every 100 ms, so a block may come that much later than the delay
      // asks.
      if (cal.DueToMine(mine_after / base::kMillisecond)) cal.Mine();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::printf("listening on %s\n", url.c_str());
  // Output to a pipe is buffered, and a program waiting for this line to learn the port would not
  // see it without the flush.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // The flag ends the miner's loop at its next check and stop() makes listen_after_bind return;
  // without them the joins would wait forever. Both threads use `cal` or `srv` by reference, so
  // they must be joined before main returns.
  stop = true;
  srv.stop();
  serve.join();
  miner.join();
  return 0;
}
