#include "api/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "base/strings.h"
#include "core/device_key.h"
#include "fake_server.h"
#include "testutil/timing.h"
#include "wire/json_slice.h"

namespace verimo::api {
namespace {

using namespace wire;
using testing::FakeServer;
using testing::Recorded;
using testing::Reply;
using std::chrono::milliseconds;

// Distinct values, so a result that lands on the wrong item or path shows up as a wrong hash. Each
// is 64 characters drawn from the hex digits.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');
const std::string kH3(64, 'c');

// A bundle as a server might lay it out: odd spacing, escapes and members
// in their order. Raw must keep every byte of it.
std::string BundleText(const std::string& hash, const std::string& label = "caf\\u00e9") {
  // The label is pasted in as JSON source, not as plain text: the default reaches the client as a
  // backslash escape and must decode to "café" while Raw keeps the escape. The text starts at its
  // brace and ends at its brace, so callers can embed it in a larger answer and still compare Raw
  // with this exact string.
  return "{ \"hash\" : \"" + hash + R"(", "proto":"vrm1", "kind":2,"size":5, "mime":"text/plain",
    "chunkRoot":")" + hash + R"(", "vfp":null, "label":")" + label + R"(", "prev":null,
    "capturedAt":1760000000000, "deviceId":"0123456789abcdef0123456789abcdef",
    "publicKey":{"kty":"EC","crv":"P-256","x":"AAAA","y":"BBBB"}, "signature":null, "message":null,
    "leaf":"1111111111111111111111111111111111111111111111111111111111111111",
    "proof":[ {"s":"2222222222222222222222222222222222222222222222222222222222222222","r":true} ],
    "root":"3333333333333333333333333333333333333333333333333333333333333333", "status":"sealed",
    "kindLabel":"File", "next":["4444"], "receivedAt":1760000000001, "platform":"linux",
    "signer":{"name":"Ann","domain":"ann.example","verified":true,"verifiedAt":7},
    "manifest": {"v":"vrm1-pkg",  "files":[]}, "revoked":false, "network":"casper-test",
    "batch":{"id":3,"leafCount":2,"network":"casper-test","txHash":"","txUrl":"","submittedAt":9,
      "anchoredAt":0,"blockHeight":0,"blockHash":"","contractHash":""},
    "verifyUrl":"http://127.0.0.1/v/x", "duplicate":true })";
}

// Built anew for each call, because the deadline is a point in time: a shared Context would leave
// later calls less than the full 20 seconds.
Context Ctx() { return Context::WithTimeout(milliseconds(20000)); }

// A port on which nothing listens.
int ClosedPort() {
  // The port in the zeroed address is 0, which makes the kernel pick a free one. It has to be read
  // back with getsockname before the close; afterwards a connection to it is refused rather than
  // left waiting.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A socket that accepts connections into its backlog and never answers.
struct SilentListener {
  int fd = -1;
  int port = 0;
  // There is no accept call on purpose. The kernel completes the handshake for connections in the
  // backlog, so a client connects and sends normally and then waits for an answer, which a refused
  // connection could not reproduce.
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// ---------------------------------------------------------------------------
// The error table

TEST(ClientErrors, MapsFailedAnswers) {
  // The expected text is the code, a colon and the message. With no usable code in the body, the
  // code becomes "server" and the message "HTTP" plus the status.
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string code;
    std::string text;
    bool retryable;
  };
  // The rows separate code from status. bad_signature is final at 400 but retryable at 503, and
  // rate_limit is retryable at 429. A 400 with an empty code falls back to "server" and becomes
  // retryable, although a 400 with a code of its own is not. A numeric "error" member counts as no
  // code, and a missing message leaves the text ending in "unauthorized: ".
  const std::vector<Case> cases = {
      {404, R"({"error":"not_found","message":"no such seal"})", "application/json", "not_found",
       "not_found: no such seal", false},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html", "server", "server: HTTP 502", true},
      {400, R"({"error":"bad_signature","message":"signature does not verify"})", "application/json",
       "bad_signature", "bad_signature: signature does not verify", false},
      {503, R"({"error":"bad_signature","message":"later"})", "application/json", "bad_signature",
       "bad_signature: later", true},
      {429, R"({"error":"rate_limit","message":"slow down"})", "application/json", "rate_limit",
       "rate_limit: slow down", true},
      {400, R"({"error":"","message":"empty code"})", "application/json", "server", "server: HTTP 400", true},
      {401, R"({"error":"unauthorized"})", "application/json", "unauthorized", "unauthorized: ", false},
      {500, R"({"error":"bad_json","message":"x"})", "application/json", "bad_json", "bad_json: x", true},
      {418, R"({"error":5})", "application/json", "server", "server: HTTP 418", true},
  };
  FakeServer srv;
  Client c(srv.URL());
  for (const auto& k : cases) {
    // The handler holds k by reference, which works because the call below finishes within the
    // same pass and the next pass installs a new handler before calling again.
    srv.SetHandler([&](const Recorded&) { return Reply{k.status, k.body, k.type}; });
    auto r = c.Verify(Ctx(), kH1, "", "");
    ASSERT_FALSE(r) << k.body;
    EXPECT_EQ(r.error().code, k.code) << k.body;
    EXPECT_EQ(r.error().message, k.text) << k.body;
    EXPECT_EQ(r.error().status, k.status) << k.body;
    EXPECT_EQ(Retryable(r.error()), k.retryable) << k.body;
    // Callers add context to errors on the way up, so the code and status have to be recoverable
    // from the wrapped error as well as from the original.
    auto se = AsServerError(base::Wrap("verify: ", r.error()));
    ASSERT_TRUE(se);
    EXPECT_EQ(se->Code, k.code);
    EXPECT_EQ(se->Status, k.status);
  }
}

TEST(ClientErrors, ServerMessageSurvivesWrapping) {
  FakeServer srv([](const Recorded&) { return Reply{404, R"({"error":"not_found","message":"no such seal"})"}; });
  auto r = Client(srv.URL()).Verify(Ctx(), kH1, "", "");
  ASSERT_FALSE(r);
  // Wrapping only extends the outer text. The Message inside the server error stays as the server
  // sent it, with neither the "verify: " prefix nor the code in front.
  auto wrapped = base::Wrap("verify: ", r.error());
  EXPECT_EQ(wrapped.message, "verify: not_found: no such seal");
  EXPECT_EQ(AsServerError(wrapped)->Message, "no such seal");
  // An error made locally has no server part, so the lookup comes back empty. It still counts as
  // retryable, so Retryable must not treat a missing server error as a final refusal.
  EXPECT_FALSE(AsServerError(base::Err("batch must contain 1–500 items")));
  EXPECT_TRUE(Retryable(base::Err("encoding failed")));
}

TEST(ClientErrors, UnbuildableRequestIsLocal) {
  // The space in the host makes the URL invalid. That gets its own code, "local", to keep it apart
  // from "offline", which is for a request that could be formed but got no answer.
  auto r = Client("http://bad host:1").Stats(Ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "local");
  EXPECT_EQ(r.error().status, 0);
}

TEST(ClientErrors, NoConnectionIsOffline) {
  auto r = Client("http://127.0.0.1:" + std::to_string(ClosedPort())).Stats(Ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "offline");
  EXPECT_EQ(r.error().status, 0);
  // Just the start is compared, since the port differs from run to run and the rest of the text
  // depends on how the connection failed.
  EXPECT_TRUE(base::HasPrefix(r.error().message, "offline: Get \"http://127.0.0.1:")) << r.error().message;
  EXPECT_TRUE(Retryable(r.error()));
}

TEST(ClientErrors, UndecodableSuccessIsServer) {
  struct Case {
    std::string body;
    std::string prefix;
  };
  // Three ways for a 200 to be useless: no JSON at all, an object whose kind is a string where a
  // number belongs, and valid JSON that is not an object. The second row also pins the start of
  // the decoder's own message.
  const Case cases[] = {
      {"<html>hello</html>", "server: invalid response: "},
      {R"({"hash":"x","kind":"two"})", "server: invalid response: json: cannot unmarshal string"},
      {"[1,2]", "server: invalid response: "},
  };
  FakeServer srv;
  Client c(srv.URL());
  for (const auto& k : cases) {
    srv.SetHandler([&](const Recorded&) { return Reply{200, k.body}; });
    auto r = c.Proof(Ctx(), kH1);
    ASSERT_FALSE(r) << k.body;
    EXPECT_EQ(r.error().code, "server");
    // The status stays 200 because an answer did arrive; 0 is what the cases without an answer
    // report.
    EXPECT_EQ(r.error().status, 200);
    EXPECT_TRUE(base::HasPrefix(r.error().message, k.prefix)) << r.error().message;
  }
}

// ---------------------------------------------------------------------------
// Limits: the caller's deadline, cancellation, the answer size

TEST(ClientLimits, SilentServerEndsAtCallersDeadline) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  // The connection itself succeeds here, so the wait for the answer is what the 300 ms must cut
  // short.
  auto r = Client(silent.URL()).Stats(Context::WithTimeout(milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "offline");
  EXPECT_TRUE(base::HasSuffix(r.error().message, "context deadline exceeded")) << r.error().message;
  // Far below the client's own 40 s limit: the caller's deadline ended it.
  if (testutil::kRealTimeBounds) {
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(ClientLimits, ExpiredContextSendsNothing) {
  FakeServer srv;
  Context ctx;
  // Set by hand to a moment already past, so the deadline has expired before the call begins. The
  // empty recording below shows that it is checked before sending, while the caller still sees the
  // usual "offline" code.
  ctx.deadline = std::chrono::steady_clock::now() - milliseconds(1);
  auto r = Client(srv.URL()).Stats(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "offline");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(ClientLimits, CancellationEndsARunningRequest) {
  // Context can be cancelled through an atomic flag or through a stop token. Each gets its own
  // pass with a fresh server, and both must end in the same error.
  for (bool use_stop_token : {false, true}) {
    // Declared before the server because locals are destroyed in reverse order: the server's
    // destructor joins its thread first, while the mutex and condition variable used by the
    // handler still exist.
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, release = false;
    // Reports that the request has arrived, then holds the answer back. This keeps the call in
    // flight until the test has cancelled it.
    FakeServer srv([&](const Recorded&) {
      std::unique_lock lock(mu);
      arrived = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return Reply{200, "{}"};
    });
    std::atomic<bool> flag{false};
    std::stop_source source;
    // The token is passed in both passes, but a stop is requested only in the second. In the
    // first, the flag alone can end the call.
    Context ctx = Context::WithTimeout(milliseconds(30000), use_stop_token ? nullptr : &flag, source.get_token());
    Client c(srv.URL());
    auto call = std::async(std::launch::async, [&] { return c.Stats(ctx); });
    {
      std::unique_lock lock(mu);
      // Cancelling before the request arrived would test the refusal to send, as the expired
      // deadline does, and not the interruption of a running call.
      cv.wait(lock, [&] { return arrived; });
    }
    if (use_stop_token) source.request_stop();
    else flag = true;
    // release is still false at this point, so the call can return only because it was cancelled,
    // or at worst at its 30 second deadline, which the message check below would catch.
    auto r = call.get();
    {
      // Must come before the assertions: a failed ASSERT returns from the test at once, and the
      // server's destructor would then wait for a handler that nobody wakes.
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "offline");
    EXPECT_TRUE(base::HasSuffix(r.error().message, "context canceled")) << r.error().message;
  }
}

TEST(ClientLimits, AnswerIsReadUpTo64MiB) {
  // Bytes beyond the limit are not read: trailing garbage there cannot spoil
  // the answer, which proves where reading stopped.
  std::string body = BundleText(kH1);
  // Pads with spaces to exactly kMaxAnswer bytes, so the garbage starts at the first byte past the
  // limit. Spaces after a JSON value are legal; reading even one byte further would make the
  // answer invalid.
  body.append(Client::kMaxAnswer - body.size(), ' ');
  body += "garbage that is never read";
  FakeServer srv([&](const Recorded&) { return Reply{200, body}; });
  auto r = Client(srv.URL()).Proof(Ctx(), kH1);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  // The padding belongs to the answer and not to the bundle, so Raw ends at the closing brace.
  EXPECT_EQ((*r)->Raw, BundleText(kH1));
}

// ---------------------------------------------------------------------------
// Requests

TEST(ClientRequests, HeadersAndPaths) {
  FakeServer srv;
  // The extra slashes at the end of the base URL must not reach the request: the recorded path is
  // "/api/stats", with a single slash. With no handler set, the server answers "{}", which all
  // three calls accept.
  Client c(srv.URL() + "//");
  ASSERT_TRUE(c.Stats(Ctx()));
  ASSERT_TRUE(c.Verify(Ctx(), kH1, "", ""));
  // The question mark is the telling character. Sent unescaped it would start a query, and the
  // recorded path would stop at "a/b".
  ASSERT_TRUE(c.Proof(Ctx(), "a/b?c"));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/stats");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Verimo-Linux/3.0.0");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/api/verify");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "Verimo-Linux/3.0.0");
  // A hash is one path segment whatever it holds.
  EXPECT_EQ(reqs[2].path, "/api/proof/a/b?c");
}

TEST(ClientRequests, ProofKeepsTheBytesSent) {
  // Answers by path: kH2 is unknown, kH3 is revoked, and anything else gets a bundle with
  // whitespace around it that must not end up in Raw.
  FakeServer srv([](const Recorded& r) {
    if (r.path == "/api/proof/" + kH2) return Reply{404, R"({"error":"not_found","message":"unknown"})"};
    if (r.path == "/api/proof/" + kH3) return Reply{410, R"({"error":"revoked","message":"gone"})"};
    return Reply{200, "\n  " + BundleText(kH1) + " \n"};
  });
  Client c(srv.URL());
  auto b = c.Proof(Ctx(), kH1);
  ASSERT_TRUE(b) << b.error().message;
  // Two layers to check: the outer result says whether the call worked, the inner one whether
  // there is a bundle. Testing only the outer one would take "not found" for a find.
  ASSERT_TRUE(*b);
  const Bundle& got = **b;
  EXPECT_EQ(got.Raw, BundleText(kH1));
  EXPECT_EQ(got.Hash, kH1);
  EXPECT_EQ(got.Label, "café");
  EXPECT_FALSE(got.Vfp);
  EXPECT_EQ(got.Size, 5);
  ASSERT_EQ(got.Proof.size(), 1u);
  EXPECT_TRUE(got.Proof[0].R);
  ASSERT_TRUE(got.Signer);
  EXPECT_EQ(got.Signer->Domain, "ann.example");
  // The double space shows that the manifest is kept as the bytes received, not as a value written
  // out again.
  EXPECT_EQ(got.Manifest, R"({"v":"vrm1-pkg",  "files":[]})");
  ASSERT_TRUE(got.Batch);
  EXPECT_EQ(got.Batch->ID, 3);
  EXPECT_TRUE(got.Duplicate);
  EXPECT_EQ(FieldsOf(got).Status, "sealed");

  // not_found: neither a bundle nor an error; other codes are errors.
  auto none = c.Proof(Ctx(), kH2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto gone = c.Proof(Ctx(), kH3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "revoked");
}

// Builds an item whose fields agree with each other; a package also carries a manifest listing one
// file of the same size, 12. The signature is a filler, which is enough because the fake server
// does not check it.
SubmitItem Item(const std::string& hash, bool package = false) {
  SubmitItem it;
  it.Hash = hash;
  it.Kind = package ? core::kKindPackage : core::kKindFile;
  it.CapturedAt = 1760000000000;
  it.Size = 12;
  it.Mime = package ? std::string(core::kPackageMime) : "text/plain";
  it.ChunkRoot = hash;
  it.Signature = "c2ln";
  if (package) it.Manifest = core::BuildManifest({{"p/a.txt", kH2, 12}});
  return it;
}

TEST(ClientSubmit, RefusesBadSizesWithoutARequest) {
  FakeServer srv;
  Client c(srv.URL());
  // The values just outside the permitted range of 1 to 500. Both must be refused before any
  // request goes out, with a plain local error that has no code in front of its text.
  for (size_t n : {size_t{0}, size_t{501}}) {
    std::vector<SubmitItem> items(n, Item(kH1));
    auto r = c.SubmitBatch(Ctx(), items, core::JWK{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "batch must contain 1–500 items");
    EXPECT_TRUE(Retryable(r.error()));
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(ClientSubmit, CountMismatchFailsTheWholeBatch) {
  // Two results for three items. Results are matched to items by position alone, so with a short
  // list there is no telling which item was left out, and the whole call fails. The error carries
  // status 0 even though the HTTP answer was 200.
  FakeServer srv([](const Recorded&) {
    return Reply{200, "{\"results\":[" + BundleText(kH1) + "," + BundleText(kH2) + "]}"};
  });
  auto r = Client(srv.URL()).SubmitBatch(Ctx(), {Item(kH1), Item(kH2), Item(kH3)}, core::JWK{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "server");
  EXPECT_EQ(r.error().message, "server: result count mismatch");
  EXPECT_EQ(r.error().status, 0);
}

TEST(ClientSubmit, ResultsByPositionWithEachEntrysOwnBytes) {
  const std::string b1 = BundleText(kH1, "one");
  // In JSON this label contains an escaped quote. Code that took the quote for the end of the
  // string would lose track of the nesting and cut the entry in the wrong place.
  const std::string b3 = BundleText(kH3, "th\\\"ree");
  FakeServer srv([&](const Recorded&) {
    // Five entries with different whitespace between them: a bundle, a refusal, a bundle, an
    // object with a kind of the wrong type, and null. None of that whitespace may show up in an
    // entry's Raw.
    return Reply{200, "{\"results\": [\n " + b1 +
                          " ,{\"error\":\"bad_signature\",\"message\":\"signature does not verify\"},\t" + b3 +
                          ",{\"hash\":\"x\",\"kind\":\"two\"}, null\n]}"};
  });
  core::JWK jwk;
  jwk.X = "xx";
  jwk.Y = "yy";
  std::vector<SubmitItem> items = {Item(kH1), Item(kH2), Item(kH3, true), Item(std::string(64, 'd')),
                                   Item(std::string(64, 'e'))};
  auto r = Client(srv.URL()).SubmitBatch(Ctx(), items, jwk);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].Hash, kH1);
  ASSERT_TRUE((*r)[0].Bundle);
  EXPECT_EQ((*r)[0].Bundle->Raw, b1);
  EXPECT_FALSE((*r)[0].Err);
  ASSERT_TRUE((*r)[1].Err);
  EXPECT_FALSE((*r)[1].Bundle);
  EXPECT_EQ((*r)[1].Err->code, "bad_signature");
  EXPECT_EQ((*r)[1].Err->message, "bad_signature: signature does not verify");
  // The HTTP answer was 200, but the refused entry is given 400. That makes it final under the
  // same rule as a refused single request, so Retryable gives false.
  EXPECT_EQ((*r)[1].Err->status, 400);
  EXPECT_FALSE(Retryable(*(*r)[1].Err));
  ASSERT_TRUE((*r)[2].Bundle);
  EXPECT_EQ((*r)[2].Bundle->Raw, b3);
  EXPECT_EQ((*r)[2].Bundle->Label, "th\"ree");
  // An entry that is not a bundle object is a failure of that item, not an
  // empty bundle.
  for (size_t i : {3, 4}) {
    ASSERT_TRUE((*r)[i].Err) << i;
    EXPECT_EQ((*r)[i].Err->code, "server");
    EXPECT_FALSE((*r)[i].Bundle);
  }

  // What was sent: the items in their fixed member order, the key, the platform.
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/submit/batch");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["publicKey"]["x"], "xx");
  EXPECT_EQ(body["publicKey"]["kty"], "EC");
  ASSERT_EQ(body["items"].size(), 5u);
  // Cuts the first item out of the raw body, from the brace after the opening bracket to the first
  // closing brace. This works because a file item has no nested object; the package at index 2
  // does.
  std::string first = reqs[0].body.substr(reqs[0].body.find("[{") + 1);
  first = first.substr(0, first.find('}') + 1);
  // Compared as text because member order matters here, and a parsed value would hide it. It also
  // shows that a file item has no manifest member at all, not even a null one.
  EXPECT_EQ(first, "{\"proto\":\"vrm1\",\"hash\":\"" + kH1 + "\",\"kind\":2,\"capturedAt\":1760000000000,"
                   "\"size\":12,\"mime\":\"text/plain\",\"chunkRoot\":\"" + kH1 + "\",\"signature\":\"c2ln\"}");
  EXPECT_EQ(body["items"][2]["manifest"]["files"][0]["p"], "p/a.txt");
  // Parsing with nlohmann::json sorts the members, so the manifest's bytes are sliced from the
  // body instead and compared with the canonical form.
  auto sent = ElementBytes(*MemberBytes(reqs[0].body, "items"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(MemberBytes((*sent)[2], "manifest"), items[2].Manifest->Canonical());
}

TEST(ClientVerify, NullMembersAndOptionalKeys) {
  const std::string same = BundleText(kH2);
  FakeServer srv;
  Client c(srv.URL());
  srv.SetHandler([&](const Recorded&) {
    return Reply{200, "{\"exact\" : null, \"sameChunks\":  " + same +
                          ", \"similar\":[{\"hash\":\"" + kH3 + "\",\"distance\":12,\"kindLabel\":\"File\","
                          "\"receivedAt\":5}]}"};
  });
  auto v = c.Verify(Ctx(), kH1, "", "");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_FALSE(v->Exact);
  ASSERT_TRUE(v->SameChunks);
  EXPECT_EQ(v->SameChunks->Raw, same);
  ASSERT_EQ(v->Similar.size(), 1u);
  EXPECT_EQ(v->Similar[0].Distance, 12);

  // An exact match that fails to decode, an answer cut short and one that
  // is no object are server errors, never "no match".
  for (const char* body : {R"({"exact":{"kind":"two"},"similar":[]})", "not json", R"({"exact":null,"sim)", "[]"}) {
    srv.SetHandler([&](const Recorded&) { return Reply{200, body}; });
    // Varies the optional arguments along with the body. Answers that start with a brace are
    // requested with a chunk root and the others without one, which gives the two request shapes
    // compared below.
    v = c.Verify(Ctx(), kH1, body[0] == '{' ? "root" : "", "vfp");
    ASSERT_FALSE(v) << body;
    EXPECT_EQ(v.error().code, "server") << body;
  }

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Empty optional arguments are left out of the body rather than sent as empty strings.
  EXPECT_EQ(reqs[0].body, "{\"hash\":\"" + kH1 + "\"}");
  EXPECT_EQ(reqs[1].body, "{\"hash\":\"" + kH1 + "\",\"chunkRoot\":\"root\",\"vfp\":\"vfp\"}");
  EXPECT_EQ(reqs[2].body, "{\"hash\":\"" + kH1 + "\",\"vfp\":\"vfp\"}");
}

TEST(ClientVerify, BatchInGroupsOfAThousand) {
  auto answer = [](const Recorded& r) {
    auto hashes = nlohmann::json::parse(r.body)["hashes"];
    // Starts as an object because a default json value is null, and a group without hashes would
    // then be answered with null instead of an empty set.
    nlohmann::json results = nlohmann::json::object();
    for (const auto& h : hashes)
      results[h.get<std::string>()] = {{"hash", h}, {"status", "anchored"}, {"label", nullptr}};
    return Reply{200, nlohmann::json{{"results", results}}.dump()};
  };
  FakeServer srv(answer);
  Client c(srv.URL());
  std::vector<std::string> hashes;
  // Zero-padded numbers give 2500 different 64-character keys. The result is looked up by hash, so
  // duplicates would shrink it and spoil the count below.
  for (int i = 0; i < 2500; ++i) hashes.push_back(base::Sprintf("%064d", i));
  auto r = c.VerifyBatch(Ctx(), hashes);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 2500u);
  EXPECT_EQ(r->at(hashes[2499]).Status, "anchored");
  EXPECT_FALSE(r->at(hashes[0]).Label);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& q : reqs) sizes.push_back(nlohmann::json::parse(q.body)["hashes"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  // Together with the sizes 1000, 1000 and 500, this shows that the second group starts right
  // where the first ended.
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["hashes"][0], hashes[1000]);

  // The first failing group ends the whole call.
  int calls = 0;
  srv.SetHandler([&](const Recorded& q) {
    if (++calls == 2) return Reply{503, R"({"error":"server","message":"busy"})"};
    return answer(q);
  });
  r = c.VerifyBatch(Ctx(), hashes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "server: busy");
  // Two calls mean that the third group was not sent and the 503 was not retried, although such an
  // error counts as retryable. The first group's results are not returned either.
  EXPECT_EQ(calls, 2);

  // The recording keeps growing over the test, so the empty list is judged by the count not
  // changing.
  size_t before = srv.Requests().size();
  r = c.VerifyBatch(Ctx(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST(ClientIdentity, SignsTheClaim) {
  auto key = core::NewKey();
  ASSERT_TRUE(key);
  FakeServer srv([&](const Recorded& r) {
    auto b = nlohmann::json::parse(r.body);
    return Reply{200, nlohmann::json{{"deviceId", key->DeviceID()},
                                     {"name", b["name"]},
                                     {"domain", b["domain"]},
                                     {"verified", false},
                                     {"verifiedAt", 0},
                                     {"proofs", 4},
                                     {"wellKnown", "verimo-device=" + key->DeviceID()}}
                          .dump()};
  });
  // A fixed clock makes the timestamp predictable; it has to be the same number in the "ts" member
  // and at the end of the signed text.
  auto clock = std::make_shared<base::FakeClock>(1760000000123);
  Client c(srv.URL(), "", clock);
  // The name contains the character that separates the parts of the signed text. It goes in
  // unchanged, giving "vrm1-id|Ann | Co|ann.example|1760000000123".
  auto id = c.SetIdentity(Ctx(), *key, "Ann | Co", "ann.example");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->Proofs, 4);
  EXPECT_EQ(id->WellKnown, "verimo-device=" + key->DeviceID());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/identity");
  auto b = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(b["ts"], 1760000000123);
  EXPECT_EQ(b["platform"], "linux");
  // The signature is checked with the key taken from the request, after that key has been found
  // equal to the signer's, so the body is shown to be verifiable on its own.
  auto jwk = core::JWKFromJson(b["publicKey"]);
  ASSERT_TRUE(jwk);
  EXPECT_EQ(*jwk, key->JWK());
  EXPECT_TRUE(core::VerifySignature(*jwk, "vrm1-id|Ann | Co|ann.example|1760000000123",
                                    b["signature"].get<std::string>()));

  // An empty key cannot sign: nothing is sent.
  auto bad = c.SetIdentity(Ctx(), core::Key{}, "Ann", "");
  EXPECT_FALSE(bad);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(ClientVersions, ChainOldestFirst) {
  FakeServer srv([](const Recorded& r) {
    // Any other path gets a 404, so the test passes only if the requested hash is in the path.
    if (r.path != "/api/versions/" + kH2) return Reply{404, R"({"error":"not_found","message":"unknown"})"};
    return Reply{200, "{\"chain\":[{\"hash\":\"" + kH1 + "\",\"status\":\"anchored\"},{\"hash\":\"" + kH2 +
                          "\",\"status\":\"sealed\",\"size\":3}]}"};
  });
  auto chain = Client(srv.URL()).Versions(Ctx(), kH2);
  ASSERT_TRUE(chain) << chain.error().message;
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].Hash, kH1);
  EXPECT_EQ((*chain)[1].Size, 3);
  // The first entry has no size member, and that must stay distinct from a size of zero.
  EXPECT_FALSE((*chain)[0].Size);
}

}  // namespace
}  // namespace verimo::api
