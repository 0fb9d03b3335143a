// What a script and a careful user can trust: tampered proof files, changed
// copies, file names that look like options, special files, a console that
// goes away, a --wait through the running instance, a data folder found
// open, and folders another account prepared.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "testutil/dev_calendar.h"
#include "testutil/timing.h"

namespace verimo::security {
namespace {

using nlohmann::json;

template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::vector<std::string> Cli(std::vector<std::string> args) {
  args.insert(args.begin(), kVerimo);
  return args;
}

// The proof file of the seal of the file named `name` in a data folder.
std::string ProofFileOf(const TempDir& t, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator(t / "data/proofs")) {
    if (e.path().extension() != ".verimo") continue;
    auto j = json::parse(ReadFile(e.path()), nullptr, false);
    if (!j.is_discarded() && j["file"].value("name", "") == name) return e.path();
  }
  return "";
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// Seals `file` (with a companion, so that its batch has a Merkle path)
// through a console run, waits until both are anchored and returns the
// proof file of `file`.
std::string SealAnchored(const TempDir& t, const std::string& file) {
  WriteFile(t / "companion.txt", "sealed in the same batch");
  auto r = RunProc(Cli({"seal", "--cli", "--wait", "1m", file, t / "companion.txt"}), Env(t));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Anchored"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sealed"), std::string::npos) << r.out;
  return ProofFileOf(t, std::filesystem::path(file).filename());
}

// ---------------------------------------------------------------------------
// Tampered proof files

struct Verdict {
  int code;
  std::string verdict;
  std::vector<std::string> named;
};

Verdict VerifyJson(const TempDir& t, const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"verify", "--cli", "--json", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto r = RunProc(Cli(args), Env(t));
  Verdict v{r.code, "", {}};
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) {
    ADD_FAILURE() << r.out << r.err;
    return v;
  }
  v.verdict = j["result"].value("verdict", "");
  if (j["result"].contains("mismatch")) v.named = j["result"]["mismatch"].get<std::vector<std::string>>();
  return v;
}

TEST(TamperedProofFile, EveryMemberIsCheckedWithAndWithoutTheServer) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir sealer, up, down;
  PointAt(sealer, seal.url);
  PointAt(up, seal.url);
  PointAt(down, "http://127.0.0.1:" + std::to_string(FreePort()));
  WriteFile(sealer / "contract.pdf", Bytes(3 << 20, 'a'));
  const std::string original = SealAnchored(sealer, sealer / "contract.pdf");
  ASSERT_FALSE(original.empty());
  const json pf = json::parse(ReadFile(original));
  ASSERT_EQ(pf["proof"]["status"], "anchored") << pf.dump(2);
  ASSERT_FALSE(pf["proof"]["proof"].empty()) << "a batch of one seal has no path to alter";

  // Another digit, never the same one in another letter case: hex is read
  // case-blind, so 'a' -> 'A' would change nothing the checks can see.
  auto flip = [](json& v) {
    std::string s = v.get<std::string>();
    s[5] = s[5] == '0' ? '1' : '0';
    v = s;
  };
  using Change = std::function<void(json&)>;
  struct Case {
    const char* member;
    Change change;
    // Server up: every difference is named; server down: what the proof
    // file's own content contradicts (nothing for members that only the
    // chain or the server can confirm).
    Verdict with_server, without_server;
  } cases[] = {
      {"(valid)", [](json&) {}, {0, "anchored", {}}, {1, "offline", {}}},
      {"signature", [&](json& b) { flip(b["signature"]); }, {3, "mismatch", {"signature"}}, {3, "mismatch", {"signature"}}},
      {"leaf", [&](json& b) { flip(b["leaf"]); }, {3, "mismatch", {"leaf"}}, {3, "mismatch", {"leaf"}}},
      {"root", [&](json& b) { flip(b["root"]); }, {3, "mismatch", {"root"}}, {3, "mismatch", {"root"}}},
      {"sibling", [&](json& b) { flip(b["proof"][0]["s"]); }, {3, "mismatch", {"proof"}}, {3, "mismatch", {"root"}}},
      {"deviceId", [&](json& b) { flip(b["deviceId"]); }, {3, "mismatch", {"deviceId"}},
       {3, "mismatch", {"deviceId", "leaf", "root"}}},
      {"status", [](json& b) { b["status"] = "test"; }, {3, "mismatch", {"status"}}, {1, "offline", {}}},
      {"signer", [](json& b) { b["signer"] = {{"name", "Mallory"}, {"domain", "bank.example"}, {"verified", true}}; },
       {3, "mismatch", {"signer"}}, {1, "offline", {}}},
      {"capturedAt", [](json& b) { b["capturedAt"] = b["capturedAt"].get<int64_t>() + 1; }, {3, "mismatch", {"capturedAt"}},
       {3, "mismatch", {"message", "signature", "leaf", "root"}}},
      {"blockHeight", [](json& b) { b["batch"]["blockHeight"] = b["batch"]["blockHeight"].get<int64_t>() + 1; },
       {3, "mismatch", {"blockHeight"}}, {1, "offline", {}}},
      {"txHash", [&](json& b) { flip(b["batch"]["txHash"]); }, {3, "mismatch", {"txHash"}}, {1, "offline", {}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    json changed = pf;
    c.change(changed["proof"]);
    const std::string file = sealer / ("case" + std::to_string(n++) + ".verimo");
    WriteFile(file, changed.dump(2));
    for (bool server : {true, false}) {
      const Verdict& want = server ? c.with_server : c.without_server;
      Verdict got = VerifyJson(server ? up : down, {file});
      EXPECT_EQ(got.code, want.code) << (server ? "up" : "down");
      EXPECT_EQ(got.verdict, want.verdict) << (server ? "up" : "down");
      EXPECT_EQ(got.named, want.named) << (server ? "up" : "down");
      // The file itself with its proof file gets the same treatment.
      Verdict with_file = VerifyJson(server ? up : down, {sealer / "contract.pdf", file});
      EXPECT_EQ(with_file.code, want.code) << (server ? "up, with the file" : "down, with the file");
      EXPECT_EQ(with_file.verdict, want.verdict) << (server ? "up, with the file" : "down, with the file");
    }
  }

  // Without the server and without a time stamp or block checked here, what
  // the proof file states is listed as a claim and nothing is accepted: a
  // consistent bundle is easy to make with a key of one's own.
  auto shown = RunProc(Cli({"verify", "--cli", original}), Env(down));
  EXPECT_EQ(shown.code, 1) << shown.out << shown.err;
  const json& batch = pf["proof"]["batch"];
  EXPECT_NE(shown.out.find("claimed, not checked:"), std::string::npos) << shown.out;
  ASSERT_EQ(batch["network"], "bitcoin");
  ASSERT_EQ(batch["blockHeight"], 1000);
  EXPECT_NE(shown.out.find("anchored on Bitcoin in block 1,000, transaction " +
                           batch["txHash"].get<std::string>() + " \u2013 not confirmed on this computer"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("\u2713"), std::string::npos) << shown.out;

  // A proof file saved before the batch (no root yet) that agrees with the
  // server follows the server's newer state.
  json early = pf;
  early["proof"]["status"] = "sealed";
  early["proof"]["root"] = "";
  early["proof"]["proof"] = json::array();
  early["proof"].erase("batch");
  WriteFile(sealer / "early.verimo", early.dump(2));
  Verdict later = VerifyJson(up, {sealer / "early.verimo"});
  EXPECT_EQ(later.code, 0);
  EXPECT_EQ(later.verdict, "anchored");
  // Without the server it proves nothing on its own.
  EXPECT_EQ(VerifyJson(down, {sealer / "early.verimo"}).verdict, "offline");
}

// ---------------------------------------------------------------------------
// Console runs

TEST(ConsoleTrust, ChangedCopyExitsThree) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  std::string content = Bytes(3 << 20, 'c');
  WriteFile(t / "report.bin", content);
  const std::string proof = SealAnchored(t, t / "report.bin");
  content[(3 << 20) / 2] ^= 1;
  WriteFile(t / "edited.bin", content);
  auto r = RunProc(Cli({"verify", "--cli", t / "edited.bin", proof}), Env(t));
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("edited.bin: modified copy of the sealed file report.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 of 3 chunks of 1 MiB unchanged; the differences lie between 1.0 MB and 2.1 MB"),
            std::string::npos)
      << r.out;
}

// Under another name and without its proof file, an edited copy names the
// sealed file it shares most chunks with, and the proof file to compare it
// with; giving that proof file is the comparison.
TEST(ConsoleTrust, EditedCopyNamesTheSealedOriginal) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  std::string content = Bytes((7 << 20) / 2, 'd');
  WriteFile(t / "thesis-draft.txt", content);
  const std::string proof = SealAnchored(t, t / "thesis-draft.txt");
  for (int i = 0; i < 20; ++i) content[(1 << 20) + 100 + i] ^= 0x20;
  WriteFile(t / "thesis-draft-edited.txt", content);
  auto r = RunProc(Cli({"verify", "--cli", t / "thesis-draft-edited.txt"}), Env(t));
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Sealed files this may be an edited copy of:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  - thesis-draft.txt, sealed "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", shares 3 of 4 chunks of 1 MiB; the differences lie between 1.0 MB and 2.1 MB\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("compare with its proof file: " + proof + "\n"), std::string::npos) << r.out;

  auto j = json::parse(RunProc(Cli({"verify", "--cli", "--json", t / "thesis-draft-edited.txt"}), Env(t)).out,
                       nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  const json& c = j["result"]["candidates"][0];
  EXPECT_EQ(c["name"], "thesis-draft.txt") << j.dump();
  EXPECT_EQ(c["sameChunks"], 3) << j.dump();
  EXPECT_EQ(c["sealedChunks"], 4) << j.dump();

  auto cmp = RunProc(Cli({"verify", "--cli", t / "thesis-draft-edited.txt", proof}), Env(t));
  EXPECT_NE(cmp.out.find("3 of 4 chunks of 1 MiB unchanged"), std::string::npos) << cmp.out;
}

TEST(ConsoleTrust, AfterDoubleDashEveryArgumentIsAPath) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:" + std::to_string(FreePort()));
  WriteFile(t / "in/--help", "not an option");
  WriteFile(t / "in/x.pdf", "a file");
  auto r = RunProc({"/usr/bin/env", "-C", t / "in", kVerimo, "verify", "--cli", "--json", "--", "--help", "x.pdf"},
                   Env(t));
  // Both files were verified (the server is away), nothing printed the help.
  EXPECT_EQ(r.out.find("proof of existence"), std::string::npos) << r.out;
  auto j = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
  EXPECT_EQ(j["filesTotal"], 2) << r.out;
  EXPECT_EQ(j["result"]["kind"], "folder") << r.out;
  EXPECT_EQ(r.code, 1) << r.out;  // offline
}

TEST(ConsoleTrust, SpecialFilesAreRefusedAtOnce) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:" + std::to_string(FreePort()));
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, kind;
  } cases[] = {{t / "pipe", "a named pipe"}, {"/dev/zero", "a device"}};
  auto check = [&](const char* where) {
    for (const auto& c : cases)
      for (const char* cmd : {"verify", "seal"}) {
        auto start = std::chrono::steady_clock::now();
        auto r = RunProc(Cli({cmd, "--cli", c.path}), Env(t));
        EXPECT_EQ(r.code, 1) << where << " " << cmd << " " << c.path << r.out;
        EXPECT_NE(r.err.find(c.path + ": not a regular file (" + c.kind + ")"), std::string::npos)
            << where << " " << cmd << ": " << r.err;
        if (testutil::kRealTimeBounds) {
          EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << where;
        }
      }
  };
  check("local run");
  {
    Instance inst(t);
    ASSERT_GT(inst.port, 0) << inst.url;
    check("through the instance");
    // The instance ends on SIGTERM and lets go of its data folder.
    inst.p.Kill(SIGTERM);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(inst.p.Wait().code, 0);
    if (testutil::kRealTimeBounds) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
  }
  Instance again(t);
  EXPECT_GT(again.port, 0) << again.url;
}

TEST(ConsoleTrust, JobEndsWhenItsConsoleGoesAway) {
  TempDir t;
  PointAt(t, "http://127.0.0.1:" + std::to_string(FreePort()));
  // A sparse file far larger than anything hashed in a few seconds.
  {
    std::ofstream(t / "huge.bin").close();
    ASSERT_EQ(::truncate((t / "huge.bin").c_str(), off_t{64} << 30), 0);
  }
  Instance inst(t);
  ASSERT_GT(inst.port, 0) << inst.url;
  Proc console(Cli({"verify", "--cli", t / "huge.bin"}), Env(t));
  ASSERT_TRUE(Eventually([&] { return ReadFile(t / "data/verimo.log").find(": verify 1 files") != std::string::npos; }))
      << ReadFile(t / "data/verimo.log");
  console.Kill(SIGKILL);
  console.Wait();
  EXPECT_TRUE(Eventually([&] { return ReadFile(t / "data/verimo.log").find(": canceled") != std::string::npos; }, 10s))
      << ReadFile(t / "data/verimo.log");
}

TEST(ConsoleTrust, WaitWaitsThroughTheInstance) {
  FastServer seal;
  ASSERT_FALSE(seal.url.empty());
  TempDir t;
  PointAt(t, seal.url);
  WriteFile(t / "a.txt", "wait for me");
  Instance inst(t);
  ASSERT_GT(inst.port, 0) << inst.url;
  auto r = RunProc(Cli({"seal", "--cli", "--wait", "1m", t / "a.txt"}), Env(t));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Anchored  a.txt"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Folders

TEST(DataFolder, FoundOpenIsMadePrivateAtStart) {
  TempDir t;
  std::filesystem::create_directories(t / "data");
  ASSERT_EQ(::chmod((t / "data").c_str(), 0755), 0);
  auto r = RunProc(Cli({"verify", "--cli"}), Env(t));  // no paths: ends after start-up
  EXPECT_EQ(r.code, 2) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((t / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(ReadFile(t / "data/verimo.log").find("data folder: was mode 0755, made owner-only"), std::string::npos)
      << ReadFile(t / "data/verimo.log");
}

// An account without a home of its own (HOME unset, the password database
// naming a folder that does not exist) whose temporary folder name another
// account took first still starts, and still has one lock.
TEST(DataFolder, AnotherAccountsTemporaryFolderStopsNothing) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as a second account";
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  const std::string tmp = t / "tmp";
  std::filesystem::create_directories(tmp);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const std::string share = t / "share";
  std::filesystem::create_directories(share);
  ASSERT_EQ(::chown(share.c_str(), 65534, 65534), 0);
  // Root, another account here, takes the name first.
  const std::string taken = tmp + "/verimo-65534";
  ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);

  std::map<std::string, std::string> env = {{"TMPDIR", tmp},
                                            {"XDG_DATA_HOME", share},
                                            {"VERIMO_INSTANCE", "stranger-" + std::filesystem::path(t.path()).filename().string()},
                                            {"VERIMO_NO_BROWSER", "1"},
                                            {"VERIMO_PRINT_URL", "1"}};
  auto as_stranger = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = kAsStranger;
    argv.push_back(kVerimo);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  Proc first(as_stranger({}), env);
  std::string url = first.ReadLine(30s);
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url << first.Wait().err;
  // The second start finds the first (one lock) and hands it "quit".
  auto second = RunProc(as_stranger({"quit"}), env);
  EXPECT_EQ(second.code, 0) << second.err;
  auto end = first.Wait();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_FALSE(std::filesystem::exists(taken + "/Verimo"));
  struct stat st {};
  ASSERT_EQ(::lstat((tmp + "/verimo-65534-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace verimo::security
