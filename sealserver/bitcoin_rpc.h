// A Bitcoin node asked over Bitcoin Core's JSON-RPC interface, to confirm
// what a calendar claims: that a block at some height has a given merkle
// root. The node's user and password come from a file (Bitcoin Core's
// ".cookie" file has the same "user:password" form) and never appear on a
// command line or in a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::sealserver {

struct BlockHeader {
  std::string Hash;        // as the node prints it
  std::string MerkleRoot;  // as the node prints it: byte-reversed hex
  int64_t Height = 0;
  int64_t Time = 0;        // Unix seconds
};

// What a check of an attestation found.
struct BlockCheck {
  bool Matches = false;  // the block's merkle root is the commitment
  BlockHeader Header;
};

class BitcoinRpc {
 public:
  // `url` must be http(s) and hold no user or password; `authFile` holds
  // "user:password" on its first line and must not be readable by every
  // account.
  static base::Result<std::unique_ptr<BitcoinRpc>> Open(std::string url, const std::string& authFile);

  const std::string& url() const { return url_; }
  // The node's chain: "main", "test", "signet", "regtest".
  base::Result<std::string> Chain();
  base::Result<std::string> BlockHash(int64_t height);
  base::Result<BlockHeader> Header(const std::string& hash);
  // Looks up the block at `height` and compares its merkle root with
  // `commitment` (32 raw bytes, as an attestation commits to it).
  base::Result<BlockCheck> Check(int64_t height, std::string_view commitment);

 private:
  BitcoinRpc(std::string url, std::string auth) : url_(std::move(url)), auth_(std::move(auth)) {}
  // One call; the result member's JSON text.
  base::Result<std::string> Call(std::string_view method, std::string_view params);

  std::string url_;
  std::string auth_;
};

// Reads "user:password" from the first line of `path`; fails when every
// account may read the file, or it holds no such line. The error
// names the file, never its content.
base::Result<std::string> ReadRpcAuth(const std::string& path);

}  // namespace verimo::sealserver
