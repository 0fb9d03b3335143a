// Forged and altered proof files judged on the evidence this computer can
// check itself: a genuine proof of the development seal server, given time
// stamps of a private authority (made by `openssl ts`) and OpenTimestamps
// proofs, verified with the server up and down, with and without a trust
// anchor, and with a loopback Bitcoin node. Nothing exits 0 unless its
// evidence checks.
#include <gtest/gtest.h>

#include <httplib.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "harness.h"
#include "testutil/tsa_fixture.h"

namespace verimo::security {
namespace {

using nlohmann::json;
using Signer = testutil::TsaFixture::Signer;

struct FastServer {
  Proc p{{kSealServer, "--listen", "127.0.0.1:0", "--db", ":memory:", "--batch-interval", "300ms", "--anchor-delay",
          "300ms", "--network", "casper"},
         {}};
  std::string url;
  FastServer() {
    auto line = p.ReadLine(30s);
    auto at = line.find("http://");
    if (at != std::string::npos) url = line.substr(at);
  }
};

// A Bitcoin node's JSON-RPC on loopback that knows one block, and checks
// the credentials it was given.
struct BitcoinNode {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  BitcoinNode(int64_t height, std::string merkle_root) {
    srv.Post("/", [height, merkle_root](const httplib::Request& q, httplib::Response& r) {
      if (q.get_header_value("Authorization") != "Basic " + base::Base64Encode("rpc:secret")) {
        r.status = 401;
        return;
      }
      auto j = json::parse(q.body, nullptr, false);
      json result = nullptr, error = nullptr;
      const std::string method = j.value("method", "");
      if (method == "getblockhash" && j["params"][0] == height) result = std::string(64, 'c');
      else if (method == "getblockheader") result = {{"merkleroot", merkle_root}, {"time", 1700000000}};
      else error = {{"code", -8}, {"message", "Block height out of range"}};
      r.set_content(json{{"result", result}, {"error", error}, {"id", j["id"]}}.dump(), "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    // Connections wait in the bound socket's backlog until it listens.
  }
  ~BitcoinNode() {
    srv.stop();
    th.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

core::Digest DigestOf(const std::string& hex) {
  std::string raw;
  EXPECT_TRUE(base::HexDecode(hex, raw));
  core::Digest d{};
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

std::string Leb(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(b | (v ? 0x80 : 0)));
  } while (v);
  return out;
}

// OpenTimestamps timestamps written by hand in the format's terms: one
// attestation on the stamped message itself.
std::string OtsBitcoin(uint64_t height) {
  std::string payload = Leb(height);
  return std::string("\x00\x05\x88\x96\x0d\x73\xd7\x19\x01", 9) + Leb(payload.size()) + payload;
}
std::string OtsPending(const std::string& uri) {
  std::string payload = Leb(uri.size()) + uri;
  return std::string("\x00\x83\xdf\xe3\x0d\x2e\xf9\x0c\x8e", 9) + Leb(payload.size()) + payload;
}

json Rfc3161(const std::string& der) {
  return {{"kind", "rfc3161"}, {"url", "http://tsa.test/"}, {"token", base::Base64Encode(der)}};
}
json Ots(const std::string& raw, const std::string& status, int64_t height) {
  return {{"kind", "opentimestamps"}, {"url", "https://calendar.test"}, {"status", status}, {"height", height},
          {"ots", base::Base64Encode(raw)}};
}

struct Outcome {
  int code = -1;
  std::string verdict;
  std::vector<std::string> named;
  json evidence;
};

Outcome Verify(const std::map<std::string, std::string>& env, const std::string& file) {
  auto r = RunProc({kVerimo, "verify", "--cli", "--json", "--", file}, env);
  Outcome o{r.code, "", {}, json::array()};
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) {
    ADD_FAILURE() << r.out << r.err;
    return o;
  }
  o.verdict = j["result"].value("verdict", "");
  if (j["result"].contains("mismatch")) o.named = j["result"]["mismatch"].get<std::vector<std::string>>();
  if (j["result"].contains("evidence")) o.evidence = j["result"]["evidence"];
  return o;
}

// The kinds of the checked evidence, in order.
std::vector<std::string> Checked(const json& evidence) {
  std::vector<std::string> out;
  for (const auto& e : evidence)
    if (e.value("checked", false)) out.push_back(e.value("kind", ""));
  return out;
}

TEST(ForgedProofFile, OnlyEvidenceCheckedHereGivesAPositiveVerdict) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir sealer, home;
  PointAt(sealer, seal.url);
  WriteFile(sealer / "contract.pdf", Bytes(1 << 20, 'c'));
  WriteFile(sealer / "companion.txt", "sealed in the same batch");
  auto sealed = RunProc({kVerimo, "seal", "--cli", "--wait", "1m", sealer / "contract.pdf", sealer / "companion.txt"},
                        Env(sealer));
  ASSERT_EQ(sealed.code, 0) << sealed.out << sealed.err;
  std::string proof_path;
  for (const auto& e : std::filesystem::directory_iterator(sealer / "data/proofs")) {
    auto j = json::parse(ReadFile(e.path()), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j["file"].value("name", "") == "contract.pdf") proof_path = e.path();
  }
  ASSERT_FALSE(proof_path.empty());
  const json pf = json::parse(ReadFile(proof_path));
  ASSERT_EQ(pf["proof"]["status"], "anchored");
  const std::string root = pf["proof"]["root"];
  const core::Digest root_digest = DigestOf(root);
  // The merkle root a node prints for a block whose header commits to `root`.
  std::string rev(root_digest.rbegin(), root_digest.rend());
  const std::string node_root = base::HexEncode(rev.data(), rev.size());

  testutil::TsaFixture tsa;
  constexpr int64_t kLater = 1700000000;  // 2023: after Expired's validity, before NotYetValid's
  const std::string good = tsa.Token(root_digest);
  std::string broken = good;
  broken[broken.size() - 10] ^= 0x01;  // inside the signature

  // Homes: the server down (nothing listens) or up, trusting the private
  // authority's root, or trusting another one.
  const std::string down_url = "http://127.0.0.1:" + std::to_string(FreePort());
  auto env = [&](const std::string& server, const std::string& ca, const std::string& node = "") {
    const std::string dir = home / ("h" + std::to_string(std::hash<std::string>{}(server + ca + node) % 100000));
    json settings = {{"server", server}};
    if (!node.empty()) {
      WriteFile(dir + "/rpc.cookie", "rpc:secret\n");
      settings["bitcoinNode"] = node;
      settings["bitcoinNodeAuth"] = dir + "/rpc.cookie";
    }
    WriteFile(dir + "/data/settings.json", settings.dump());
    return std::map<std::string, std::string>{{"HOME", dir},
                                              {"VERIMO_HOME", dir + "/data"},
                                              {"XDG_RUNTIME_DIR", dir},
                                              {"XDG_DATA_HOME", dir + "/xdg-data"},
                                              {"XDG_CONFIG_HOME", dir + "/xdg-config"},
                                              {"VERIMO_INSTANCE", "ev-" + std::filesystem::path(dir).filename().string()},
                                              {"VERIMO_NO_BROWSER", "1"},
                                              {"VERIMO_TSA_CA_FILE", ca}};
  };
  BitcoinNode node(840000, node_root);
  BitcoinNode liar(840000, std::string(64, 'e'));
  const auto down = env(down_url, tsa.RootPemPath());
  const auto down_untrusting = env(down_url, tsa.OtherRootPemPath());
  const auto up = env(seal.url, tsa.RootPemPath());
  const auto down_node = env(down_url, tsa.RootPemPath(), node.URL());
  const auto down_liar = env(down_url, tsa.RootPemPath(), liar.URL());

  using Change = std::function<void(json&)>;
  auto stamps = [](std::vector<json> entries) -> Change {
    return [entries](json& b) { b["batch"]["timestamps"] = entries; };
  };
  struct Case {
    const char* name;
    Change change;
    const std::map<std::string, std::string>* env;
    int code;
    std::string verdict;
    std::vector<std::string> named;
    std::vector<std::string> checked;
  } cases[] = {
      // Without the server a bundle that holds up proves nothing alone.
      {"no stamps, down", [](json&) {}, &down, 1, "offline", {}, {}},
      {"no stamps, up", [](json&) {}, &up, 0, "anchored", {}, {"server"}},
      {"token, down", stamps({Rfc3161(good)}), &down, 0, "sealed", {}, {"rfc3161"}},
      {"token, down, no trust anchor", stamps({Rfc3161(good)}), &down_untrusting, 1, "offline", {}, {}},
      // A proof file may not claim a stamp the server does not hold.
      {"token the server lacks, up", stamps({Rfc3161(good)}), &up, 3, "mismatch", {"timestamps"}, {}},
      {"token of another root", stamps({Rfc3161(tsa.Token(DigestOf(std::string(64, '7'))))}), &down, 3, "mismatch",
       {"timestamps"}, {}},
      {"token with a changed signature", stamps({Rfc3161(broken)}), &down, 3, "mismatch", {"timestamps"}, {}},
      {"genTime member changed",
       [&](json& b) {
         json e = Rfc3161(good);
         e["genTime"] = 1000;
         b["batch"]["timestamps"] = {e};
       },
       &down, 3, "mismatch", {"timestamps"}, {}},
      {"untrusted authority", stamps({Rfc3161(tsa.Token(root_digest, Signer::UntrustedCA))}), &down, 1, "offline", {}, {}},
      {"expired certificate, genTime inside its validity",
       stamps({Rfc3161(tsa.TokenAt(root_digest, Signer::Expired, testutil::TsaFixture::kInsideExpiredValidity))}), &down,
       0, "sealed", {}, {"rfc3161"}},
      {"genTime after the certificate expired", stamps({Rfc3161(tsa.TokenAt(root_digest, Signer::Expired, kLater))}), &down, 1,
       "offline", {}, {}},
      {"genTime before the certificate is valid", stamps({Rfc3161(tsa.TokenAt(root_digest, Signer::NotYetValid, kLater))}), &down,
       1, "offline", {}, {}},
      {"time stamping not critical", stamps({Rfc3161(tsa.TokenAt(root_digest, Signer::EkuNotCritical, kLater))}), &down, 3,
       "mismatch", {"timestamps"}, {}},
      // A genuine token does not save a changed bundle member.
      {"capturedAt changed beside a token",
       [&](json& b) {
         b["capturedAt"] = b["capturedAt"].get<int64_t>() + 1;
         b["batch"]["timestamps"] = {Rfc3161(good)};
       },
       &down, 3, "mismatch", {"message", "signature", "leaf", "root"}, {}},
      {"pending calendar", stamps({Ots(OtsPending("https://calendar.test"), "pending", 0)}), &down, 1, "offline", {}, {}},
      {"Bitcoin block, no node set", stamps({Ots(OtsBitcoin(840000), "bitcoin", 840000)}), &down, 1, "offline", {}, {}},
      {"Bitcoin block, confirmed", stamps({Ots(OtsBitcoin(840000), "bitcoin", 840000)}), &down_node, 0, "anchored", {},
       {"bitcoin"}},
      {"Bitcoin block the node denies", stamps({Ots(OtsBitcoin(840000), "bitcoin", 840000)}), &down_liar, 3, "mismatch",
       {"timestamps"}, {}},
      {"Bitcoin block unknown to the node", stamps({Ots(OtsBitcoin(840001), "bitcoin", 840001)}), &down_node, 1,
       "offline", {}, {}},
      {"garbage OpenTimestamps bytes", stamps({Ots("\x0f\x01", "bitcoin", 1)}), &down_node, 3, "mismatch",
       {"timestamps"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = pf;
    c.change(changed["proof"]);
    const std::string file = sealer / ("case" + std::to_string(n++) + ".verimo");
    WriteFile(file, changed.dump(2));
    Outcome o = Verify(*c.env, file);
    EXPECT_EQ(o.code, c.code) << o.evidence.dump();
    EXPECT_EQ(o.verdict, c.verdict) << o.evidence.dump();
    EXPECT_EQ(o.named, c.named);
    std::vector<std::string> checked = Checked(o.evidence);
    std::vector<std::string> want = c.checked;
    // Beside the server's record, the anchoring and signer it states count
    // as confirmed by it; outside evidence is listed first by time.
    std::erase_if(checked, [](const std::string& k) { return k == "anchor" || k == "signer"; });
    EXPECT_EQ(checked, want) << o.evidence.dump();
    if (c.code == 0) {
      ASSERT_TRUE(!o.evidence.empty());
    }
  }
}

}  // namespace
}  // namespace verimo::security
