// The page's API over HTTP against a server on loopback in this process,
// with a store in a fresh folder and the application's loops running.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "core/fingerprint.h"
#include "core/seal_record.h"
#include "store/store.h"
#include "testutil/subprocess.h"
#include "app/verify.h"
#include "ui/api.h"
#include "ui/commands.h"
#include "ui/routes.h"
#include "ui/server.h"

namespace verimo::ui {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testutil::TempDir;

// Exercises the page's HTTP API from the outside: requests go through a real client to a server
// thread in this process, and the tests compare status, headers and JSON with what they put into
// the store. The fixture builds the layers in order (store, application, server, routes and
// commands, serving thread, client) and takes them down in an order that respects their references
// to one another. Store and application are shared between the test and the handlers, so a test
// can seed data directly and read it over HTTP, or post a change and inspect the store. Two small
// helpers supply the data: 64-character hashes padded from a short prefix, and proof records with
// fixed filler fields.
std::string Hash(const std::string& prefix, char fill = '0') { return prefix + std::string(64 - prefix.size(), fill); }

// The hash is the record's key: putting a second proof with the same hash replaces the first.
// `created` decides the place in the proof list, where the highest value comes first. Links and a
// local path are left unset, which the open-tx and reveal-file checks rely on.
store::Proof MakeProof(const std::string& hash, const std::string& name, const std::string& status, int64_t created) {
  store::Proof p;
  p.Hash = hash;
  p.Name = name;
  p.Size = 10;
  p.Mime = "text/plain";
  p.Kind = 2;
  p.Status = status;
  p.Source = "manual";
  p.Created = created;
  return p;
}

// A stand-in seal server that only counts what it is asked.
struct CountingServer {
  httplib::Server srv;
  // Atomic because the handler raises it on a thread of the HTTP server while the test reads it.
  std::atomic<int> versions{0};
  int port = 0;
  std::thread t;
  // The port is bound before the thread starts, so URL() is valid as soon as the constructor
  // returns. The wait for is_running() matters for the destructor too: stop() acts on a running
  // server, and a stop that came too early could leave join() waiting.
  CountingServer() {
    srv.Get(R"(/api/versions/(.*))", [this](const httplib::Request& q, httplib::Response& r) {
      ++versions;
      // Echoes the hash from the request path, so a test can tell which spelling of it the
      // application sent.
      r.set_content(R"({"chain":[{"hash":")" + q.matches[1].str() + R"(","capturedAt":1,"status":"anchored","deviceId":"d","kindLabel":"File"}]})",
                    "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, which lets join() finish. Destroying a thread that is
  // still joinable would end the whole test program.
  ~CountingServer() {
    srv.stop();
    t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

class ApiTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves the rest of the members unset, and TearDown still runs; that is
  // why it tests the pointers and the thread before using them.
  void SetUp() override {
    // The environment is changed before the application's loops and the serving thread start, as
    // setenv must not race with getenv. Without the language variables the automatic language
    // comes out as "en", and without a display the state reports no dialogs; both are expected
    // below. Home and data folders point into the test's own folder.
    for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "VERIMO_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(k);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str(), 1);
    ::setenv("VERIMO_DOCS", (dir_ / "docs").c_str(), 1);
    ::setenv("VERIMO_NO_BROWSER", "1", 1);
    auto s = store::Store::Open(dir_ / "data");
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    // Written before Start, so the loops find a loopback address instead of the built-in https
    // default and a test run does not contact a real seal server.
    store_->UpdateSettings([](store::Settings& st) { st.Server = "http://127.0.0.1:1"; });
    app_ = std::make_shared<app::App>(store_, "3.0.0", "/nonexistent/verimo", nullptr);
    app_->Start();
    auto srv = Server::New({.on_connection = [this](int fd) {
      // Starts at 0, so a failing getsockopt is recorded as "no delay not set" and shows up in
      // AcceptedSocketsHaveNoDelay.
      int v = 0;
      socklen_t len = sizeof v;
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
      // The callback runs while the server accepts connections, not on the test's thread, so the
      // list needs the lock.
      std::lock_guard lk(mu_);
      nodelay_.push_back(v);
    }});
    ASSERT_TRUE(srv);
    server_ = std::move(*srv);
    // Routes and commands are registered before the serving thread starts, so no request can
    // arrive at a half-filled table.
    api_ = RegisterAPI(app_, *server_);
    cmds_ = std::make_unique<Commands>(
        app_, *server_, [](app::App& a, const std::vector<std::string>& p, std::string_view src) {
          return a.Verifier().VerifyPaths(p, src);
        });
    cmds_->Register();
    // Serve blocks until Shutdown, hence a thread of its own, joined in TearDown.
    serving_ = std::thread([this] { (void)server_->Serve(); });
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // A handler that stalls makes the request fail after 30 seconds, and the test sees status 0
    // instead of hanging.
    cli_->set_read_timeout(30, 0);
    // Sent with every request of this client. A test that makes a second client must set the token
    // itself, as the last one does.
    cli_->set_default_headers({{"X-VRM-Token", server_->Token()}});
  }
  // The order matters. The client goes first, then Shutdown lets Serve return so the thread can be
  // joined; only after that are the API and the commands, which were given the server, destroyed.
  // The application quits before the server object goes, and the store closes last because the
  // application works on it.
  void TearDown() override {
    cli_.reset();
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    api_.reset();
    cmds_.reset();
    if (app_) app_->Quit();
    server_.reset();
    app_.reset();
    if (store_) store_->Close();
  }

  struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    // Null when no response came, and a discarded value when the body is not JSON, such as an
    // image or a plain 404 text.
    json j;
    // An absent header reads as an empty string, so a comparison with the expected value fails
    // cleanly instead of dereferencing end().
    std::string Header(const std::string& k) const {
      auto it = headers.find(k);
      return it == headers.end() ? "" : it->second;
    }
  };
  static Reply Make(const httplib::Result& r) {
    Reply out;
    // No response at all (refused, cut off, timed out) leaves status 0, which differs from every
    // HTTP status.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    // The `false` turns parse exceptions off, so binary and text bodies can pass through the same
    // helper.
    out.j = json::parse(r->body, nullptr, false);
    return out;
  }
  Reply Get(const std::string& path, httplib::Headers h = {}) { return Make(cli_->Get(path, h)); }
  Reply Post(const std::string& path, const std::string& body = "") {
    return Make(cli_->Post(path, body, "application/json"));
  }
  Reply Delete(const std::string& path) { return Make(cli_->Delete(path)); }

  // Declared first and so destroyed last, after the members that keep their files in it.
  TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<API> api_;
  std::unique_ptr<Commands> cmds_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> cli_;
  // Guards nodelay_, which is filled by the connection callback and read by a test.
  std::mutex mu_;
  std::vector<int> nodelay_;
};

TEST_F(ApiTest, FreshStateHasAllMembersInOrder) {
  auto r = Get("/api/state");
  ASSERT_EQ(r.status, 200) << r.body;
  // Parsed again as ordered JSON because the plain json type sorts members by name, which would
  // make this order check pass whatever the server sent.
  auto o = ojson::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  // The names are in byte order, where capitals come before small letters: "installPath" precedes
  // "installed". A member added to the state needs its place in this list.
  const std::vector<std::string> want = {
      "autostart", "background", "certDir", "contextMenu", "counts", "dataDir", "deviceId", "dialogs",
      "focus", "installPath", "installed", "installedCopy", "jobs", "lang", "langAuto", "langs",
      "logPath", "online", "platform", "queue", "settings", "systemInstall", "version", "watchStatus",
      "wellKnown"};
  EXPECT_EQ(keys, want);
  // With nothing stored, both are empty containers and not null.
  EXPECT_EQ(r.j["counts"], json::object());
  EXPECT_EQ(r.j["jobs"], json::array());
  EXPECT_EQ(r.j["platform"], "linux");
  EXPECT_EQ(r.j["systemInstall"], false);  // the program runs from the build folder
  EXPECT_EQ(r.j["dialogs"], false);  // no display in the test
  EXPECT_EQ(r.j["wellKnown"], "verimo-device=" + r.j["deviceId"].get<std::string>());
  EXPECT_EQ(r.j["langs"].size(), 5u);
  EXPECT_EQ(r.j["langs"][3], (json{{"code", "fr"}, {"name", "Français"}}));
  EXPECT_EQ(r.j["logPath"], dir_ / "data/verimo.log");
}

TEST_F(ApiTest, CountsFollowEveryChange) {
  store_->PutProof(MakeProof(Hash("a1"), "a.txt", "queued", 1));
  store_->PutProof(MakeProof(Hash("a2"), "b.txt", "queued", 2));
  store_->UpdateProof(Hash("a2"), [](store::Proof& p) { p.Status = "anchored"; });
  store_->PutProof(MakeProof(Hash("a1"), "a.txt", "failed", 1));  // replaced, not added
  auto r = Get("/api/state");
  // Two records remain: a1 went from queued to failed by replacement, a2 from queued to anchored
  // by update. The whole object is compared, so a status that has dropped to none must vanish; a
  // leftover "queued": 0 would fail.
  EXPECT_EQ(r.j["counts"], (json{{"all", 2}, {"anchored", 1}, {"failed", 1}}));
}

// However many files a job sealed, the state and the job's view carry its
// counts and first proofs; the rest come page by page.
TEST_F(ApiTest, JobViewsCarryCountsAndFirstProofs) {
  // Dealt out by i % 3 over 0 to 999, which gives 334 anchored (0, 3, ... 999) and 333 each of
  // queued and failed.
  static const char* kStatus[] = {"anchored", "queued", "failed"};
  auto job = std::make_shared<app::Job>();
  job->Kind = "seal";
  job->Title = "big";
  job->State = "done";
  for (int i = 0; i < 1000; ++i) {
    char h[8];
    // Four hex digits make each hash distinct; the largest is 03e7 for 999, so "ffff" below cannot
    // collide with a stored proof.
    std::snprintf(h, sizeof h, "%04x", i);
    store_->PutProof(MakeProof(Hash(h, 'b'), "f" + std::to_string(i), kStatus[i % 3], 1000 + i));
    job->Hashes.push_back(Hash(h, 'b'));
  }
  job->Hashes.push_back(Hash("ffff", 'b'));  // no record: left out everywhere
  app_->Jobs().Add(job);

  auto state = Get("/api/state");
  ASSERT_EQ(state.status, 200);
  // The job's 1000 hashes alone would take 64,000 characters, so this bound breaks as soon as the
  // full list slips into the state.
  EXPECT_LT(state.body.size(), 32768u);
  auto view = Get("/api/jobs/" + job->ID);
  ASSERT_EQ(view.status, 200);
  // The state's entry and the job's own view must agree, so both go through the same checks.
  for (const json& j : {state.j["jobs"][0], view.j}) {
    EXPECT_FALSE(j.contains("hashes"));
    EXPECT_EQ(j["title"], "big");
    EXPECT_EQ(j["proofsTotal"], 1000);
    EXPECT_EQ(j["counts"], (json{{"anchored", 334}, {"failed", 333}, {"queued", 333}}));
    // The first six in the job's own order, f0 to f5, unlike the general proof list, which starts
    // with the newest.
    ASSERT_EQ(j["proofs"].size(), 6u);
    EXPECT_EQ(j["proofs"][5]["name"], "f5");
  }

  struct Case {
    std::string query;
    size_t items;
    std::string first;
  };
  // Without parameters a page holds 100. Offset 995 with limit 10 yields only the five that are
  // left, and an offset past the end is a normal answer with no items and the full total.
  for (const Case& c : std::vector<Case>{{"", 100, "f0"}, {"offset=995&limit=10", 5, "f995"},
                                         {"offset=100&limit=500", 500, "f100"}, {"offset=2000", 0, ""}}) {
    auto r = Get("/api/jobs/" + job->ID + "/proofs?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.j["total"], 1000) << c.query;
    ASSERT_EQ(r.j["items"].size(), c.items) << c.query;
    if (c.items) EXPECT_EQ(r.j["items"][0]["name"], c.first) << c.query;
  }
  EXPECT_EQ(Get("/api/jobs/nothere/proofs").j["message"], "unknown job");

  // The counts follow a change of any of the job's proofs.
  store_->UpdateProof(job->Hashes[1], [](store::Proof& p) { p.Status = "anchored"; });
  // Hashes[1] belongs to f1, which was queued (1 % 3 = 1), so one moves over: anchored 334 to 335,
  // queued 333 to 332.
  EXPECT_EQ(Get("/api/state").j["jobs"][0]["counts"], (json{{"anchored", 335}, {"failed", 333}, {"queued", 332}}));
}

TEST_F(ApiTest, ProofListLimitAndOffset) {
  for (int i = 0; i < 600; ++i) {
    char h[8];
    std::snprintf(h, sizeof h, "%04x", i);
    store_->PutProof(MakeProof(Hash(h), "f" + std::to_string(i), i % 3 ? "anchored" : "failed", 1000 + i));
  }
  struct Case {
    std::string query;
    size_t items;
  };
  // A limit outside 1 to 500, or one that is no number, falls back to 100 and is not clamped: 501
  // gives 100, not 500. Offset 598 of 600 leaves two items even with limit 7. The total stays 600,
  // independent of the page.
  for (const Case& c : std::vector<Case>{{"", 100}, {"limit=0", 100}, {"limit=501", 100}, {"limit=abc", 100},
                                         {"limit=500", 500}, {"limit=-3", 100}, {"limit=7&offset=598", 2}}) {
    auto r = Get("/api/proofs?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.j["items"].size(), c.items) << c.query;
    EXPECT_EQ(r.j["total"], 600) << c.query;
  }
  // Without an offset the newest comes first.
  EXPECT_EQ(Get("/api/proofs").j["items"][0]["name"], "f599");
}

TEST_F(ApiTest, ProofListFilterAndSearch) {
  store_->PutProof(MakeProof(Hash("b1"), "Report.PDF", "anchored", 1));
  store_->PutProof(MakeProof(Hash("b2"), "notes.txt", "queued", 2));
  store_->PutProof(MakeProof(Hash("b3"), "report-2.pdf", "failed", 3));
  store_->PutProof(MakeProof(Hash("b4"), "x", "test", 4));
  store_->PutProof(MakeProof(Hash("b5"), "ab1-copy", "anchored", 5));
  // "pending" finds the queued proof and "errors" the failed one. Search ignores case and
  // surrounding spaces and looks at both name and hash, so B1 matches the hash b1... and the name
  // ab1-copy. An encoded NUL stays part of the text: "pdf%00" finds nothing, whereas cutting it to
  // "pdf" would find two.
  struct Case {
    std::string query;
    int total;
  };
  // A seal on the test network is not anchored: it has a filter of its own.
  for (const Case& c : std::vector<Case>{{"filter=anchored", 2}, {"filter=test", 1}, {"filter=pending", 1},
                                         {"filter=errors", 1}, {"q=report", 2}, {"q=%20REPORT%20&filter=errors", 1}, {"q=b2", 1},
                                         {"q=B1", 2}, {"q=pdf%00", 0}, {"q=nothing", 0}}) {
    auto r = Get("/api/proofs?" + c.query);
    EXPECT_EQ(r.j["total"], c.total) << c.query;
    // No match must still give an empty array, not null.
    EXPECT_TRUE(r.j["items"].is_array()) << c.query;
  }
  // Name and hash matches in list order, newest first.
  auto both = Get("/api/proofs?q=b1");
  EXPECT_EQ(both.j["items"][0]["name"], "ab1-copy");
  EXPECT_EQ(both.j["items"][1]["name"], "Report.PDF");
  // A change after a search is seen by the next one.
  store_->UpdateProof(Hash("b2"), [](store::Proof& p) { p.Name = "report-3.txt"; });
  // Report.PDF and report-2.pdf matched before; the renamed b2 makes three, so results of the
  // earlier search may not be reused after a change.
  EXPECT_EQ(Get("/api/proofs?q=report").j["total"], 3);
}

TEST_F(ApiTest, DetailOfQueuedProofNeverAsksServer) {
  CountingServer fake;
  // From here the application's seal server is the counting one, so a request for a version chain
  // becomes visible.
  app_->SetServer(fake.URL());
  store_->PutProof(MakeProof(Hash("c1"), "q.txt", "queued", 1));
  store_->PutProof(MakeProof(Hash("c2"), "f.txt", "failed", 2));
  store_->PutProof(MakeProof(Hash("c3"), "s.txt", "submitted", 3));
  // Neither the queued nor the failed proof leads to a request, even though the chain is asked for
  // explicitly; the submitted one further down does.
  for (const char* h : {"c1", "c2"}) {
    auto r = Get("/api/proof/" + Hash(h) + "?versions=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.j.contains("versions"));
    EXPECT_EQ(r.j["proof"]["hash"], Hash(h));
    EXPECT_EQ(r.j["proofPath"], dir_ / ("data/proofs/" + Hash(h) + ".verimo"));
  }
  EXPECT_EQ(fake.versions.load(), 0);
  // Upper-case hashes in the path are lower-cased; the chain is asked for
  // exactly "1".
  std::string upper = Hash("C3");
  // "true" is not "1", so neither the reply nor the counter shows a lookup.
  EXPECT_FALSE(Get("/api/proof/" + upper + "?versions=true").j.contains("versions"));
  EXPECT_EQ(fake.versions.load(), 0);
  auto r = Get("/api/proof/" + upper + "?versions=1");
  EXPECT_EQ(fake.versions.load(), 1);
  ASSERT_TRUE(r.j.contains("versions")) << r.body;
  EXPECT_EQ(r.j["versions"][0]["hash"], Hash("c3"));
  EXPECT_EQ(Get("/api/proof/" + Hash("ee")).status, 404);
}

TEST_F(ApiTest, DetailCutsLongManifest) {
  store::Proof p = MakeProof(Hash("d1"), "pkg", "anchored", 1);
  p.Kind = 5;
  store_->PutProof(p);
  // The detail view joins two sources, the store's record under "proof" and this proof file under
  // "file", so both have to exist for the test.
  store::ProofFile f;
  f.File.Name = "pkg";
  f.File.Hash = p.Hash;
  f.File.ChunkRoot = p.Hash;
  core::Manifest m;
  for (int i = 0; i < 1000; ++i) m.Files.push_back({"f" + std::to_string(i), Hash("ab"), 1});
  f.File.Manifest = m;
  ASSERT_TRUE(store_->WriteProofFile(f));
  auto r = Get("/api/proof/" + p.Hash);
  ASSERT_EQ(r.status, 200) << r.body;
  // The manifest is cut to its first 300 entries, in order, and manifestTotal carries the real
  // number so the page can tell that some are left out.
  EXPECT_EQ(r.j["file"]["manifest"]["files"].size(), 300u);
  EXPECT_EQ(r.j["file"]["manifest"]["files"][299]["p"], "f299");
  EXPECT_EQ(r.j["manifestTotal"], 1000);
  // Only the number of chunks is reported, at the top level; the list itself is left out of
  // "file".
  EXPECT_EQ(r.j["chunks"], 0);
  EXPECT_FALSE(r.j["file"].contains("chunks"));
  EXPECT_FALSE(r.j.contains("bundle"));  // none arrived yet
  EXPECT_FALSE(r.j.contains("checks"));

  // 300 entries exactly: no cut, no total.
  m.Files.resize(300);
  f.File.Manifest = m;
  ASSERT_TRUE(store_->WriteProofFile(f));
  r = Get("/api/proof/" + p.Hash);
  EXPECT_EQ(r.j["file"]["manifest"]["files"].size(), 300u);
  EXPECT_FALSE(r.j.contains("manifestTotal"));
}

TEST_F(ApiTest, MalformedHashes) {
  struct Case {
    std::string hash;
    int pdf_status;
  };
  // Each hash breaks one rule: one character short, a letter outside hex, one character long.
  for (const Case& c : std::vector<Case>{{std::string(63, 'a'), 400}, {std::string(63, 'a') + "g", 400},
                                         {std::string(65, 'a'), 400}}) {
    auto pdf = Get("/api/proof/" + c.hash + "/cert.pdf");
    EXPECT_EQ(pdf.status, 400) << c.hash;
    EXPECT_EQ(pdf.j["error"], "bad_hash");
    EXPECT_EQ(pdf.j["message"], "bad hash");
    auto thumb = Get("/api/proof/" + c.hash + "/thumb.jpg");
    // The same bad hash gets a JSON error from the certificate route but a plain-text 404 from the
    // thumbnail route.
    EXPECT_EQ(thumb.status, 404) << c.hash;
    EXPECT_EQ(thumb.body, "404 page not found\n");
  }
  // A valid hash of an unknown proof: the certificate's own error.
  auto pdf = Get("/api/proof/" + Hash("ff") + "/cert.pdf");
  EXPECT_EQ(pdf.status, 400);
  // The status equals that of a malformed hash, so the error code is what shows that this one
  // passed the format check and failed later.
  EXPECT_EQ(pdf.j["error"], "local");
}

TEST_F(ApiTest, EvidenceKitOfAProof) {
  const std::string h = Hash("c7");
  store::ProofFile f;
  f.File.Name = "../report.pdf";  // only the last component, made safe, names the kit's files
  f.File.Hash = h;
  ASSERT_TRUE(store_->WriteProofFile(f));
  // Before the server answered there is no batch to prove anything with.
  EXPECT_EQ(Get("/api/proof/" + h + "/evidence.zip").status, 409);
  // Three refusals stay distinct: 409 for a proof file without a server answer, 404 for no proof
  // file, 400 for a malformed hash.
  EXPECT_EQ(Get("/api/proof/" + Hash("c8") + "/evidence.zip").status, 404);
  EXPECT_EQ(Get("/api/proof/" + std::string(63, 'a') + "/evidence.zip").status, 400);

  // The leaf is computed from these fields and the device id. The bundle below must state the same
  // values, since the kit is given only if the leaf worked out again equals the one in the bundle.
  core::Submit s;
  s.Hash = h;
  s.Kind = 2;
  s.CapturedAt = 1700000000000;
  s.Size = 5;
  s.ChunkRoot = Hash("c9");
  const std::string device(32, 'd');
  const std::string leaf = s.Leaf(device);
  const std::string sibling = Hash("ca");
  // A path of a single step is enough: leaf and sibling fold into the root. The step's flag must
  // match the "r" member in the bundle.
  const std::string root = *core::FoldPath(leaf, {core::PathStep{sibling, false}});
  // The answer is kept as JSON text, hence the dump(). The nested braces of "proof" make an array
  // holding one object, the single step.
  f.Proof = json{{"hash", h},           {"proto", "vrm1"},     {"kind", 2},      {"size", 5},
                 {"chunkRoot", s.ChunkRoot}, {"capturedAt", s.CapturedAt}, {"deviceId", device},
                 {"leaf", leaf},        {"proof", {{{"s", sibling}, {"r", false}}}}, {"root", root},
                 {"status", "anchored"}}
                .dump();
  ASSERT_TRUE(store_->WriteProofFile(f));
  auto r = Get("/api/proof/" + h + "/evidence.zip");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.find("Content-Type")->second, "application/zip");
  // The download's name carries the first 12 characters of the hash, here c70000000000.
  EXPECT_NE(r.headers.find("Content-Disposition")->second.find("Verimo_" + h.substr(0, 12) + "_evidence.zip"),
            std::string::npos);
  ASSERT_GT(r.body.size(), 4u);
  // The signature that opens a ZIP archive's first entry.
  EXPECT_EQ(r.body.substr(0, 4), std::string("PK\x03\x04", 4));
  // Every entry is a plain name, the leaf text is there byte for byte.
  for (const char* name : {"leaf.txt", "path.txt", "CHECK.txt"}) EXPECT_NE(r.body.find(name), std::string::npos) << name;
  // ZIP headers hold entry names uncompressed, so a search of the raw body can find them; the
  // "../" of the file name set above must not have got in.
  EXPECT_EQ(r.body.find("../"), std::string::npos);
  // A bundle whose leaf this computer does not arrive at gives no kit.
  json bad = json::parse(f.Proof);
  // A well-formed hash, but not the one that follows from the other fields, so the refusal comes
  // from the recomputation and not from a format check.
  bad["leaf"] = Hash("cb");
  f.Proof = bad.dump();
  ASSERT_TRUE(store_->WriteProofFile(f));
  EXPECT_EQ(Get("/api/proof/" + h + "/evidence.zip").status, 409);
}

TEST_F(ApiTest, ThumbnailRanges) {
  const std::string h = Hash("e1");
  std::string data(1000, '\0');
  // Since 7 is odd, the values repeat only after 256 bytes, so a slice taken at a slightly wrong
  // offset differs from the expected one.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the first request.
  std::ofstream(store_->ThumbPath(h), std::ios::binary) << data;

  auto whole = Get("/api/proof/" + h + "/thumb.jpg");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.Header("Cache-Control"), "max-age=3600");

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Both ends of a range count, so 10-19 is ten bytes. "-5" means the last five, and an end beyond
  // the file is cut to 999. A start at or past the size, 1000 included, gives 416 with the size
  // alone in Content-Range.
  for (const Case& c : std::vector<Case>{{"bytes=10-19", 206, "bytes 10-19/1000", data.substr(10, 10)},
                                         {"bytes=990-", 206, "bytes 990-999/1000", data.substr(990)},
                                         {"bytes=-5", 206, "bytes 995-999/1000", data.substr(995)},
                                         {"bytes=995-5000", 206, "bytes 995-999/1000", data.substr(995)},
                                         {"bytes=1000-", 416, "bytes */1000", ""},
                                         {"bytes=2000-2001", 416, "bytes */1000", ""}}) {
    auto r = Get("/api/proof/" + h + "/thumb.jpg", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
  // Unchanged since the browser's copy.
  auto again = Get("/api/proof/" + h + "/thumb.jpg", {{"If-Modified-Since", whole.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  // No thumbnail: plain 404.
  EXPECT_EQ(Get("/api/proof/" + Hash("e2") + "/thumb.jpg").status, 404);
}

TEST_F(ApiTest, ServerAddresses) {
  struct Case {
    std::string server;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://seal.example.org", true},
      {"https://seal.example.org:8443/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:9000/x", true},
      {"http://[::1]:7000", true},
      {"http://localhost", true},
      {"  https://padded.example  ", true},
      {"", true},
      {"http://seal.example.org", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://localhost:80@evil.example", false},
      {"http://[::1].evil.example", false},
      {"ftp://127.0.0.1", false},
      {"HTTP://127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a value left by the previous one cannot make a check pass.
    store_->UpdateSettings([](store::Settings& s) {
      s.Server = "https://before.example";
      s.Mode = "each";
    });
    // Mode travels in the same request to show that a refused address does not hold back the other
    // settings, even though the reply is 400.
    json body = {{"server", c.server}, {"mode", "package"}};
    auto r = Post("/api/settings", body.dump());
    store::Settings s = store_->Settings();
    EXPECT_EQ(s.Mode, "package") << c.server;  // kept either way
    if (c.accepted) {
      EXPECT_EQ(r.status, 200) << c.server << r.body;
      EXPECT_EQ(r.j["mode"], "package");
      EXPECT_NE(s.Server, "https://before.example") << c.server;
    } else {
      EXPECT_EQ(r.status, 400) << c.server;
      EXPECT_EQ(r.j["error"], "local");
      EXPECT_EQ(r.j["message"], "server must use https://");
      EXPECT_EQ(s.Server, "https://before.example") << c.server;
    }
  }
  // The empty address means the built-in default.
  Post("/api/settings", R"({"server":""})");
  // The running client must follow the stored setting, not just the file on disk.
  EXPECT_EQ(app_->Client()->Base(), store_->Settings().Server);
  EXPECT_TRUE(store_->Settings().Server.starts_with("https://"));
}

TEST_F(ApiTest, LanguageAndMode) {
  struct Case {
    std::string lang;
    std::string stored;
    bool automatic;
  };
  // A region is dropped (de-CH to de), case is ignored, and a language that is not offered becomes
  // en. An empty value turns automatic choice on: the stored value stays empty while the state
  // reports the language in effect.
  for (const Case& c : std::vector<Case>{{"de-CH", "de", false}, {"pt", "en", false}, {"", "", true}, {"FR", "fr", false}}) {
    auto r = Post("/api/settings", json{{"lang", c.lang}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.j["lang"], c.stored) << c.lang;
    auto st = Get("/api/state");
    EXPECT_EQ(st.j["langAuto"], c.automatic) << c.lang;
    EXPECT_EQ(st.j["lang"], c.automatic ? "en" : c.stored) << c.lang;
  }
  // An unknown mode is ignored, not refused: status 200 and not one setting changed. Matching is
  // exact, so "Each" does not count as "each". A value of the wrong type or broken JSON, by
  // contrast, gives 400.
  const store::Settings before = store_->Settings();
  for (const char* mode : {"folder", "Each", ""}) {
    auto r = Post("/api/settings", json{{"mode", mode}}.dump());
    EXPECT_EQ(r.status, 200) << mode;
    EXPECT_EQ(store_->Settings(), before) << mode;
  }
  EXPECT_EQ(Post("/api/settings", R"({"mode":5})").status, 400);
  EXPECT_EQ(Post("/api/settings", R"({"mode":)").status, 400);
}

TEST_F(ApiTest, OpenVerifyRefusesPlainHttp) {
  store_->PutProof(MakeProof(Hash("f1"), "a.txt", "anchored", 1));
  // A loopback http address is accepted as a seal server, yet a link built from it may not be
  // opened: that step asks for https.
  app_->SetServer("http://127.0.0.1:9");
  auto r = Post("/api/proof/" + Hash("f1") + "/open-verify");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.j["error"], "unsafe_url");
  EXPECT_EQ(r.j["message"], "refusing to open a non-https URL");
  app_->SetServer("https://seal.example.org/");
  r = Post("/api/proof/" + Hash("f1") + "/open-verify");
  EXPECT_EQ(r.status, 200) << r.body;
  // The base address ends in a slash, and the link must not get a second one.
  EXPECT_EQ(r.j["url"], "https://seal.example.org/v/" + Hash("f1"));
  // A stored https link wins.
  store_->UpdateProof(Hash("f1"), [](store::Proof& p) { p.VerifyURL = "https://other.example/v/x"; });
  EXPECT_EQ(Post("/api/proof/" + Hash("f1") + "/open-verify").j["url"], "https://other.example/v/x");
  // The record holds no transaction link, and that is refused with the same code as a link that is
  // not https.
  EXPECT_EQ(Post("/api/proof/" + Hash("f1") + "/open-tx").j["error"], "unsafe_url");
  EXPECT_EQ(Post("/api/proof/" + Hash("f1") + "/nonsense").j["message"], "unknown action");
  // With both proof and action unknown, the proof is reported, so it is looked up first.
  EXPECT_EQ(Post("/api/proof/" + Hash("f9") + "/nonsense").j["message"], "unknown proof");
  EXPECT_EQ(Post("/api/proof/" + Hash("f1") + "/reveal-file").j["message"], "no local path");
}

TEST_F(ApiTest, SameFolderWatchedTwice) {
  std::filesystem::create_directories(dir_ / "watched");
  auto first = Post("/api/watches", json{{"path", dir_ / "watched"}, {"recursive", true}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  // The trailing slash does not make it another folder. The second request returns the existing
  // watch, same id and still recursive, instead of adding one.
  auto second = Post("/api/watches", json{{"path", dir_ / "watched/"}, {"patterns", "pdf"}}.dump());
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.j["id"], first.j["id"]);
  EXPECT_EQ(second.j["recursive"], true);
  auto list = Get("/api/watches");
  EXPECT_EQ(list.j["watches"].size(), 1u);
  EXPECT_TRUE(list.j["status"].is_object());
  EXPECT_TRUE(list.j["events"].is_array());

  const std::string id = first.j["id"];
  EXPECT_EQ(Post("/api/watches/" + id, R"({"paused":true})").status, 200);
  EXPECT_TRUE(store_->Settings().Watches[0].Paused);
  EXPECT_TRUE(store_->Settings().Watches[0].Recursive);  // absent members stay
  EXPECT_EQ(Post("/api/watches/0000000000000000", R"({"paused":true})").j["message"], "unknown watch");
  EXPECT_EQ(Delete("/api/watches/" + id).status, 200);
  // Deleting a watch that is already gone succeeds too, so a repeated request does no harm.
  EXPECT_EQ(Delete("/api/watches/" + id).status, 200);
  EXPECT_TRUE(store_->Settings().Watches.empty());
  EXPECT_EQ(Post("/api/watches", json{{"path", dir_ / "missing"}}.dump()).status, 400);
}

TEST_F(ApiTest, JobsAndUploads) {
  EXPECT_EQ(Get("/api/jobs/nothere").j["message"], "unknown job");
  EXPECT_EQ(Post("/api/seal", R"({"paths":[]})").j["message"], "nothing to seal");
  EXPECT_EQ(Post("/api/seal", R"({"paths":"x"})").status, 400);
  // The job "x" does not exist either; the message shows that the index is checked before the job.
  auto up = Post("/api/upload?job=x", "abc");
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.j["error"], "bad_json");
  EXPECT_EQ(up.j["message"], "i missing");

  // Announces two files of 5 and 3 bytes; the uploads below must add up to these sizes, 8 bytes in
  // all.
  auto job = Post("/api/jobs", R"({"kind":"verify","files":[{"path":"d/a.txt","size":5},{"path":"d/b.txt","size":3}]})");
  ASSERT_EQ(job.status, 200) << job.body;
  const std::string id = job.j["job"];
  // Valid indexes are 0 and 1 here.
  EXPECT_EQ(Post("/api/upload?job=" + id + "&i=7", "abc").j["message"], "bad index");
  EXPECT_EQ(Post("/api/upload?job=" + id + "&i=0", "abcde").status, 200);
  // The body streams in pieces as the client sends it.
  auto chunked = cli_->Post(
      "/api/upload?job=" + id + "&i=1",
      [](size_t offset, httplib::DataSink& sink) {
        // One byte per call, at offsets 0, 1 and 2; the third call also ends the body, which makes
        // the 3 bytes announced for the second file.
        sink.write("x", 1);
        if (offset >= 2) sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200) << chunked->body;
  auto view = Get("/api/jobs/" + id);
  EXPECT_EQ(view.j["id"], id);
  EXPECT_EQ(view.j["filesDone"], 2);
  EXPECT_EQ(view.j["bytesDone"], 8);
  EXPECT_TRUE(view.j["proofs"].is_array());
}

TEST_F(ApiTest, NoRouteAnswers501) {
  // Walks the route table itself, so a new route is covered without a change here. A new kind of
  // placeholder, however, must be added to the substitutions below.
  for (const Route& route : kRoutes) {
    std::string path(route.pattern);
    for (auto [from, to] : {std::pair{"{id}", "abc"}, {"{hash}", "0123"}, {"{action}", "retry"}}) {
      if (auto at = path.find(from); at != std::string::npos) path.replace(at, std::string_view(from).size(), to);
    }
    if (route.name == "hQuit" || route.name == "hUninstall" || route.name == "hInstall") continue;  // below
    Reply r;
    if (route.method == "GET") r = Get(path);
    else if (route.method == "DELETE") r = Delete(path);
    else r = Post(path, "{}");
    // The made-up id and hash lead many handlers to answer with an error, which is fine; only 501
    // or no answer at all counts as a failure.
    EXPECT_NE(r.status, 501) << route.method << " " << path << " " << r.body;
    EXPECT_NE(r.status, 0) << route.method << " " << path;
  }
  // Asked last, so that quitting cannot disturb the routes tried above.
  EXPECT_EQ(Post("/api/quit").j, (json{{"ok", true}}));
}

TEST_F(ApiTest, AcceptedSocketsHaveNoDelay) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get("/ipc/ping").status, 200);
  // A second client forces at least one more connection.
  httplib::Client other("127.0.0.1", server_->Port());
  other.set_default_headers({{"X-VRM-Token", server_->Token()}});
  ASSERT_EQ(other.Get("/api/state")->status, 200);
  std::lock_guard lk(mu_);
  // Without this the loop below would pass even if the callback had never run.
  ASSERT_FALSE(nodelay_.empty());
  for (int v : nodelay_) EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace verimo::ui
