/*
 * Asks a Bitcoin node over JSON-RPC which block stands at a height and whether its merkle root is
 * a given commitment. Open checks the URL and reads the credentials once, so a later change to the
 * credentials file has no effect on an object already made. Check goes from height to hash to
 * header in two requests, and both pass through Call, which turns transport, credential and node
 * errors into failures that begin with the RPC method's name.
 */
#include "sealserver/bitcoin_rpc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/strings.h"
#include "core/opentimestamps.h"
#include "sealserver/outbound.h"

namespace verimo::sealserver {
namespace {

constexpr size_t kMaxAuth = 4096;

bool HasUserInfo(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

}  // namespace

base::Result<std::string> ReadRpcAuth(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("cannot read the Bitcoin RPC credentials file " + path);
  struct stat st {};
  // The checks use the open descriptor, not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("the Bitcoin RPC credentials file " + path + " is not a regular file");
  }
  // A group may share it on purpose (Bitcoin Core can make its cookie file
  // readable by its group); everyone may not.
  if (st.st_mode & 007) {
    ::close(fd);
    return base::Fail("the Bitcoin RPC credentials file " + path +
                      " may be read by every account; make it readable by its owner (and group) only");
  }
  std::string text(kMaxAuth + 1, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return base::Fail("cannot read the Bitcoin RPC credentials file " + path);
  text.resize(static_cast<size_t>(n));
  // Without a newline, find gives npos and substr takes the whole text, so a file with no line end
  // works too.
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The first colon splits the line, so a password may hold colons: "u:a:b" passes, while "u",
  // ":p" and "u:" fail.
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == line.size())
    return base::Fail("the Bitcoin RPC credentials file " + path + " must hold user:password on its first line");
  return line;
}

base::Result<std::unique_ptr<BitcoinRpc>> BitcoinRpc::Open(std::string url, const std::string& authFile) {
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://"))
    return base::Fail("--bitcoin-rpc must be an http or https URL");
  // url() hands the URL out to callers, so a password must not be part of it.
  if (HasUserInfo(url))
    return base::Fail("--bitcoin-rpc must not hold a user or password; name a file with --bitcoin-rpc-auth");
  if (authFile.empty()) return base::Fail("--bitcoin-rpc needs --bitcoin-rpc-auth FILE");
  auto auth = ReadRpcAuth(authFile);
  if (!auth) return base::Fail(auth.error());
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<BitcoinRpc>(new BitcoinRpc(std::move(url), std::move(*auth)));
}

// Both arguments go into the body unescaped: `method` must be a plain name and `params` ready JSON
// array text. The result comes back as JSON text, so a string keeps its quotes and callers parse
// it again.
base::Result<std::string> BitcoinRpc::Call(std::string_view method, std::string_view params) {
  OutboundRequest req;
  req.method = "POST";
  req.url = url_;
  req.body = "{\"jsonrpc\":\"1.0\",\"id\":\"verimo\",\"method\":\"" + std::string(method) + "\",\"params\":" +
             std::string(params) + "}";
  req.headers = {"Content-Type: application/json"};
  req.userPassword = auth_;
  auto a = Send(req);
  if (!a) return base::Fail(base::Wrap(std::string(method) + ": ", a.error()));
  if (a->status == 401 || a->status == 403)
    return base::Fail(base::Sprintf("%s: the node refused the credentials (HTTP %ld)", std::string(method).c_str(), a->status));
  // Bitcoin Core answers errors with a JSON body and a status of 404 or 500.
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
  // and so fails here too.
  if (!j.is_object()) return base::Fail(base::Sprintf("%s: HTTP %ld without a JSON answer", std::string(method).c_str(), a->status));
  // A successful answer may carry "error": null, so the member's presence alone is no failure.
  if (j.contains("error") && !j["error"].is_null()) {
    std::string msg = j["error"].is_object() && j["error"].contains("message") && j["error"]["message"].is_string()
                          ? j["error"]["message"].get<std::string>()
                          : j["error"].dump();
    return base::Fail(std::string(method) + ": " + msg);
  }
  if (!j.contains("result")) return base::Fail(std::string(method) + ": no result");
  return j["result"].dump();
}

base::Result<std::string> BitcoinRpc::Chain() {
  auto r = Call("getblockchaininfo", "[]");
  if (!r) return base::Fail(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object() || !j.contains("chain") || !j["chain"].is_string())
    return base::Fail("getblockchaininfo: no chain named");
  return j["chain"].get<std::string>();
}

base::Result<std::string> BitcoinRpc::BlockHash(int64_t height) {
  auto r = Call("getblockhash", "[" + std::to_string(height) + "]");
  if (!r) return base::Fail(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_string() || !core::IsHexText(j.get<std::string>(), 64, core::HexCase::kLower))
    return base::Fail("getblockhash: not a block hash");
  return j.get<std::string>();
}

// The `true` parameter asks the node for a JSON object instead of the serialized header in hex.
base::Result<BlockHeader> BitcoinRpc::Header(const std::string& hash) {
  base::JsonWriter p;
  p.BeginArray().String(hash).Bool(true).EndArray();
  auto r = Call("getblockheader", p.str());
  if (!r) return base::Fail(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) return base::Fail("getblockheader: not a header");
  BlockHeader h;
  // A member that is absent or of another type leaves the field at its default, for the checks
  // below and in Check to catch.
  auto text = [&](const char* k, std::string& out) {
    if (j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
  };
  text("hash", h.Hash);
  text("merkleroot", h.MerkleRoot);
  if (j.contains("height") && j["height"].is_number_integer()) h.Height = j["height"].get<int64_t>();
  if (j.contains("time") && j["time"].is_number_integer()) h.Time = j["time"].get<int64_t>();
  if (h.Hash != hash || !core::IsHexText(h.MerkleRoot, 64, core::HexCase::kLower))
    return base::Fail("getblockheader: not the header asked for");
  return h;
}

// A merkle root that differs is not an error but a result with Matches false; errors mean that the
// question could not be settled.
base::Result<BlockCheck> BitcoinRpc::Check(int64_t height, std::string_view commitment) {
  auto hash = BlockHash(height);
  if (!hash) return base::Fail(hash.error());
  auto h = Header(*hash);
  if (!h) return base::Fail(h.error());
  // A header without a height keeps 0, so it is refused here for every height asked but 0.
  if (h->Height != height) return base::Fail(base::Sprintf("getblockheader: block of height %lld, not %lld",
                                                           static_cast<long long>(h->Height), static_cast<long long>(height)));
  BlockCheck c;
  c.Matches = core::ots::MatchesMerkleRoot(commitment, h->MerkleRoot);
  c.Header = std::move(*h);
  return c;
}

}  // namespace verimo::sealserver
