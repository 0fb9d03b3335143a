// Evidence from outside the seal server, checked on this computer: RFC 3161
// tokens over a batch root against trusted roots, and OpenTimestamps paths
// from a batch root to a Bitcoin block header confirmed by a Bitcoin node.
//
//   auto src = EvidenceSources::From(settings);
//   std::vector<Evidence> list;
//   auto forged = CheckTimestamps(ctx, bundle, src, list);  // {"timestamps"} when a stamp lies
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "app/verify.h"
#include "core/rfc3161.h"
#include "store/settings.h"
#include "wire/records.h"

namespace verimo::app {

// Where trust for outside evidence comes from, read once per verification.
struct EvidenceSources {
  // Roots for RFC 3161 tokens: VERIMO_TSA_CA_FILE when set, else the
  // setting tsaTrust when set, else the system's store. Empty when none of
  // them could be loaded (TsaError says why).
  std::optional<core::rfc3161::TrustStore> Tsa;
  std::string TsaError;
  // Bitcoin Core's JSON-RPC address and its "user:password" credentials
  // (the .cookie file's form); empty URL: no Bitcoin source.
  std::string BitcoinURL;
  std::string BitcoinAuth;

  static EvidenceSources From(const store::Settings& s);
};

// The host (and port) of a URL, for sentences: "https://a.example:8443/x"
// gives "a.example:8443".
std::string HostOf(std::string_view url);

// A Bitcoin block header as a node reports it.
struct BlockHeader {
  std::string MerkleRoot;  // merkleroot, hex as the RPC prints it
  int64_t TimeMs = 0;      // the header's time
  std::string Chain;       // the node's chain: "main" for Bitcoin itself
};
// Asks the node for its chain and the header of the block at `height`
// (getblockchaininfo, getblockhash, getblockheader). Errors carry code "offline" when the node cannot be
// reached.
base::Result<BlockHeader> FetchBlockHeader(const api::Context& ctx, const EvidenceSources& src, int64_t height);

// Checks every entry of the bundle's batch.timestamps against its batch
// root and appends what it proves to `out`. Gives the bundle members that
// are shown to be false ("timestamps" when a token or a path does not
// belong to this root, or a Bitcoin node denies the block's merkle root);
// an entry that cannot be checked here (no trusted root, no Bitcoin source,
// still pending) is listed as a claim and is no reason to refuse.
std::vector<std::string> CheckTimestamps(const api::Context& ctx, const wire::Bundle& b, const EvidenceSources& src,
                                         std::vector<Evidence>& out);

// Orders the evidence (the decisive entries earliest first, then what else
// was confirmed, then the claims, each in the order they came) and gives the earliest time of a decisive entry,
// 0 when none.
int64_t SortEvidence(std::vector<Evidence>& list);

}  // namespace verimo::app
