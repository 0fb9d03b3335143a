// Forged and altered proof files judged on the evidence this computer can
// check itself: a genuine proof of the development seal server, given time
// stamps of a private authority (made by `openssl ts`) and OpenTimestamps
// proofs, verified with the server up and down, with and without a trust
// anchor, and with a loopback Bitcoin node. Nothing exits 0 unless its
// evidence checks.
#include <gtest/gtest.h>

#include <httplib.h>

#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "harness.h"
#include "testutil/tsa_fixture.h"
#include "testutil/tsa_http.h"

namespace verimo::security {
namespace {

using nlohmann::json;
using Signer = testutil::TsaFixture::Signer;
using testutil::DigestOf;

// A Bitcoin node's JSON-RPC on loopback that knows one block, and checks
// the credentials it was given.
struct BitcoinNode {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  BitcoinNode(int64_t height, std::string merkle_root, std::string chain = "main") {
    srv.Post("/", [height, merkle_root, chain](const httplib::Request& q, httplib::Response& r) {
      if (q.get_header_value("Authorization") != "Basic " + base::Base64Encode("rpc:secret")) {
        r.status = 401;
        return;
      }
      auto j = json::parse(q.body, nullptr, false);
      json result = nullptr, error = nullptr;
      const std::string method = j.value("method", "");
      if (method == "getblockchaininfo") result = {{"chain", chain}};
      else if (method == "getblockhash" && j["params"][0] == height) result = std::string(64, 'c');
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

// Seals a 1 MiB file (with a companion, so that the batch has a Merkle
// path) and gives its proof file once anchored.
json SealedProof(const FastServer& seal, const TempDir& sealer, const std::string& file) {
  PointAt(sealer, seal.url);
  WriteFile(file, Bytes(1 << 20, 'c'));
  WriteFile(sealer / "companion.txt", "sealed in the same batch");
  auto sealed = RunProc({kVerimo, "seal", "--cli", "--wait", "1m", file, sealer / "companion.txt"}, Env(sealer));
  EXPECT_EQ(sealed.code, 0) << sealed.out << sealed.err;
  for (const auto& e : std::filesystem::directory_iterator(sealer / "data/proofs")) {
    auto j = json::parse(ReadFile(e.path()), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j["file"].value("name", "") == std::filesystem::path(file).filename())
      return j;
  }
  ADD_FAILURE() << "no proof file";
  return json();
}

// A home of its own for one kind of verification.
std::map<std::string, std::string> HomeEnv(const std::string& dir, const std::string& server, const std::string& ca,
                                           const std::string& node = "") {
  json settings = {{"server", server}};
  if (!node.empty()) {
    WriteFile(dir + "/rpc.cookie", "rpc:secret\n");
    settings["bitcoinNode"] = node;
    settings["bitcoinNodeAuth"] = dir + "/rpc.cookie";
  }
  WriteFile(dir + "/data/settings.json", settings.dump());
  return {{"HOME", dir},
          {"VERIMO_HOME", dir + "/data"},
          {"XDG_RUNTIME_DIR", dir},
          {"XDG_DATA_HOME", dir + "/xdg-data"},
          {"XDG_CONFIG_HOME", dir + "/xdg-config"},
          {"VERIMO_INSTANCE", "ev-" + std::filesystem::path(dir).filename().string()},
          {"VERIMO_NO_BROWSER", "1"},
          {"VERIMO_TSA_CA_FILE", ca}};
}

TEST(ForgedProofFile, OnlyEvidenceCheckedHereGivesAPositiveVerdict) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir sealer, home;
  const json pf = SealedProof(seal, sealer, sealer / "contract.pdf");
  ASSERT_TRUE(pf.is_object());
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
  const std::string down_url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  int homes = 0;
  auto env = [&](const std::string& server, const std::string& ca, const std::string& node = "") {
    return HomeEnv(home / ("h" + std::to_string(homes++)), server, ca, node);
  };
  BitcoinNode node(840000, node_root);
  BitcoinNode liar(840000, std::string(64, 'e'));
  BitcoinNode regtest(840000, node_root, "regtest");
  BitcoinNode other_chain(840000, std::string(64, 'e'), "testnet");
  const auto down = env(down_url, tsa.RootPemPath());
  const auto down_untrusting = env(down_url, tsa.OtherRootPemPath());
  const auto up = env(seal.url, tsa.RootPemPath());
  const auto down_node = env(down_url, tsa.RootPemPath(), node.URL());
  const auto down_liar = env(down_url, tsa.RootPemPath(), liar.URL());
  const auto down_regtest = env(down_url, tsa.RootPemPath(), regtest.URL());
  const auto down_other_chain = env(down_url, tsa.RootPemPath(), other_chain.URL());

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
      // A trusted authority's token dated outside its certificate's validity.
      {"genTime after the certificate expired", stamps({Rfc3161(tsa.TokenAt(root_digest, Signer::Expired, kLater))}), &down, 3,
       "mismatch", {"timestamps"}, {}},
      {"genTime before the certificate is valid", stamps({Rfc3161(tsa.TokenAt(root_digest, Signer::NotYetValid, kLater))}), &down,
       3, "mismatch", {"timestamps"}, {}},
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
      // A node of a test chain confirms what it mined itself: shown, but
      // it proves nothing to anyone else.
      {"block confirmed by a regtest node", stamps({Ots(OtsBitcoin(840000), "bitcoin", 840000)}), &down_regtest, 1,
       "offline", {}, {"bitcoin_test"}},
      // Its own block at that height is no answer about Bitcoin's.
      {"Bitcoin block another chain's node does not know", stamps({Ots(OtsBitcoin(840000), "bitcoin", 840000)}),
       &down_other_chain, 1, "offline", {}, {}},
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

// The commands of a kit's CHECK.txt (its English section) as one shell
// script run in the kit's folder, with `rootPem` as the trusted root.
std::string KitScript(const std::string& dir, const std::string& rootPem) {
  const std::string check = ReadFile(dir + "/CHECK.txt");
  // Each language's section opens with its title over a rule.
  const std::string rule = "\n" + std::string(40, '=') + "\n";
  const size_t next = check.find(rule, check.find(rule) + 1);
  std::vector<std::string> commands;
  std::istringstream in(check.substr(0, next == std::string::npos ? check.size() : check.rfind('\n', next - 1) + 1));
  // A command follows its "$ " prompt; a here-document's lines stand at the
  // margin up to its END, exactly as a person would copy them.
  bool in_here = false;
  for (std::string line; std::getline(in, line);) {
    if (in_here) {
      commands.back() += "\n" + line;
      in_here = line != "END";
    } else if (line.rfind("    $ ", 0) == 0) {
      commands.push_back(line.substr(6));
      in_here = line.ends_with("<<'END'");
    }
  }
  std::string script = "set -e\ncd " + dir + "\n";
  for (auto c : commands) {
    if (c.rfind("ots verify", 0) == 0) continue;  // the ots client is not installed here
    if (auto at = c.find("<your trusted root>"); at != std::string::npos) c.replace(at, 19, rootPem);
    script += c + "\n";
  }
  return script;
}

// The evidence kit is checked with the commands its CHECK.txt gives, run by
// the shell with sha256sum, Debian's python3 (with python3-opentimestamps)
// and openssl: nothing of this program takes part.
TEST(EvidenceKit, ItsCommandsCheckTheSealWithStandardTools) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir sealer, home, kit;
  const json pf = SealedProof(seal, sealer, sealer / "contract.pdf");
  ASSERT_TRUE(pf.is_object());
  const std::string hash = pf["file"]["hash"], root = pf["proof"]["root"];
  const core::Digest root_digest = DigestOf(root);
  std::string rev(root_digest.rbegin(), root_digest.rend());
  testutil::TsaFixture tsa;
  json stamped = pf;
  stamped["proof"]["batch"]["timestamps"] = {Rfc3161(tsa.Token(root_digest)), Ots(OtsBitcoin(840000), "bitcoin", 840000)};
  WriteFile(sealer / "contract.pdf.verimo", stamped.dump(2));

  const auto env = HomeEnv(home / "h", "http://127.0.0.1:" + std::to_string(ClosedPort()), tsa.RootPemPath());
  auto r = RunProc({kVerimo, "verify", "--cli", "--evidence", kit / "out", sealer / "contract.pdf.verimo"}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* f : {"contract.pdf.ots", "contract.pdf.tsr", "tsa-chain.pem", "leaf.txt", "path.txt", "CHECK.txt"})
    EXPECT_TRUE(std::filesystem::exists(kit / ("out/" + std::string(f)))) << f;
  std::filesystem::copy_file(sealer / "contract.pdf", kit / "out/contract.pdf");

  const std::string script = KitScript(kit / "out", tsa.RootPemPath());
  auto run = RunProc({"/bin/bash", "-c", script}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(run.code, 0) << script << run.out << run.err;
  const std::string& out = run.out;
  EXPECT_NE(out.find(hash + "  contract.pdf"), std::string::npos) << out;
  EXPECT_NE(out.find(pf["proof"]["leaf"].get<std::string>() + "  leaf.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("root OK"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out << run.err;
  EXPECT_NE(out.find("file OK"), std::string::npos) << out;
  EXPECT_NE(out.find("bitcoin block 840000 merkle root " + base::HexEncode(rev.data(), rev.size())), std::string::npos)
      << out;
  EXPECT_EQ(ReadFile(kit / "out/leaf.txt").rfind("vrm1|" + hash + "|", 0), 0u);

  // Several proof files: one kit each, in a folder named after it; the code
  // is the worst verdict's (the companion has no time stamp: offline).
  std::string companion;
  for (const auto& e : std::filesystem::directory_iterator(sealer / "data/proofs")) {
    auto j = json::parse(ReadFile(e.path()), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j["file"].value("name", "") == "companion.txt") companion = e.path();
  }
  ASSERT_FALSE(companion.empty());
  WriteFile(sealer / "companion.txt.verimo", ReadFile(companion));
  auto both = RunProc({kVerimo, "verify", "--cli", "--evidence", kit / "both", sealer / "contract.pdf.verimo",
                       sealer / "companion.txt.verimo"},
                      env);
  EXPECT_EQ(both.code, 1) << both.out << both.err;
  EXPECT_TRUE(std::filesystem::exists(kit / "both/contract.pdf/contract.pdf.tsr"));
  EXPECT_TRUE(std::filesystem::exists(kit / "both/companion.txt/leaf.txt"));
  EXPECT_FALSE(std::filesystem::exists(kit / "both/companion.txt/companion.txt.tsr"));

  // Another file is not what the kit proves.
  WriteFile(kit / "out/contract.pdf", "changed");
  auto changed = RunProc({"/bin/bash", "-c", script}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_NE(changed.out.find("file FAIL"), std::string::npos) << changed.out;
}

// Authorities that join roots each join the ones that waited for them: the
// tokens of one batch may each stamp another digest, and the kit's commands
// check each token against its own.
TEST(EvidenceKit, EachTokenIsCheckedAgainstTheDigestItStamped) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir sealer, home, kit;
  const json pf = SealedProof(seal, sealer, sealer / "contract.pdf");
  ASSERT_TRUE(pf.is_object());
  const std::string root = pf["proof"]["root"];
  const std::string sibling(64, 'a');
  auto joined = core::FoldPath(root, {{sibling, true}});
  ASSERT_TRUE(joined);
  testutil::TsaFixture tsa;
  json alone = Rfc3161(tsa.Token(DigestOf(root)));
  json with_other = Rfc3161(tsa.Token(DigestOf(*joined)));
  with_other["url"] = "http://tsa2.test/";
  with_other["path"] = json::array({{{"s", sibling}, {"r", true}}});
  const std::string sibling2(64, 'b');
  auto joined2 = core::FoldPath(root, {{sibling2, false}});
  ASSERT_TRUE(joined2);
  json with_another = Rfc3161(tsa.Token(DigestOf(*joined2)));
  with_another["url"] = "http://tsa3.test/";
  with_another["path"] = json::array({{{"s", sibling2}, {"r", false}}});
  json stamped = pf;
  stamped["proof"]["batch"]["timestamps"] = {alone, with_other, with_another};
  WriteFile(sealer / "contract.pdf.verimo", stamped.dump(2));

  const auto env = HomeEnv(home / "h", "http://127.0.0.1:" + std::to_string(ClosedPort()), tsa.RootPemPath());
  auto r = RunProc({kVerimo, "verify", "--cli", "--evidence", kit / "out", sealer / "contract.pdf.verimo"}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::filesystem::copy_file(sealer / "contract.pdf", kit / "out/contract.pdf");
  const std::string script = KitScript(kit / "out", tsa.RootPemPath());
  auto run = RunProc({"/bin/bash", "-c", script}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(run.code, 0) << script << run.out << run.err;
  size_t oks = 0;
  for (size_t at = run.out.find("Verification: OK"); at != std::string::npos; at = run.out.find("Verification: OK", at + 1))
    ++oks;
  EXPECT_EQ(oks, 3u) << run.out << run.err;
  EXPECT_NE(run.out.find("stamped OK\nstamped OK"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

// A seal server that time-stamps each batch with a private authority: the
// proof file it hands out stands on its token with the server up and down,
// and the kit from it checks with openssl alone.
TEST(StampedSeal, TheServersTokenIsCheckedHere) {
  testutil::TsaFixture tsa;
  testutil::TsaHttp authority(tsa);
  FastServer server({"--tsa", authority.URL(), "--tsa-ca", tsa.RootPemPath()});
  const std::string url = server.url;
  ASSERT_FALSE(url.empty());
  TempDir sealer, home, kit;
  PointAt(sealer, url);
  WriteFile(sealer / "deed.txt", "the deed of the house");
  WriteFile(sealer / "companion.txt", "sealed in the same batch");
  auto sealed = RunProc({kVerimo, "seal", "--cli", "--wait", "1m", sealer / "deed.txt", sealer / "companion.txt"},
                        Env(sealer));
  ASSERT_EQ(sealed.code, 0) << sealed.out << sealed.err;
  std::string proof;
  for (const auto& e : std::filesystem::directory_iterator(sealer / "data/proofs")) {
    auto j = json::parse(ReadFile(e.path()), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j["file"].value("name", "") == "deed.txt") proof = e.path();
  }
  ASSERT_FALSE(proof.empty());
  const json pf = json::parse(ReadFile(proof));
  ASSERT_TRUE(pf["proof"]["batch"].contains("timestamps")) << pf.dump(2);

  const auto up = HomeEnv(home / "up", url, tsa.RootPemPath());
  Outcome online = Verify(up, proof);
  EXPECT_EQ(online.code, 0);
  EXPECT_EQ(online.verdict, "anchored");
  auto checked = Checked(online.evidence);
  EXPECT_NE(std::find(checked.begin(), checked.end(), "rfc3161"), checked.end()) << online.evidence.dump();
  EXPECT_NE(std::find(checked.begin(), checked.end(), "server"), checked.end()) << online.evidence.dump();

  const std::string down_url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Outcome trusted = Verify(HomeEnv(home / "down", down_url, tsa.RootPemPath()), proof);
  EXPECT_EQ(trusted.code, 0) << trusted.evidence.dump();
  EXPECT_EQ(trusted.verdict, "sealed");
  EXPECT_EQ(Checked(trusted.evidence), std::vector<std::string>{"rfc3161"});
  Outcome untrusted = Verify(HomeEnv(home / "other", down_url, tsa.OtherRootPemPath()), proof);
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_EQ(untrusted.verdict, "offline");
  // The setting names the roots when the environment does not.
  auto by_setting = HomeEnv(home / "setting", down_url, "");
  WriteFile(home / "setting/data/settings.json",
            json{{"server", down_url}, {"tsaTrust", tsa.RootPemPath()}}.dump());
  Outcome set = Verify(by_setting, proof);
  EXPECT_EQ(set.code, 0) << set.evidence.dump();
  EXPECT_EQ(Checked(set.evidence), std::vector<std::string>{"rfc3161"});

  auto r = RunProc({kVerimo, "verify", "--cli", "--evidence", kit / "k", proof}, up);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto v = RunProc({"/bin/bash", "-c", "cd " + std::string(kit / "k") + " && openssl ts -verify -digest " +
                                           pf["proof"]["root"].get<std::string>() +
                                           " -token_in -in deed.txt.tsr -CAfile " + tsa.RootPemPath() +
                                           " -untrusted tsa-chain.pem"},
                   {{"PATH", "/usr/bin:/bin"}});
  EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.out << v.err;
}

// The development calendar anchors in its own Bitcoin stand-in: with the
// seal server down, a proof file whose calendar path reaches a block stands
// once the configured node confirms that block's merkle root, and the kit's
// OpenTimestamps proof leads from the file to it.
TEST(StampedSeal, ABitcoinBlockConfirmedByTheNodeStandsAlone) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir sealer, home, kit;
  // Anchored: the calendar's path has reached a block.
  const json pf = SealedProof(seal, sealer, sealer / "deed.txt");
  bool in_block = false;
  for (const auto& t : pf["proof"]["batch"].value("timestamps", json::array()))
    in_block = in_block || t.value("status", "") == "bitcoin";
  ASSERT_TRUE(in_block) << pf.dump(2);
  WriteFile(sealer / "deed.txt.verimo", pf.dump(2));
  const std::string down_url = "http://127.0.0.1:" + std::to_string(ClosedPort());

  Outcome none = Verify(HomeEnv(home / "none", down_url, ""), sealer / "deed.txt.verimo");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.verdict, "offline");
  const auto with_node = HomeEnv(home / "node", down_url, "", seal.cal.url());
  WriteFile(home / "node/rpc.cookie", ReadFile(seal.cal.auth()));
  Outcome confirmed = Verify(with_node, sealer / "deed.txt.verimo");
  EXPECT_EQ(confirmed.code, 0) << confirmed.evidence.dump();
  EXPECT_EQ(confirmed.verdict, "anchored");
  EXPECT_EQ(Checked(confirmed.evidence), std::vector<std::string>{"bitcoin"});

  auto r = RunProc({kVerimo, "verify", "--cli", "--evidence", kit / "k", sealer / "deed.txt.verimo"}, with_node);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::filesystem::copy_file(sealer / "deed.txt", kit / "k/deed.txt");
  auto v = RunProc({"/usr/bin/python3", "-c",
                    "import hashlib\n"
                    "from opentimestamps.core.timestamp import DetachedTimestampFile\n"
                    "from opentimestamps.core.serialize import StreamDeserializationContext\n"
                    "from opentimestamps.core.notary import BitcoinBlockHeaderAttestation\n"
                    "d = DetachedTimestampFile.deserialize(StreamDeserializationContext(open('" +
                        std::string(kit / "k/deed.txt.ots") + "', 'rb')))\n"
                    "print('file', d.file_digest == hashlib.sha256(open('" + std::string(kit / "k/deed.txt") +
                        "', 'rb').read()).digest())\n"
                    "print('blocks', sum(isinstance(a, BitcoinBlockHeaderAttestation) for _, a in "
                    "d.timestamp.all_attestations()))\n"},
                   {{"PATH", "/usr/bin:/bin"}});
  EXPECT_NE(v.out.find("file True"), std::string::npos) << v.out << v.err;
  EXPECT_EQ(v.out.find("blocks 0"), std::string::npos) << v.out << v.err;
}

}  // namespace
}  // namespace verimo::security
