/*
 * Checks the outside time evidence of a proof bundle and sorts what it finds into confirmed
 * evidence, open claims and contradictions. EvidenceSources::From gathers the trust roots and the
 * node access first, and CheckTimestamps takes both from there. For each stamp the batch root is
 * folded into a digest, which is then checked against an RFC 3161 token or followed through an
 * OpenTimestamps path to a block header fetched over JSON-RPC. A source that is missing or does
 * not answer leaves a claim, while a stamp that contradicts the root is reported as false.
 * SortEvidence then orders the list and yields the earliest decisive time.
 */
#include "app/evidence.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_limits.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/opentimestamps.h"

namespace verimo::app {
namespace {

// Credentials files are one short line.
constexpr int64_t kMaxAuthBytes = 4096;
// A block header answer is a few hundred bytes.
constexpr size_t kMaxRpcAnswer = 64 * 1024;

// Gives an empty string on any failure, and Rpc then sends no credentials. A single read is made,
// so nothing past the first 4096 bytes is used.
std::string ReadAuth(const std::string& path) {
  if (path.empty()) return {};
  auto fd = base::OpenRegular(path);
  if (!fd) return {};
  std::string out(kMaxAuthBytes, '\0');
  ssize_t n = ::read(*fd, out.data(), out.size());
  ::close(*fd);
  if (n <= 0) return {};
  // Cuts off the unused zero bytes first; they would otherwise stand between the text and the trim
  // of its line end.
  out.resize(static_cast<size_t>(n));
  return std::string(base::TrimSpace(out));
}

// Writes to d only on success. The size checks keep the copy to exactly 32 bytes.
bool DigestOfHex(std::string_view hex, core::Digest& d) {
  std::string raw;
  if (hex.size() != 64 || !base::HexDecode(hex, raw) || raw.size() != 32) return false;
  std::copy(raw.begin(), raw.end(), d.begin());
  return true;
}

// The digest an entry stamped: the batch root itself, or the root folded
// along the entry's path when several roots were joined.
bool StampedDigest(const wire::Bundle& b, const wire::Timestamp& t, core::Digest& d) {
  if (!core::IsHashText(b.Root, core::HexCase::kLower)) return false;
  auto folded = core::FoldPath(b.Root, t.Path);
  return folded && DigestOfHex(*folded, d);
}

// Write callback of curl. A return value below the offered size aborts the transfer: with 60000
// bytes held and 6000 arriving, 66000 exceeds 65536, so 0 is returned and Rpc reports the failed
// transfer as "offline".
size_t Collect(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->size() + size * n > kMaxRpcAnswer) return 0;
  s->append(p, size * n);
  return size * n;
}

// One JSON-RPC call; the "result" member of the answer.
base::Result<nlohmann::json> Rpc(const api::Context& ctx, const EvidenceSources& src, std::string_view method,
                                 const nlohmann::json& params) {
  const auto left = ctx.deadline - std::chrono::steady_clock::now();
  if (ctx.Canceled() || left <= std::chrono::milliseconds(0)) return base::Fail(base::CodedErr("offline", "canceled"));
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return base::Fail("bitcoin: cannot create a request");
  // curl keeps only a pointer to the POST body, and likewise to the header list, so both have to
  // live until the transfer has ended.
  const std::string body =
      nlohmann::json{{"jsonrpc", "1.0"}, {"id", "verimo"}, {"method", method}, {"params", params}}.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(headers, curl_slist_free_all);
  const long ms = static_cast<long>(
      std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 30000));
  curl_easy_setopt(c.get(), CURLOPT_URL, src.BitcoinURL.c_str());
  // The address comes from a setting; other schemes curl knows, such as file, are refused.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, ms);
  // Keeps curl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  if (!src.BitcoinAuth.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c.get(), CURLOPT_USERPWD, src.BitcoinAuth.c_str());
  }
  // An HTTP error status is not a failure here: the node's JSON error body still arrives and is
  // judged below, without the code "offline".
  if (CURLcode rc = curl_easy_perform(c.get()); rc != CURLE_OK)
    return base::Fail(base::CodedErr("offline", std::string("bitcoin: ") + curl_easy_strerror(rc)));
  if (!base::CheckJsonLimits(answer)) return base::Fail("bitcoin: answer too deep");
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object and so fails here too.
  // An "error" member that is null counts as success.
  if (!j.is_object() || !j.contains("result") || (j.contains("error") && !j["error"].is_null()))
    return base::Fail("bitcoin: " + std::string(method) + " failed");
  return j["result"];
}

// The arguments run kind, detail, while Evidence itself takes the detail before the kind.
Evidence Claim(std::string kind, std::string detail, int64_t time = 0) {
  return Evidence{false, std::move(detail), std::move(kind), time};
}

}  // namespace

EvidenceSources EvidenceSources::From(const store::Settings& s) {
  EvidenceSources e;
  std::string file;
  // A variable that is set but empty counts as unset. If the chosen file cannot be loaded, the
  // system's store is not tried instead; tokens then end up as claims.
  if (const char* v = std::getenv("VERIMO_TSA_CA_FILE"); v && *v) file = v;
  else file = s.TsaTrust;
  auto t = file.empty() ? core::rfc3161::TrustStore::System() : core::rfc3161::TrustStore::FromPemFile(file);
  if (t) e.Tsa = std::move(*t);
  else e.TsaError = t.error().text();
  e.BitcoinURL = s.BitcoinNode;
  e.BitcoinAuth = ReadAuth(s.BitcoinNodeAuth);
  return e;
}

// The three calls share the deadline of ctx. Each member's type is tested before it is read,
// because get would throw on another type.
base::Result<BlockHeader> FetchBlockHeader(const api::Context& ctx, const EvidenceSources& src, int64_t height) {
  auto info = Rpc(ctx, src, "getblockchaininfo", nlohmann::json::array());
  if (!info) return std::unexpected(info.error());
  if (!info->is_object() || !(*info)["chain"].is_string()) return base::Fail("bitcoin: getblockchaininfo failed");
  auto hash = Rpc(ctx, src, "getblockhash", nlohmann::json::array({height}));
  if (!hash) return std::unexpected(hash.error());
  if (!hash->is_string()) return base::Fail("bitcoin: getblockhash failed");
  auto header = Rpc(ctx, src, "getblockheader", nlohmann::json::array({hash->get<std::string>()}));
  if (!header) return std::unexpected(header.error());
  if (!header->is_object() || !(*header)["merkleroot"].is_string()) return base::Fail("bitcoin: getblockheader failed");
  BlockHeader h;
  h.Chain = (*info)["chain"].get<std::string>();
  h.MerkleRoot = (*header)["merkleroot"].get<std::string>();
  // Seconds become milliseconds: 1700000000 gives 1700000000000. Without an integer time TimeMs
  // stays 0, which SortEvidence does not take as a proven time.
  if ((*header)["time"].is_number_integer()) h.TimeMs = (*header)["time"].get<int64_t>() * 1000;
  return h;
}

// A false stamp does not end the loop, so `out` can hold good evidence even when "timestamps" is
// returned. No batch means nothing to refute.
std::vector<std::string> CheckTimestamps(const api::Context& ctx, const wire::Bundle& b, const EvidenceSources& src,
                                         std::vector<Evidence>& out) {
  bool forged = false;
  if (!b.Batch) return {};
  for (const auto& t : b.Batch->Timestamps) {
    core::Digest stamped{};
    const bool have_root = StampedDigest(b, t, stamped);
    if (t.Kind == wire::Timestamp::kKindRFC3161) {
      std::string der;
      if (!have_root || !base::Base64Decode(t.Token, der)) {
        forged = true;
        continue;
      }
      // Reads authority and time without judging trust, since the claims below need them even when
      // no roots are loaded.
      auto info = core::rfc3161::InspectToken(der);
      if (!info) {
        forged = true;
        continue;
      }
      // The token's own genTime counts; the entry's copy of it must agree.
      if (t.GenTime && t.GenTime != info->GenTimeMs) forged = true;
      if (!src.Tsa) {
        out.push_back(Claim("rfc3161", info->Authority, info->GenTimeMs));
        continue;
      }
      auto v = core::rfc3161::VerifyToken(der, stamped, *src.Tsa);
      if (v) {
        out.push_back(Evidence{true, v->Authority, "rfc3161", v->GenTimeMs});
      } else if (v.error().code == core::rfc3161::kErrUntrusted) {
        // An unknown authority is no contradiction: the token stays a claim.
        out.push_back(Claim("rfc3161", info->Authority, info->GenTimeMs));
      } else {
        // A token over another digest, a broken signature, a signer without
        // the time-stamping purpose or a genTime outside the validity of a
        // trusted authority's certificate: it does not stamp this root.
        forged = true;
      }
      continue;
    }
    // An entry of any other kind is passed over, neither listed nor held against the bundle.
    if (t.Kind != wire::Timestamp::kKindOTS) continue;
    std::string raw;
    if (!have_root || !base::Base64Decode(t.Ots, raw)) {
      forged = true;
      continue;
    }
    // The parser gets the digest as 32 raw bytes, not as hex.
    auto tree = core::ots::Parse(raw, std::string_view(reinterpret_cast<const char*>(stamped.data()), stamped.size()));
    if (!tree) {
      forged = true;
      continue;
    }
    const auto all = core::ots::Attestations(*tree);
    const std::optional<core::ots::Reached> btc = core::ots::EarliestBitcoin(all);
    if (!btc) {
      // No Bitcoin attestation in the tree yet: the claim names only the host of the entry's URL.
      out.push_back(Claim("bitcoin_pending", base::HostOf(t.URL)));
      continue;
    }
    const int64_t height = static_cast<int64_t>(btc->What.Height);
    // The merkle root as a node prints it: the commitment's bytes reversed.
    std::string rev(btc->Commitment.rbegin(), btc->Commitment.rend());
    // Commitment bytes a1 b2 ... c3 become "c3...b2a1".
    const std::string root_hex = base::HexEncode(rev.data(), rev.size());
    if (src.BitcoinURL.empty()) {
      out.push_back(Claim("bitcoin_unconfirmed", std::to_string(height) + " " + root_hex));
      continue;
    }
    auto header = FetchBlockHeader(ctx, src, height);
    if (!header) {
      // Any failed call lands here, not just an unreachable node, so trouble with the node never
      // marks the stamp as false.
      out.push_back(Claim("bitcoin_unconfirmed", std::to_string(height) + " " + root_hex + " " + base::HostOf(src.BitcoinURL)));
      continue;
    }
    if (!core::ots::MatchesMerkleRoot(btc->Commitment, header->MerkleRoot)) {
      // A test chain has blocks of its own at the same heights: its node
      // knowing another root there says nothing about a Bitcoin attestation.
      if (header->Chain != "main") {
        out.push_back(Claim("bitcoin_unconfirmed",
                            std::to_string(height) + " " + root_hex + " " + base::HostOf(src.BitcoinURL) + " " + header->Chain));
        continue;
      }
      forged = true;
      continue;
    }
    // A node of a test chain (regtest, testnet, signet) confirms a block that
    // proves nothing to anyone else: checked, but never Bitcoin.
    if (header->Chain != "main") {
      out.push_back(Evidence{true, std::to_string(height) + " " + header->Chain + " " + base::HostOf(src.BitcoinURL),
                             "bitcoin_test", header->TimeMs});
      continue;
    }
    // The height must stay the first field of the detail: CertificateRecord reads the number up to
    // the first space.
    out.push_back(Evidence{true, std::to_string(height) + " " + base::HostOf(src.BitcoinURL), "bitcoin", header->TimeMs});
  }
  if (forged) return {"timestamps"};
  return {};
}

// The sort has to be stable, as claims and confirmed but not decisive entries compare equal and
// keep their order. Decisive times 500, 0, 300 are ordered 0, 300, 500, yet the result is 300,
// because a time of 0 is skipped.
int64_t SortEvidence(std::vector<Evidence>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Evidence& a, const Evidence& b) {
    if (a.Checked != b.Checked) return a.Checked;
    if (!a.Checked) return false;
    if (Decisive(a) != Decisive(b)) return Decisive(a);
    return Decisive(a) && a.Time < b.Time;
  });
  int64_t proven = 0;
  for (const auto& e : list)
    if (Decisive(e) && e.Time > 0 && (proven == 0 || e.Time < proven)) proven = e.Time;
  return proven;
}

}  // namespace verimo::app
