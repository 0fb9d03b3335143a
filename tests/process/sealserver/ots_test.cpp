// The seal server with OpenTimestamps calendars: the development calendar
// and its Bitcoin RPC stand-in, a loopback calendar that answers badly, and
// Debian's python3-opentimestamps as an independent reader of what the
// server keeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/base64.h"
#include "base/strings.h"
#include "core/bundle_check.h"
#include "core/opentimestamps.h"
#include "testutil/pg_cluster.h"
#include "testutil/seal_fixture.h"
#include "testutil/subprocess.h"

namespace verimo::sealserver {
namespace {

using std::chrono::milliseconds;
using testutil::Proc;
using testutil::TempDir;
namespace ots = core::ots;

// Runs the seal server and the development calendar as child processes and judges them from
// outside, by bundles, metrics, exit codes and logs. A process is started and its address read
// from its first output line; a `Sealed` then submits one seal, and the server sends its batch
// root to the configured calendars. Tests poll until a state shows, have the calendar mine a block
// through /dev/mine and poll again for the outcome. Python's reader then checks the kept timestamp
// bytes independently of the project's own parser. A calendar has to start before the server that
// asks it, because its address goes into the server's arguments.
const std::string kServer = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver";
const std::string kCalendar = std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-dev-calendar";

// A line without the prefix, such as an error message or no output at all, gives an empty address,
// which is how a test notices that a process did not come up.
std::string UrlOf(const std::string& line) {
  const std::string prefix = "listening on ";
  return base::HasPrefix(line, prefix) ? line.substr(prefix.size()) : "";
}

// A started process that named its address on its first line.
struct Started {
  // Held by pointer, so that a `Started` can be returned and moved whatever `Proc` itself allows.
  std::unique_ptr<Proc> proc;
  std::string url;
};

// Blocks until the process has written its first line. By then the port is known, which matters
// because the tests let the system choose it.
Started Start(const std::string& exe, std::vector<std::string> args) {
  args.insert(args.begin(), exe);
  Started s;
  s.proc = std::make_unique<Proc>(args, std::map<std::string, std::string>{});
  s.url = UrlOf(s.proc->ReadLine());
  return s;
}

// Stops a process, which must end cleanly, and gives its standard error
// (the server's log).
std::string Stop(Started& s) {
  // SIGTERM rather than SIGKILL, so the process can shut down by itself; the exit code checked
  // below then says whether it did.
  s.proc->Kill(SIGTERM);
  auto r = s.proc->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  return r.err;
}

// No connection or a status other than 200 gives a null value, and a body that is not JSON gives a
// discarded one, since parsing is told not to throw. Neither is an object, so `is_object()` covers
// each of these failures.
nlohmann::json Post(const std::string& url, const std::string& path, const std::string& body = "") {
  httplib::Client c(url);
  auto r = c.Post(path, body, "text/plain");
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// A failed request looks the same as an empty body. `Metric` then finds no line and gives 0, so a
// poll for a counter simply goes round again.
std::string Get(const std::string& url, const std::string& path) {
  httplib::Client c(url);
  auto r = c.Get(path);
  return r && r->status == 200 ? r->body : "";
}

// Waits (at most 30 s, a bound far beyond what any step takes) until `done`.
bool Eventually(const std::function<bool()>& done) {
  // The steady clock keeps the bound independent of changes to the system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // One last try, so that a condition met during the final sleep still counts.
  return done();
}

// The value of one metrics line (its name with labels), 0 when absent.
double Metric(const std::string& url, const std::string& name) {
  // The space after the name makes the match a whole one: a name given without labels does not
  // match the same name followed by `{`, nor a longer name that begins with it. The number starts
  // right after that space.
  for (const auto& line : base::Split(Get(url, "/metrics"), '\n'))
    if (base::HasPrefix(line, name + " ")) return std::stod(std::string(line.substr(name.size() + 1)));
  return 0;
}

// The result points into `b`, so it lasts only as long as that bundle lives and is not assigned
// again. Calls on a temporary bundle may therefore do no more than compare the result with null in
// the same expression.
const wire::Timestamp* OtsEntry(const wire::Bundle& b, const std::string& calendar) {
  if (!b.Batch) return nullptr;
  for (const auto& t : b.Batch->Timestamps)
    if (t.Kind == wire::Timestamp::kKindOTS && t.URL == calendar) return &t;
  return nullptr;
}

// What python3-opentimestamps reads in a kept timestamp whose message is
// `rootHex`: one line per attestation, "pending URI" or "bitcoin HEIGHT
// MERKLEROOT" (the commitment as Bitcoin Core prints a merkle root), after
// checking that the whole serialization was used; then "tx ID" for each
// Bitcoin transaction it recognises on the way.
constexpr const char* kReader = R"(
import base64, re, sys
from opentimestamps.core.serialize import BytesDeserializationContext
from opentimestamps.core.timestamp import Timestamp
from opentimestamps.core.notary import PendingAttestation, BitcoinBlockHeaderAttestation
data = base64.b64decode(sys.argv[1])
ctx = BytesDeserializationContext(data)
t = Timestamp.deserialize(ctx, bytes.fromhex(sys.argv[2]))
ctx.assert_eof()
for msg, att in sorted(t.all_attestations(), key=lambda p: str(p[1])):
    if isinstance(att, PendingAttestation):
        print("pending", att.uri)
    elif isinstance(att, BitcoinBlockHeaderAttestation):
        print("bitcoin", att.height, msg[::-1].hex())
for line in t.str_tree(verbosity=1).splitlines():
    if "Transaction id" in line:
        print("tx", re.sub(r"\x1b\[[0-9;]*m", "", line).split()[-1])
)";

// The serialized form does not contain the message it starts from, so the batch root has to be
// passed beside it. Anything the library cannot read, or bytes left over, raises in the script and
// shows as a non-zero exit code with the traceback. Attestations are sorted by their text, which
// puts a Bitcoin line before a pending one; expected strings rely on that order.
std::string ReadWithPython(const std::string& otsBase64, const std::string& rootHex) {
  auto r = testutil::RunProc({"/usr/bin/python3", "-c", kReader, otsBase64, rootHex}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// A seal submitted to `server`, and a way to read its bundle.
struct Sealed {
  api::Client client;
  std::string hash;
  // Makes a fresh key and submits one seal signed with it. The calendar's stamp comes later, once
  // the batch is closed, so a test still has to poll `Bundle()` for it.
  explicit Sealed(const std::string& server) : client(server) {
    auto key = core::NewKey().value();
    auto seal = testing::FileSeal(key, "calendar " + server);
    hash = seal.Hash;
    auto ctx = api::Context::WithTimeout(milliseconds(20000));
    auto res = client.SubmitBatch(ctx, {seal}, key.JWK());
    EXPECT_TRUE(res && (*res)[0].Bundle);
  }
  // A failed request and an answer without a bundle both give a default bundle, so that a poller
  // can look at the result without checking for errors first.
  wire::Bundle Bundle() const {
    auto ctx = api::Context::WithTimeout(milliseconds(20000));
    auto b = client.Proof(ctx, hash);
    if (!b || !*b) return {};
    return **b;
  }
};

// Members are destroyed in reverse order: the server, then the calendar it asks, and last the
// directory holding the database and the credentials path. Keep `dir` first, or the files'
// directory would go before the processes that use them.
struct Road {
  TempDir dir;
  Started calendar, server;
  std::string auth;
};

// A development calendar (`calendarArgs`) and a seal server asking it, with
// its RPC stand-in as the Bitcoin node when `node`.
std::unique_ptr<Road> StartRoad(std::vector<std::string> calendarArgs, bool node,
                                std::vector<std::string> serverArgs = {}, std::string db = "") {
  auto r = std::make_unique<Road>();
  // One path goes to both processes: the calendar takes it as --rpc-auth and the server as
  // --bitcoin-rpc-auth, so the two agree on the credentials.
  r->auth = r->dir / "rpc.auth";
  calendarArgs.insert(calendarArgs.end(), {"--rpc-auth", r->auth});
  r->calendar = Start(kCalendar, calendarArgs);
  // Without a database of the caller's, the server uses an SQLite file that lives as long as the
  // road's directory.
  if (db.empty()) db = r->dir / "s.db";
  // Port 0 lets the system pick a free port, and the short intervals make batches close and
  // calendars be asked again within fractions of a second.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db, "--batch-interval", "100ms",
                                   "--ots-calendar", r->calendar.url, "--ots-interval", "100ms"};
  // The calendar process answers the RPC calls as well, so the node's address is the calendar's
  // own.
  if (node) args.insert(args.end(), {"--bitcoin-rpc", r->calendar.url, "--bitcoin-rpc-auth", r->auth});
  args.insert(args.end(), serverArgs.begin(), serverArgs.end());
  r->server = Start(kServer, args);
  return r;
}

TEST(OpenTimestamps, BatchRootIsSubmittedKeptPendingThenAnchoredAtTheMinedBlock) {
  struct Case {
    bool node;
    bool postgres;
  };
  // Three of the four combinations: SQLite with and without a node, and PostgreSQL with a node.
  for (const Case& c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    const bool node = c.node;
    SCOPED_TRACE(std::string(node ? "with a node" : "without a node") + (c.postgres ? ", PostgreSQL" : ", SQLite"));
    std::string db;
    if (c.postgres) {
      using testing::PgCluster;
      // Leaves out this case alone, with a printed reason; a GTEST_SKIP here would mark the whole
      // test as skipped although the SQLite cases ran.
      if (!PgCluster::Shared()) {
        std::printf("PostgreSQL left out: %s\n", PgCluster::Reason().c_str());
        continue;
      }
      db = PgCluster::Shared()->NewDatabase();
      ASSERT_FALSE(db.empty());
    }
    auto road = StartRoad({"--chain", "main"}, node, {}, db);
    ASSERT_FALSE(road->calendar.url.empty());
    ASSERT_FALSE(road->server.url.empty());
    const std::string cal = road->calendar.url;
    Sealed seal(road->server.url);

    // Submitted: the calendar's promise is kept, the seal is not anchored.
    wire::Bundle b;
    // The comma operator stores the bundle before testing it, so the checks below look at the very
    // bundle that ended the wait, not at a later one.
    ASSERT_TRUE(Eventually([&] { return b = seal.Bundle(), OtsEntry(b, cal) != nullptr; }));
    EXPECT_EQ(b.Status, "submitted");
    EXPECT_EQ(b.Network, "bitcoin");
    const wire::Timestamp pending = *OtsEntry(b, cal);
    EXPECT_EQ(pending.Status, "pending");
    EXPECT_EQ(pending.Height, 0);
    // Exactly one line: the promise naming this calendar, and no Bitcoin attestation before a
    // block is mined.
    EXPECT_EQ(ReadWithPython(pending.Ots, b.Root), "pending " + cal + "\n");

    // Mined: the next question brings the Bitcoin attestation.
    nlohmann::json block = Post(cal, "/dev/mine");
    ASSERT_TRUE(block.is_object());
    ASSERT_TRUE(Eventually([&] { return b = seal.Bundle(), b.Status == "anchored"; })) << b.Status;
    ASSERT_TRUE(b.Batch);
    EXPECT_EQ(b.Batch->Network, "bitcoin");
    EXPECT_EQ(b.Batch->BlockHeight, block["height"].get<int64_t>());
    EXPECT_EQ(b.Batch->TxHash, block["txid"].get<std::string>());
    // The block hash comes from the node only.
    EXPECT_EQ(b.Batch->BlockHash, node ? block["hash"].get<std::string>() : "");
    EXPECT_TRUE(b.Batch->TxURL.empty());
    // Holds without a node too: the attestation is enough for the bundle check, while a node adds
    // the block hash and `bitcoinConfirmed`.
    EXPECT_TRUE(core::CheckBundle(wire::FieldsOf(b)).Anchored);
    const wire::Timestamp* done = OtsEntry(b, cal);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->Status, "bitcoin");
    EXPECT_EQ(done->Height, block["height"].get<int64_t>());
    // Merged: the promise and the attestation, the commitment being the
    // block's merkle root.
    EXPECT_EQ(ReadWithPython(done->Ots, b.Root),
              base::Sprintf("bitcoin %lld %s\npending %s\ntx %s\n", static_cast<long long>(b.Batch->BlockHeight),
                            block["merkleroot"].get<std::string>().c_str(), cal.c_str(),
                            block["txid"].get<std::string>().c_str()));

    auto stats = nlohmann::json::parse(Get(road->server.url, "/api/stats"));
    EXPECT_EQ(stats["bitcoinConfirmed"], node);
    EXPECT_EQ(stats["simulated"], false);
    // The metric is matched as text, so the labels must stand in the order in which the server
    // prints them.
    const std::string label = "{calendar=\"" + cal + "\",result=\"ok\"}";
    // Exactly one, because a root the calendar has accepted is not submitted to it again, however
    // many 100 ms rounds have passed since.
    EXPECT_EQ(Metric(road->server.url, "verimo_sealserver_calendar_submissions_total" + label), 1);
    EXPECT_GE(Metric(road->server.url, "verimo_sealserver_calendar_upgrades_total" + label), 1);
    EXPECT_EQ(Metric(road->server.url, "verimo_sealserver_bitcoin_checks_total{result=\"" +
                                           std::string(node ? "confirmed" : "unconfirmed") + "\"}"),
              1);
    // Back at 0 once the batch has its attestation; the test of refused attestations reads the
    // same gauge above 0.
    EXPECT_EQ(Metric(road->server.url, "verimo_sealserver_without_bitcoin_seconds"), 0);
    // The server goes first, so that it does not find its calendar gone while it is still asking.
    Stop(road->server);
    Stop(road->calendar);
  }
}

// A Bitcoin attestation the node contradicts is refused and not kept; the
// calendar is asked again and a right answer anchors the batch later.
TEST(OpenTimestamps, AttestationTheNodeContradictsIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> calendar, server;
    // Text the server's log must contain, to show that the attestation was refused for the
    // intended cause and not for some other.
    const char* reason;
  };
  // No --network is given, so the server expects "bitcoin", as the first test shows. In the second
  // case the calendar and its node are on regtest, and the contradiction is the chain itself.
  for (const Case& c : {Case{"wrong merkle root", {"--chain", "main", "--wrong-merkle-root"}, {}, "merkle root"},
                        Case{"node of another chain", {"--chain", "regtest"}, {}, "chain"}}) {
    SCOPED_TRACE(c.name);
    auto road = StartRoad(c.calendar, true, c.server);
    const std::string cal = road->calendar.url, srv = road->server.url;
    Sealed seal(srv);
    ASSERT_TRUE(Eventually([&] { return OtsEntry(seal.Bundle(), cal) != nullptr; }));
    ASSERT_TRUE(Post(cal, "/dev/mine").is_object());
    // Waiting for the refusal gives the checks below their meaning: before it, a pending stamp
    // could merely mean that the server had not asked yet.
    ASSERT_TRUE(Eventually([&] { return Metric(srv, "verimo_sealserver_bitcoin_checks_total{result=\"refused\"}") >= 1; }));
    wire::Bundle b = seal.Bundle();
    EXPECT_EQ(b.Status, "submitted");
    ASSERT_NE(OtsEntry(b, cal), nullptr);
    EXPECT_EQ(OtsEntry(b, cal)->Status, "pending");
    EXPECT_EQ(ReadWithPython(OtsEntry(b, cal)->Ots, b.Root), "pending " + cal + "\n");
    EXPECT_GT(Metric(srv, "verimo_sealserver_without_bitcoin_seconds"), 0);
    std::string log = Stop(road->server);
    EXPECT_NE(log.find("bitcoin attestation refused"), std::string::npos) << log;
    EXPECT_NE(log.find("calendar=" + cal), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
}

// The calendar runs on regtest, as in the refused case above, but here the server is told to
// expect that network. The attestation is taken, yet the batch ends as "test" and the bundle check
// does not call it anchored.
TEST(OpenTimestamps, ATestChainEndsInTestNeverAnchored) {
  auto road = StartRoad({"--chain", "regtest"}, true, {"--network", "bitcoin-regtest"});
  Sealed seal(road->server.url);
  ASSERT_TRUE(Eventually([&] { return OtsEntry(seal.Bundle(), road->calendar.url) != nullptr; }));
  ASSERT_TRUE(Post(road->calendar.url, "/dev/mine").is_object());
  wire::Bundle b;
  ASSERT_TRUE(Eventually([&] { return b = seal.Bundle(), b.Status != "submitted"; }));
  EXPECT_EQ(b.Status, "test");
  EXPECT_EQ(b.Network, "bitcoin-regtest");
  EXPECT_FALSE(core::CheckBundle(wire::FieldsOf(b)).Anchored);
  Stop(road->server);
}

// A calendar that answers badly, under several base addresses: each answer
// is refused, counted and logged with the calendar and the reason; only the
// good calendar's stamp is kept.
TEST(OpenTimestamps, BadCalendarAnswersAreRefusedAndNeverKept) {
  // A pending answer as a calendar gives it, for a digest.
  auto pending = [](const std::string& digest, const std::string& uri) {
    // Builds digest, one SHA-256 step, then a pending attestation on the resulting 32 bytes. Those
    // bytes are the commitment that the server later asks about under the given address.
    ots::Timestamp t;
    t.Msg = digest;
    ots::Timestamp& h = t.Ops[ots::Op::Sha256()];
    h.Msg = std::string(reinterpret_cast<const char*>(core::SHA256(digest).data()), 32);
    h.Attestations.push_back(ots::Attestation::Pending(uri));
    return ots::Serialize(t).value();
  };
  struct Bad {
    std::string path;
    std::function<std::string(const std::string&)> answer;
    const char* result;  // the counter's result
  };
  // The route handlers below keep references to these elements, so the vector must not grow or be
  // moved once they are registered.
  std::vector<Bad> bad = {
      {"/garbage", [](const std::string&) { return std::string("\x01\x02\x03", 3); }, "refused"},
      {"/empty", [](const std::string&) { return std::string(); }, "refused"},
      {"/truncated", [&](const std::string& d) { auto s = pending(d, "http://x"); return s.substr(0, s.size() - 3); },
       "refused"},
      {"/trailing", [&](const std::string& d) { return pending(d, "http://x") + std::string(1, '\0'); }, "refused"},
      // Deeper than any parser bound: one SHA-256 after another.
      {"/deep", [](const std::string&) { return std::string(2000, '\x08') + std::string("\x00\x83\xdf\xe3\x0d\x2e\xf9\x0c\x8e\x01x", 11); },
       "refused"},
      {"/huge", [](const std::string&) { return std::string(100 * 1024, '\xf0'); }, "refused"},
      {"/error", [](const std::string&) { return std::string("down"); }, "failed"},
  };
  httplib::Server fake;
  std::string fake_url;
  for (const Bad& b : bad) {
    // `fake_url` is still empty here. It is captured by reference and filled in after the port is
    // bound, before the server thread starts, so the handlers see the final address.
    fake.Post(b.path + "/digest", [&b, &fake_url](const httplib::Request& q, httplib::Response& r) {
      if (b.path == "/error") r.status = 503;
      r.set_content(b.answer(q.body), "application/octet-stream");
    });
  }
  // Answers a submission well and its upgrade with garbage.
  fake.Post("/badupgrade/digest", [&](const httplib::Request& q, httplib::Response& r) {
    // The promise names this calendar's own base address, so the later question arrives at the
    // garbage route below.
    r.set_content(pending(q.body, fake_url + "/badupgrade"), "application/octet-stream");
  });
  fake.Get(R"(/badupgrade/timestamp/.*)", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string("\xff\xff\xff", 3), "application/octet-stream");
  });
  // Answers each within the bounds, whose merge is deeper than they allow.
  auto deep = [](const std::string& digest, int depth, const ots::Attestation& a) {
    // Chains `depth` SHA-256 steps from the digest and puts the attestation at the end. The loop
    // computes the same hashes beforehand, because the tail's message must be the value the chain
    // arrives at.
    std::vector<ots::Op> chain(static_cast<size_t>(depth), ots::Op::Sha256());
    std::string end = digest;
    for (int i = 0; i < depth; ++i) end = std::string(reinterpret_cast<const char*>(core::SHA256(end).data()), 32);
    ots::Timestamp tail;
    tail.Msg = end;
    tail.Attestations.push_back(a);
    return ots::Serialize(ots::Prefix(digest, chain, std::move(tail)).value()).value();
  };
  fake.Post("/deepupgrade/digest", [&](const httplib::Request& q, httplib::Response& r) {
    r.set_content(deep(q.body, 200, ots::Attestation::Pending(fake_url + "/deepupgrade")), "application/octet-stream");
  });
  // The upgrade starts from the commitment in the path, which is where the submitted chain ended.
  // Each answer is 200 steps deep, but joined they make 400, so the refusal has to come from
  // checking the merged timestamp as well as the answer.
  fake.Get(R"(/deepupgrade/timestamp/([0-9a-f]+))", [&](const httplib::Request& q, httplib::Response& r) {
    std::string commitment;
    base::HexDecode(q.matches[1].str(), commitment);
    r.set_content(deep(commitment, 200, ots::Attestation::Bitcoin(1000)), "application/octet-stream");
  });
  // Binding comes before the thread starts, so the port is known and the address complete before a
  // request can be handled.
  int port = fake.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  fake_url = "http://127.0.0.1:" + std::to_string(port);
  // `listen_after_bind` blocks until the server is stopped, hence a thread of its own.
  std::thread serving([&] { fake.listen_after_bind(); });

  TempDir dir;
  Started cal = Start(kCalendar, {"--chain", "main"});
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", dir / "s.db", "--batch-interval", "100ms",
                                   "--ots-interval", "100ms", "--ots-calendar", cal.url,
                                   "--ots-calendar", fake_url + "/badupgrade", "--ots-calendar",
                                   fake_url + "/deepupgrade"};
  // Ten calendars in all: the good one, the two with bad upgrades and these seven.
  for (const Bad& b : bad) args.insert(args.end(), {"--ots-calendar", fake_url + b.path});
  Started srv = Start(kServer, args);
  ASSERT_FALSE(srv.url.empty());
  Sealed seal(srv.url);
  for (const Bad& b : bad) {
    const std::string name = "verimo_sealserver_calendar_submissions_total{calendar=\"" + fake_url + b.path +
                             "\",result=\"" + b.result + "\"}";
    // EXPECT rather than ASSERT, so that one run names each calendar whose counter never moved.
    EXPECT_TRUE(Eventually([&] { return Metric(srv.url, name) >= 1; })) << name;
  }
  const std::string upgrade = "verimo_sealserver_calendar_upgrades_total{calendar=\"" + fake_url +
                              "/badupgrade\",result=\"refused\"}";
  EXPECT_TRUE(Eventually([&] { return Metric(srv.url, upgrade) >= 1; }));
  const std::string too_deep = "verimo_sealserver_calendar_upgrades_total{calendar=\"" + fake_url +
                               "/deepupgrade\",result=\"refused\"}";
  EXPECT_TRUE(Eventually([&] { return Metric(srv.url, too_deep) >= 1; }));
  // Mined only after each bad answer has been waited for, so the list of kept stamps below is read
  // when the refusals have had their chance to do damage.
  ASSERT_TRUE(Post(cal.url, "/dev/mine").is_object());
  wire::Bundle b;
  ASSERT_TRUE(Eventually([&] { return b = seal.Bundle(), b.Status == "anchored"; })) << b.Status;
  ASSERT_TRUE(b.Batch);
  std::vector<std::string> kept;
  for (const auto& t : b.Batch->Timestamps)
    if (t.Kind == wire::Timestamp::kKindOTS) kept.push_back(t.URL + " " + t.Status);
  // Both lists are sorted, since the order of the kept stamps is not part of what is tested.
  // Comparing whole lists also catches a stamp kept from a bad calendar, not just a missing good
  // one.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = {cal.url + " bitcoin", fake_url + "/badupgrade pending",
                                   fake_url + "/deepupgrade pending"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  // The garbage upgrade left the kept promise as it was.
  EXPECT_EQ(ReadWithPython(OtsEntry(b, fake_url + "/badupgrade")->Ots, b.Root),
            "pending " + fake_url + "/badupgrade\n");

  std::string log = Stop(srv);
  if (getenv("VERIMO_SHOW_LOG")) std::fputs(log.c_str(), stderr);
  // The space after the path ends the match there; without it a line about /deepupgrade would also
  // pass for /deep.
  for (const Bad& b : bad) EXPECT_NE(log.find("calendar=" + fake_url + b.path + " "), std::string::npos) << b.path;
  EXPECT_NE(log.find("msg=\"calendar answer refused\""), std::string::npos);
  EXPECT_NE(log.find("reason="), std::string::npos);
  // Stopping makes the blocked listen call return; the join would otherwise wait forever. The seal
  // server has already ended, so it no longer sends requests here.
  fake.stop();
  serving.join();
}

// A calendar that is down leaves the others' stamps, and the batch root is
// submitted to it again once it is up.
TEST(OpenTimestamps, CalendarDownIsAskedAgainOnceUp) {
  // A port nothing listens on: bound once, then closed.
  int port = 0;
  {
    // The port in the address is left at 0, so the system picks a free one, and `getsockname` then
    // tells which. The socket never listens, and closing it frees the number for the calendar
    // started later.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  const std::string later = "http://127.0.0.1:" + std::to_string(port);
  TempDir dir;
  Started up = Start(kCalendar, {});
  Started srv = Start(kServer, {"--listen", "127.0.0.1:0", "--db", dir / "s.db", "--batch-interval", "100ms",
                                "--ots-interval", "100ms", "--ots-calendar", up.url, "--ots-calendar", later});
  Sealed seal(srv.url);
  const std::string failed =
      "verimo_sealserver_calendar_submissions_total{calendar=\"" + later + "\",result=\"failed\"}";
  // Two failures, not one, show that the server came back to the calendar by itself after the
  // first.
  ASSERT_TRUE(Eventually([&] { return Metric(srv.url, failed) >= 2; }));
  wire::Bundle b = seal.Bundle();
  EXPECT_NE(OtsEntry(b, up.url), nullptr);
  EXPECT_EQ(OtsEntry(b, later), nullptr);

  // The calendar must come up on the very port chosen above: the server knows it by that address
  // alone.
  Started back = Start(kCalendar, {"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(back.url, later);
  ASSERT_TRUE(Eventually([&] { return b = seal.Bundle(), OtsEntry(b, later) != nullptr; }));
  EXPECT_EQ(ReadWithPython(OtsEntry(b, later)->Ots, b.Root), "pending " + later + "\n");
  std::string log = Stop(srv);
  EXPECT_NE(log.find("msg=\"calendar submission failed\" calendar=" + later), std::string::npos) << log;
}

// A calendar taken out of the configuration (a restart without it) is asked
// nothing more: its pending stamp stays as it was, and the batch is
// submitted to the calendar configured now.
TEST(OpenTimestamps, CalendarNoLongerConfiguredIsNotAsked) {
  // Both server runs use the same database file in this directory; that is how the second one
  // comes to know the first one's batch.
  TempDir dir;
  Started gone = Start(kCalendar, {});
  Started first = Start(kServer, {"--listen", "127.0.0.1:0", "--db", dir / "s.db", "--batch-interval", "100ms",
                                  "--ots-interval", "100ms", "--ots-calendar", gone.url});
  Sealed seal(first.url);
  ASSERT_TRUE(Eventually([&] { return OtsEntry(seal.Bundle(), gone.url) != nullptr; }));
  // The first server must have ended before another opens its database. The old calendar is
  // stopped too, so a question sent to it would fail and leave a trace in the metrics and the log.
  Stop(first);
  Stop(gone);

  Started now = Start(kCalendar, {});
  Started srv = Start(kServer, {"--listen", "127.0.0.1:0", "--db", dir / "s.db", "--batch-interval", "100ms",
                                "--ots-interval", "100ms", "--ots-calendar", now.url});
  Sealed later(srv.url);  // a seal of its own, and a client of this server
  // From here on `Bundle()` asks the new server for the seal of the first run, whose batch carries
  // the old calendar's stamp.
  later.hash = seal.hash;
  const std::string asked = "verimo_sealserver_calendar_upgrades_total{calendar=\"" + now.url + "\",result=\"pending\"}";
  // Lets rounds of questions go by before looking for a question to the old calendar. The two
  // seals make at most two batches, so three answers mean that at least one of them was asked
  // about twice.
  ASSERT_TRUE(Eventually([&] { return Metric(srv.url, asked) >= 3; }));
  wire::Bundle b = later.Bundle();
  ASSERT_NE(OtsEntry(b, now.url), nullptr);
  ASSERT_NE(OtsEntry(b, gone.url), nullptr);
  EXPECT_EQ(ReadWithPython(OtsEntry(b, gone.url)->Ots, b.Root), "pending " + gone.url + "\n");
  EXPECT_EQ(Metric(srv.url, "verimo_sealserver_calendar_upgrades_total{calendar=\"" + gone.url +
                                "\",result=\"failed\"}"),
            0);
  const std::string log = Stop(srv);
  // The old address must be missing from the log altogether, which covers failures and refusals
  // alike.
  EXPECT_EQ(log.find("calendar=" + gone.url), std::string::npos) << log;
}

TEST(OpenTimestamps, FlagsThatCannotWorkAreRefused) {
  TempDir dir;
  // Same content, different modes: the first file can be read by everybody, the second by its
  // owner alone. The last argument list below differs from a usable one in just that.
  const std::string open_auth = dir / "open.auth", auth = dir / "auth";
  std::ofstream(open_auth) << "user:secret-password\n";
  ::chmod(open_auth.c_str(), 0644);
  std::ofstream(auth) << "user:secret-password\n";
  ::chmod(auth.c_str(), 0600);
  const std::string cal = "http://127.0.0.1:9";
  // Each list has one thing wrong: a Bitcoin network or a node without a calendar, an ftp address,
  // a calendar with the casper network, a zero interval, a node without credentials, credentials
  // inside the address, and a credentials file open to others.
  for (std::vector<std::string> args : {
           std::vector<std::string>{"--network", "bitcoin"},
           {"--bitcoin-rpc", "http://127.0.0.1:8332", "--bitcoin-rpc-auth", auth},
           {"--ots-calendar", "ftp://calendar.example"},
           {"--ots-calendar", cal, "--network", "casper"},
           {"--ots-calendar", cal, "--ots-interval", "0s"},
           {"--ots-calendar", cal, "--bitcoin-rpc", "http://127.0.0.1:8332"},
           {"--ots-calendar", cal, "--bitcoin-rpc", "http://user:pw@127.0.0.1:8332", "--bitcoin-rpc-auth", auth},
           {"--ots-calendar", cal, "--bitcoin-rpc", "http://127.0.0.1:8332", "--bitcoin-rpc-auth", open_auth},
       }) {
    args.insert(args.begin(), kServer);
    // Completes the command line with settings that work, so that the flags under test are what
    // makes it fail.
    args.insert(args.end(), {"--db", ":memory:", "--listen", "127.0.0.1:0"});
    auto r = testutil::RunProc(args, {});
    EXPECT_EQ(r.code, 2) << args[1] << " " << args[2];
    EXPECT_FALSE(r.err.empty());
    // The message may name the file or the flag, but never repeat the password in it.
    EXPECT_EQ(r.err.find("secret-password"), std::string::npos);
  }
}

}  // namespace
}  // namespace verimo::sealserver
