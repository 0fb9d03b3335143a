/*
 * Starts real servers on the loopback interface and checks their answers over HTTP: guards,
 * headers, bodies, launch codes, opening of windows, ports and shutdown. The ServerTest fixture
 * runs Serve() on its own thread with a fake clock; its tests register handlers, send requests
 * through httplib or a raw socket and compare the replies. Handlers run while the test thread goes
 * on, so state shared with them is atomic or held under a mutex. Tests outside the fixture build
 * their own servers. The tests that open a window change PATH and VERIMO_NO_BROWSER for the whole
 * process and set them back before they end.
 */
#include "ui/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "core/manifest.h"
#include "core/seal_record.h"
#include "i18n/i18n.h"
#include "ui/assets.h"

namespace verimo::ui {
namespace {

using namespace std::chrono_literals;

// The server's log lines, kept for the test to read.
struct Lines : base::Logger {
  // Guards lines. A test that reads lines directly, without Take(), has to lock it itself.
  std::mutex mu;
  std::vector<std::string> lines;
  void Log(std::string_view m) override {
    std::lock_guard lock(mu);
    lines.emplace_back(m);
  }
  // Returns what was logged since the last call and leaves the list empty, so a loop can check
  // each round on its own.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// A raw exchange over one connection, for requests an HTTP client will not
// send (odd Host headers, odd methods) and for hanging up early.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds without data make recv fail, so a server that neither answers nor closes ends
    // the read loops below instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  void Send(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      // send may accept only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
      // connection the server has already closed into an error return; otherwise SIGPIPE would end
      // the test process.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    // Stops on a close, but also on an error or the receive timeout, and returns what came until
    // then. The request should therefore ask for Connection: close, or the call waits out the ten
    // seconds.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // One reply with a Content-Length body, leaving the connection open.
  std::string ReadReply() {
    // Reads byte by byte so that nothing beyond this reply is taken from the socket; the next
    // ReadReply on the same connection starts at the right place.
    std::string out;
    char ch;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &ch, 1, 0) == 1) out.push_back(ch);
    size_t len_at = out.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". Only the header block has been read at this point,
    // so text in the body cannot match. Without the header the body counts as empty.
    size_t len = len_at == std::string::npos ? 0 : std::stoul(out.substr(len_at + 16));
    for (size_t i = 0; i < len && ::recv(fd_, &ch, 1, 0) == 1; ++i) out.push_back(ch);
    return out;
  }
  void Close() {
    // The reset to -1 lets the destructor call Close again after an explicit one without closing a
    // descriptor twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// "HTTP/1.1 " takes 9 characters and the code 3, hence the minimum of 12: "HTTP/1.1 403 ..." gives
// 403. An empty or foreign reply gives 0, which no test expects as a status.
int StatusOf(const std::string& reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string BodyOf(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  // The 4 skips the blank line's two CRLF pairs. A reply whose headers never ended gives an empty
  // body.
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// Gives each test a fresh server that is already serving, with one handler, hState, in place.
// Other handlers are registered by the tests while the server runs.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>();
    // The callback captures the fixture, which outlives the server because TearDown destroys srv_
    // first.
    auto s = Server::New({.clock = clock_, .touch_ui = [this] { ++touches_; }});
    ASSERT_TRUE(s) << s.error().message;
    srv_ = std::move(*s);
    srv_->SetHandler("hState", [](Request&, Response& w) { writeJSON(w, R"({"ok":true})"); });
    // Serve blocks until Shutdown, so it needs its own thread. That thread writes served_, which
    // may be read only after the join.
    serving_ = std::thread([this] { served_ = srv_->Serve(); });
  }
  void TearDown() override {
    // The order matters: Shutdown makes Serve return, the join makes served_ readable, and only
    // then may the server be destroyed.
    srv_->Shutdown();
    serving_.join();
    EXPECT_TRUE(served_);
    srv_.reset();
  }

  // Returns a new client on each call, so threads can each have their own connection instead of
  // sharing one.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", srv_->Port());
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers WithToken(const std::string& token) { return {{"X-VRM-Token", token}}; }
  httplib::Headers WithToken() { return WithToken(srv_->Token()); }

  // For one request on its own connection. It must carry Connection: close, because ReadAll waits
  // for the server to end the connection.
  std::string Raw(const std::string& request) {
    RawConn c(srv_->Port());
    EXPECT_TRUE(c.ok());
    c.Send(request);
    return c.ReadAll();
  }

  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
  base::Status served_;
  // Counted up by the server's callback while the test thread runs, hence atomic.
  std::atomic<int> touches_{0};
};

TEST_F(ServerTest, TokenAndPort) {
  EXPECT_EQ(srv_->Token().size(), 48u);
  EXPECT_EQ(srv_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GT(srv_->Port(), 0);
  // SetHandler refuses a name it does not know and also "session"; the server answers /api/session
  // itself, as LaunchCodeExchange shows without registering anything for it.
  EXPECT_FALSE(srv_->SetHandler("hNoSuchThing", [](Request&, Response&) {}));
  EXPECT_FALSE(srv_->SetHandler("session", [](Request&, Response&) {}));
}

TEST_F(ServerTest, HostGuard) {
  const std::string port = std::to_string(srv_->Port());
  struct Case {
    std::string host_lines;
    int status;
  };
  // The host is compared as exact text, including case and port. With port 4000, both :04000 and
  // :40000 are refused, as is a host without a port. No Host line at all and a second one beside a
  // good one are refused as well.
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LOCALHOST:" + port + "\r\n", 403},
      {"Host: Localhost:" + port + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: localhost\r\n", 403},
      {"Host: [::1]:" + port + "\r\n", 403},
      {"Host: example.com:" + port + "\r\n", 403},
      {"Host: 127.0.0.1:0" + port + "\r\n", 403},
      {"Host: 127.0.0.1:" + port + "0\r\n", 403},
      {"Host: 127.0.0.2:" + port + "\r\n", 403},
      {"", 403},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 403},
  };
  // One path is open and one needs the token. Sending the right token with both shows that it does
  // not make up for a wrong host.
  for (const char* path : {"/", "/api/state"}) {
    for (const auto& c : cases) {
      std::string reply = Raw(std::string("GET ") + path + " HTTP/1.1\r\n" + c.host_lines + "X-VRM-Token: " +
                              srv_->Token() + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(StatusOf(reply), c.status) << path << " " << c.host_lines;
      if (c.status == 403) {
        EXPECT_EQ(BodyOf(reply), "forbidden\n");
        // A refused host gets a bare reply without the security headers that other answers carry.
        EXPECT_EQ(reply.find("X-Frame-Options"), std::string::npos);
      }
    }
  }
  // Only the two accepted /api/state requests count as page activity.
  EXPECT_EQ(touches_.load(), 2);
}

TEST_F(ServerTest, TokenGuard) {
  srv_->SetHandler("hQuit", [](Request&, Response& w) { writeJSON(w, R"({"ok":true})"); });
  const std::string token = srv_->Token();
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string method, path, header;
    int status;
  };
  // The t parameter counts for GET only; HEAD and POST need the header. When a header is sent it
  // decides alone: a wrong one is not rescued by a right t, and a right one wins over a wrong t.
  // The routes for /ipc/run and /api/watches/w1 have no handler here yet answer 401 and not 501,
  // so the token is checked before the handler is looked up.
  const Case cases[] = {
      {"GET", "/api/state", token, 200},
      {"GET", "/api/state?t=" + token, "", 200},
      {"GET", "/api/state?t=" + token, "wrong", 401},
      {"GET", "/api/state?t=wrong", token, 200},
      {"HEAD", "/api/state", token, 200},
      {"HEAD", "/api/state?t=" + token, "", 401},
      {"POST", "/api/quit", token, 200},
      {"POST", "/api/quit?t=" + token, "", 401},
      {"GET", "/api/state", "", 401},
      {"GET", "/api/state?t=", "", 401},
      {"GET", "/api/state", token.substr(0, 47), 401},
      {"GET", "/api/state?t=" + token.substr(0, 47), "", 401},
      {"GET", "/api/state", token + "0", 401},
      {"GET", "/api/state", upper, 401},
      {"GET", "/ipc/ping", "", 401},
      {"GET", "/ipc/ping?t=" + token.substr(1), "", 401},
      {"POST", "/ipc/run", "", 401},
      {"POST", "/ipc/command", "", 401},
      {"DELETE", "/api/watches/w1", "", 401},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    httplib::Headers h;
    // An empty header field in the table means that no header is sent, not one with an empty
    // value.
    if (!c.header.empty()) h = WithToken(c.header);
    httplib::Result r = c.method == "GET"    ? cli.Get(c.path.c_str(), h)
                         : c.method == "HEAD" ? cli.Head(c.path.c_str(), h)
                         : c.method == "POST" ? cli.Post(c.path.c_str(), h, "{}", "application/json")
                                              : cli.Delete(c.path.c_str(), h);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " [" << c.header << "]";
    // A reply to HEAD has no body, so only its status can be compared.
    if (c.status == 401 && c.method != "HEAD") {
      EXPECT_EQ(r->body, "{\"error\":\"unauthorized\",\"message\":\"missing or wrong session token\"}\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, PageActivityOnlyFromAuthorisedApiRequests) {
  srv_->SetHandler("hPing", [](Request&, Response& w) { writeJSON(w, R"({"ok":true})"); });
  auto cli = Client();
  ASSERT_EQ(cli.Get("/api/state", WithToken())->status, 200);
  ASSERT_EQ(cli.Get("/api/state", WithToken("x"))->status, 401);
  ASSERT_EQ(cli.Get("/ipc/ping", WithToken())->status, 200);
  ASSERT_EQ(cli.Get("/")->status, 200);
  // Of the four requests only the first counts. The refused one, the accepted /ipc one and the
  // page itself leave the counter alone, so polling by another process does not look like an open
  // page.
  EXPECT_EQ(touches_.load(), 1);
}

TEST_F(ServerTest, StaticFilesTranslationsAndUnknownPaths) {
  auto cli = Client();
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Verimo</title>"), std::string::npos);
  // Compared in full, since a browser enforces it: with 'self' alone for scripts and styles,
  // inline ones are blocked, even though the page would still be answered with 200.
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
            "connect-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");

  struct Case {
    std::string path, type;
  };
  const Case files[] = {{"/index.html", "text/html; charset=utf-8"},
                        {"/app.js", "text/javascript; charset=utf-8"},
                        {"/app.css", "text/css; charset=utf-8"},
                        {"/icon.svg", "image/svg+xml"}};
  for (const auto& f : files) {
    auto r = cli.Get(f.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), f.type) << f.path;
    EXPECT_FALSE(r->body.empty()) << f.path;
  }

  // The page is a set of modules: every embedded script is served as
  // JavaScript (a browser refuses a module of another type), and every
  // module it imports is embedded.
  std::regex import_re(R"(import\s+(?:[^'";]*?\s+from\s+)?'([^']+)')");
  // Group 1 of the expression is the quoted path, both in import 'x' and in import {a} from 'x'.
  // The part before from may not contain a quote or semicolon, so a match cannot run on into the
  // next statement.
  int modules = 0;
  // The table of assets ends with an entry whose name is null.
  for (const auto* f = internal::kEmbeddedAssets; f->name; ++f) {
    std::string name = f->name;
    if (!name.ends_with(".js")) continue;
    ++modules;
    auto r = cli.Get(("/" + name).c_str());
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8") << name;
    // Imports are relative to the importing file: '../b.js' in views/a.js becomes views/../b.js,
    // which lexically_normal reduces to b.js, the form FindAsset is asked for.
    const auto dir = std::filesystem::path(name).parent_path();
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), import_re), end; it != end; ++it) {
      const std::string target = (dir / (*it)[1].str()).lexically_normal().string();
      EXPECT_TRUE(FindAsset(target)) << name << " imports " << (*it)[1].str();
    }
  }
  // Keeps the loop from passing without having checked anything, should the table be empty or its
  // names change.
  EXPECT_GT(modules, 10);

  auto i18n = cli.Get("/i18n.json");
  ASSERT_TRUE(i18n);
  EXPECT_EQ(i18n->status, 200);
  EXPECT_EQ(i18n->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(i18n->body, i18n::TranslationsJson());

  // The page shows the program's file categories and skips its system files:
  // the rules it is given, applied as the page applies them, give what the
  // program itself says.
  auto types = cli.Get("/filetypes.json");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->status, 200);
  const auto ft = nlohmann::json::parse(types->body);
  // Repeats the page's lookup. Media type rules are tried in order and the first match wins: one
  // ending in '/' matches as a prefix, any other must be equal. Only then does the extension
  // count, in lower case, so main.TS is looked up as ts would be. An extension not in the table
  // gives "other".
  auto page_category = [&](const std::string& mime, const std::string& name) -> std::string {
    for (const auto& rule : ft["categories"]["mime"]) {
      const std::string match = rule[0];
      if (match.ends_with('/') ? mime.starts_with(match) : mime == match) return rule[1];
    }
    std::string ext(core::Extension(name));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ft["categories"]["ext"].value(ext, std::string("other"));
  };
  // Some pairs set a media type against a contradicting extension, others lack the type, the
  // extension or both. No category is written down here; the test asks only that both sides agree.
  const std::pair<std::string, std::string> samples[] = {
      {"application/vnd.verimo.package+json", "set.zip"}, {"image/png", "a.txt"}, {"video/mp4", "v"},
      {"audio/ogg", "a"}, {"application/pdf", "x.doc"}, {"text/plain", "main.TS"}, {"", "notes.md"},
      {"application/octet-stream", "data.xlsx"}, {"", "slides.pptx"}, {"", "a.tar"}, {"", "README"},
      {"", ".gitignore"}, {"text/x-c", "x.c"}};
  for (const auto& [mime, name] : samples) EXPECT_EQ(page_category(mime, name), core::Category(mime, name)) << name;
  std::vector<std::string> system_files = ft["systemFiles"];
  // The equal count catches a name left out of the list; the loop after it catches one that the
  // program does not know.
  EXPECT_EQ(system_files.size(), core::SystemFileNames().size());
  for (const auto& name : system_files) EXPECT_TRUE(core::IsSystemFile(name)) << name;

  // Sent without a token, and still 404 rather than 401, even below /api and /ipc: a path that no
  // route takes has no access rule to fail. A trailing slash makes a different path.
  for (const char* path : {"/api/unknown", "/api/state/", "/nope.txt", "/assets/app.js", "/ipc/nothing"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, OtherMethodsAre405) {
  const std::string port = std::to_string(srv_->Port());
  struct Case {
    std::string method, path, allow;
  };
  // A path that exists nowhere, such as /x, also answers 405 with "GET, HEAD" when the method is
  // neither of these; 404 is left to GET and HEAD.
  const Case cases[] = {
      {"POST", "/api/state", "GET, HEAD"},
      {"POST", "/", "GET, HEAD"},
      {"POST", "/i18n.json", "GET, HEAD"},
      {"POST", "/ipc/ping", "GET, HEAD"},
      {"DELETE", "/api/watches", "GET, HEAD, POST"},
      {"PUT", "/api/settings", "GET, HEAD, POST"},
      {"PATCH", "/x", "GET, HEAD"},
      {"OPTIONS", "/", "GET, HEAD"},
      {"TRACE", "/", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    std::string reply = Raw(c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                            "\r\nX-VRM-Token: " + srv_->Token() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(reply), 405) << c.method << " " << c.path;
    EXPECT_EQ(BodyOf(reply), "Method Not Allowed\n") << c.method << " " << c.path;
    // The CRLF belongs to the search text: without it "GET, HEAD" would also be found in "GET,
    // HEAD, POST".
    EXPECT_NE(reply.find("Allow: " + c.allow + "\r\n"), std::string::npos) << c.method << " " << c.path;
  }
}

TEST_F(ServerTest, UnregisteredHandlersAnswer501AndExceptions500) {
  // Sets a header before it throws, to show that the half-built answer is dropped and not sent
  // along with the 500.
  srv_->SetHandler("hSeal", [](Request&, Response& w) {
    w.SetHeader("X-Partial", "yes");
    throw std::runtime_error("secret detail /home/u/file");
  });
  auto cli = Client();
  // /api/verify is a known route with no handler registered, which gives 501 instead of the 404 of
  // an unknown path.
  auto missing = cli.Post("/api/verify", WithToken(), "{}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 501);
  EXPECT_EQ(missing->body,
            "{\"error\":\"local\",\"message\":\"this function is not available in this build\"}\n");

  auto thrown = cli.Post("/api/seal", WithToken(), "{}", "application/json");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(thrown->body, "{\"error\":\"local\",\"message\":\"internal error\"}\n");
  EXPECT_FALSE(thrown->has_header("X-Partial"));
  // httplib can report an exception's text in this header. The text may hold paths, so neither the
  // header nor the body may pass it on.
  EXPECT_FALSE(thrown->has_header("EXCEPTION_WHAT"));
  EXPECT_EQ(thrown->get_header_value("X-Frame-Options"), "DENY");
}

TEST_F(ServerTest, SecurityHeadersOnEveryAnswer) {
  // Throws an int, so a catch for std::exception alone would miss it and this request would not
  // get its 500.
  srv_->SetHandler("hSeal", [](Request&, Response&) { throw 42; });
  const std::string port = std::to_string(srv_->Port());
  const std::string t = srv_->Token();
  const std::string requests[] = {
      "GET / HTTP/1.1\r\n",                                            // 200 page
      "GET /i18n.json HTTP/1.1\r\n",                                   // 200 translations
      "GET /api/state HTTP/1.1\r\nX-VRM-Token: " + t + "\r\n",         // 200 API
      "HEAD /api/state HTTP/1.1\r\nX-VRM-Token: " + t + "\r\n",        // 200 HEAD
      "GET /api/state HTTP/1.1\r\n",                                   // 401
      "GET /missing HTTP/1.1\r\n",                                     // 404
      "POST /api/state HTTP/1.1\r\nContent-Length: 0\r\n",            // 405
      "TRACE / HTTP/1.1\r\n",                                          // 405
      "POST /api/verify HTTP/1.1\r\nX-VRM-Token: " + t + "\r\nContent-Length: 0\r\n",  // 501
      "POST /api/seal HTTP/1.1\r\nX-VRM-Token: " + t + "\r\nContent-Length: 2\r\n",    // 500
      "POST /api/session HTTP/1.1\r\nContent-Length: 2\r\n",           // 401
  };
  for (const auto& head : requests) {
    // The table entries stop before the Host line; the rest of the head is added here, with
    // Connection: close for ReadAll.
    std::string req = head + "Host: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
    // Entries that declare two bytes get them after the blank line, so the server is not left
    // waiting for a body.
    if (req.find("Content-Length: 2") != std::string::npos) req += "{}";
    std::string reply = Raw(req);
    // Any status will do here; 0 means that no proper reply came back, and the header checks would
    // then say nothing useful.
    ASSERT_NE(StatusOf(reply), 0) << head;
    EXPECT_NE(reply.find("X-Frame-Options: DENY\r\n"), std::string::npos) << head;
    EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    EXPECT_NE(reply.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << head;
  }
}

TEST_F(ServerTest, JsonBodiesUpToTheLimitAndStreamedUploads) {
  srv_->SetHandler("hSettings", [](Request& r, Response& w) {
    auto body = readBody(r);
    if (!body) return apiErr(w, body.error());
    base::JsonWriter v;
    // For a string the size is its number of characters, for an object its number of members. An
    // empty body is read as an empty object and gives 0.
    v.BeginObject().Field("size", body->is_string() ? body->get<std::string>().size() : body->size()).EndObject();
    writeJSON(w, v);
  });
  srv_->SetHandler("hUpload", [](Request& r, Response& w) {
    size_t n = 0;
    // The body arrives in pieces whose sizes the handler does not choose, so it adds them up;
    // returning true asks for the next one.
    auto st = r.ReadBody([&](std::string_view piece) {
      n += piece.size();
      return true;
    });
    if (!st) return apiErr(w, st.error());
    writeJSON(w, "{\"bytes\":" + std::to_string(n) + "}");
  });
  auto cli = Client();
  auto empty = cli.Post("/api/settings", WithToken(), "", "application/json");
  ASSERT_TRUE(empty);
  // writeJSON ends the body with a newline, which the expected texts here and below include.
  EXPECT_EQ(empty->body, "{\"size\":0}\n");

  // The two quotes bring the body to kMaxBodyBytes + 2, so it is refused for its length although
  // it is valid JSON.
  auto big = cli.Post("/api/settings", WithToken(), "\"" + std::string(kMaxBodyBytes, 'x') + "\"", "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_NE(big->body.find("\"error\":\"local\""), std::string::npos);

  auto bad = cli.Post("/api/settings", WithToken(), "{\"lang\":", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // The connection is still usable after a body that was cut off.
  auto after = cli.Post("/api/settings", WithToken(), "{\"a\":1,\"b\":2}", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "{\"size\":2}\n");

  // Uploads are not bound by the JSON limit.
  const size_t upload = 10 * 1024 * 1024 + 3;
  auto up = cli.Post("/api/upload?job=j1&i=0", WithToken(), std::string(upload, 'u'), "application/octet-stream");
  // 10 MiB and 3 bytes are 10485763, no multiple of a usual buffer size, so losing the short last
  // piece would show in the count.
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, "{\"bytes\":" + std::to_string(upload) + "}\n");
}

// A body a handler does not read must not be taken for the next request on
// the same connection, and a POST that declares no body has none.
TEST_F(ServerTest, UnreadAndUndeclaredBodies) {
  srv_->SetHandler("hSettings", [](Request& r, Response& w) {
    auto body = readBody(r);
    if (!body) return apiErr(w, body.error());
    writeJSON(w, body->dump());
  });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv_->Port()) + "\r\n";
  const std::string token = "X-VRM-Token: " + srv_->Token() + "\r\n";
  RawConn c(srv_->Port());
  // Refused before its body is read; the body is far larger than what
  // arrives together with the headers.
  std::string junk;
  while (junk.size() < 200'000) junk += "GET / HTTP/1.1\r\n\r\n";
  // The body is 11112 copies of an 18-byte request, 200016 bytes in all. If the server left them
  // on the connection, the next reply would answer one of these GETs and not the POST that
  // follows.
  c.Send("POST /api/quit HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(junk.size()) + "\r\n\r\n" +
         junk);
  // ReadReply, because the connection has to stay open for the second request; ReadAll would wait
  // for its end.
  std::string first = c.ReadReply();
  EXPECT_EQ(StatusOf(first), 401) << first;
  c.Send("POST /api/settings HTTP/1.1\r\n" + host + token + "Content-Length: 7\r\n\r\n{\"a\":1}");
  std::string second = c.ReadReply();
  EXPECT_EQ(StatusOf(second), 200) << second;
  EXPECT_EQ(BodyOf(second), "{\"a\":1}\n");

  // HTTP/1.1 gives a request with neither Content-Length nor Transfer-Encoding a body of length
  // zero. The server must not wait for more, and readBody yields an empty object.
  std::string undeclared = Raw("POST /api/settings HTTP/1.1\r\n" + host + token + "Connection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(undeclared), 200);
  EXPECT_EQ(BodyOf(undeclared), "{}\n");
}

TEST_F(ServerTest, LaunchCodeExchange) {
  const std::string prefix = "http://127.0.0.1:" + std::to_string(srv_->Port()) + "/?c=";
  std::string url = srv_->URL("");
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_EQ(url.find('#'), std::string::npos);
  EXPECT_EQ(url.find(srv_->Token()), std::string::npos);
  std::string verify = srv_->URL("verify");
  EXPECT_TRUE(verify.ends_with("#verify")) << verify;

  // Cuts the code out of an address: what follows ?c= up to the '#', or to the end when there is
  // no fragment.
  auto code = [&](const std::string& u) {
    std::string c = u.substr(prefix.size());
    return c.substr(0, c.find('#'));
  };
  // Uses a new connection for each attempt. A failed exchange returns status 0, which matches none
  // of the expectations.
  auto redeem = [&](const std::string& body) {
    auto r = Client().Post("/api/session", body, "application/json");
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  const std::string expired_reply = "{\"error\":\"unauthorized\",\"message\":\"unknown or expired launch code\"}\n";

  auto first = redeem("{\"code\":\"" + code(url) + "\"}");
  EXPECT_EQ(first.first, 200);
  EXPECT_EQ(first.second, "{\"token\":\"" + srv_->Token() + "\"}\n");
  // A code works once. The second attempt gets the same answer as an expired code, so the reply
  // does not tell which of the two it was.
  EXPECT_EQ(redeem("{\"code\":\"" + code(url) + "\"}"), std::make_pair(401, expired_reply));

  // Both codes are issued at the same fake time. One is redeemed at 59999, just inside the limit;
  // the other is tried at 60000 and is refused. It was never redeemed, so only its age can be the
  // reason.
  std::string late = code(srv_->URL("proofs"));
  std::string in_time = code(srv_->URL("seal"));
  clock_->Advance(59'999);
  EXPECT_EQ(redeem("{\"code\":\"" + in_time + "\"}").first, 200);
  clock_->Advance(1);
  EXPECT_EQ(redeem("{\"code\":\"" + late + "\"}"), std::make_pair(401, expired_reply));

  EXPECT_EQ(redeem("{\"code\":\"" + code(verify) + "x\"}").first, 401);
  // An empty body and a code that is not a string are both answered as a wrong code, 401. Only
  // text that is not JSON gets 400.
  EXPECT_EQ(redeem("").first, 401);
  EXPECT_EQ(redeem("{\"code\":5}").first, 401);
  EXPECT_EQ(redeem("{\"code\":").first, 400);
  // A redeemed or guessed code is no token.
  auto r = Client().Get(("/api/state?t=" + code(verify)).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

// The browser's command line, which every local user can read, carries a
// launch code and never the session token.
TEST_F(ServerTest, OpenUIPutsOnlyALaunchCodeOnTheCommandLine) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that go on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("verimo-ui-open-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "chromium");
    // The fake browser prints its arguments one per line to args.tmp and then renames it. The file
    // args thus appears only when complete, and the loop below cannot read half of it.
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir / "args.tmp").string() << "\nmv " << (dir / "args.tmp").string()
      << " " << (dir / "args").string() << "\n";
  }
  fs::permissions(dir / "chromium", fs::perms::owner_all);
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* nb = std::getenv("VERIMO_NO_BROWSER");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after the
  // variable is changed.
  std::string saved_nb = nb ? nb : "";
  ::unsetenv("VERIMO_NO_BROWSER");
  // /bin for mv; the fake browser comes first.
  ::setenv("PATH", (dir.string() + ":/bin").c_str(), 1);
  srv_->OpenUI("proofs");
  std::string args;
  // The browser is a separate process that may finish after OpenUI has returned. Up to 1000 waits
  // of 10 ms give it about ten seconds.
  for (int i = 0; i < 1000 && !fs::exists(dir / "args"); ++i) std::this_thread::sleep_for(10ms);
  {
    std::ifstream f(dir / "args");
    std::stringstream ss;
    ss << f.rdbuf();
    args = ss.str();
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  if (!saved_nb.empty()) ::setenv("VERIMO_NO_BROWSER", saved_nb.c_str(), 1);
  // The environment and the directory are put back before the first ASSERT, which would leave the
  // test early and skip it.
  fs::remove_all(dir);

  const std::string prefix = "--app=http://127.0.0.1:" + std::to_string(srv_->Port()) + "/?c=";
  ASSERT_TRUE(args.starts_with(prefix)) << args;
  EXPECT_EQ(args.find(srv_->Token()), std::string::npos);
  // The code is 32 characters long. The 8 characters after it are "#proofs" and the newline that
  // printf put after the first argument.
  std::string code = args.substr(prefix.size(), 32);
  EXPECT_EQ(args.substr(prefix.size() + 32, 8), "#proofs\n");
  // Redeeming the captured code proves that the address really leads to a session, not just that
  // it looks right.
  auto r = Client().Post("/api/session", "{\"code\":\"" + code + "\"}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"token\":\"" + srv_->Token() + "\"}\n");
}

TEST(ServerLog, FailedWindowIsOnlyLogged) {
  auto log = std::make_shared<Lines>();
  // Serve is not called here; opening a window needs only a server that has been created.
  auto s = Server::New({.log = log});
  ASSERT_TRUE(s);
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* nb = std::getenv("VERIMO_NO_BROWSER");
  std::string saved_nb = nb ? nb : "";
  ::unsetenv("VERIMO_NO_BROWSER");
  ::setenv("PATH", "/nonexistent", 1);
  (*s)->OpenUI("");
  ::setenv("PATH", saved_path.c_str(), 1);
  if (!saved_nb.empty()) ::setenv("VERIMO_NO_BROWSER", saved_nb.c_str(), 1);
  std::lock_guard lock(log->mu);
  // Exactly one line, and already there when OpenUI returns, since nothing waits for it. With no
  // program to be found on PATH the failure shows only in the log.
  EXPECT_EQ(log->lines, std::vector<std::string>{"open ui: xdg-open: not found"});
}

// A dozen requests that wait for a job and three uploads in progress must
// not keep the page's state request from being answered.
TEST_F(ServerTest, LongRequestsDoNotBlockOthers) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  // Reads the whole body first, so that an upload reaches the wait with nothing left to send. It
  // captures the test's locals by reference, which holds because the test joins its clients before
  // it returns.
  auto block = [&](Request& r, Response& w) {
    (void)r.ReadBody([](std::string_view) { return true; });
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // The time limit only keeps a failing test from hanging.
    if (!cv.wait_for(lock, 60s, [&] { return release; })) return writeErr(w, 504, "local", "never released");
    writeJSON(w, R"({"ok":true})");
  };
  srv_->SetHandler("hIPCRun", block);
  srv_->SetHandler("hUpload", block);

  constexpr int kRuns = 12, kUploads = 3;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kRuns + kUploads; ++i) {
    // i is captured by value, because the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      auto cli = Client();
      auto r = i < kRuns ? cli.Post("/ipc/run", WithToken(), R"({"cmd":"seal","paths":["/x"]})", "application/json")
                         : cli.Post("/api/upload?job=j&i=" + std::to_string(i), WithToken(),
                                    std::string(256 * 1024, 'b'), "application/octet-stream");
      if (r && r->status == 200) ++ok;
    });
  }
  bool all_waiting;
  {
    std::unique_lock lock(mu);
    // The wait gives up the lock, so handlers can count themselves in. Its 30 seconds are shorter
    // than the handlers' 60, so none has given up by itself when the count is judged.
    all_waiting = cv.wait_for(lock, 30s, [&] { return waiting == kRuns + kUploads; });
  }
  EXPECT_TRUE(all_waiting) << waiting << " requests reached their handler";
  // Unless all 15 requests are held in their handlers, a quick state reply would prove nothing.
  if (all_waiting) {
    auto cli = Client();
    // Much shorter than the 60 seconds of a blocked handler: a state request queued behind one
    // fails here instead of succeeding late.
    cli.set_read_timeout(10, 0);
    for (int i = 0; i < 3; ++i) {
      auto state = cli.Get("/api/state", WithToken());
      EXPECT_TRUE(state && state->status == 200);
    }
  }
  {
    std::lock_guard lock(mu);
    // Reached even when an expectation above has failed, as those are EXPECT and not ASSERT.
    // Leaving early would destroy threads not yet joined, which ends the process.
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  if (all_waiting) EXPECT_EQ(ok.load(), kRuns + kUploads);
}

// A handler waiting on Done() learns that its client hung up, and a
// shutdown ends every such wait.
TEST_F(ServerTest, DoneWhenClientLeavesOrServerStops) {
  std::mutex mu;
  // The _any kind, since the plain condition variable has no wait that takes a stop token.
  std::condition_variable_any cv;
  int started = 0, ended = 0;
  srv_->SetHandler("hIPCRun", [&](Request& r, Response& w) {
    // The predicate of the wait below is always false, so only the stop token or the 60 second
    // limit can end it. The test waits at most 30 seconds for ended, so running into that limit
    // does not pass for a hang-up.
    auto done = r.Done();
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    (void)cv.wait_for(lock, done, 60s, [] { return false; });
    ++ended;
    cv.notify_all();
    writeErr(w, 499, "local", "client gone");
  });
  const std::string req = "POST /ipc/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv_->Port()) +
                          "\r\nX-VRM-Token: " + srv_->Token() + "\r\nContent-Length: 2\r\n\r\n{}";
  {
    RawConn c(srv_->Port());
    c.Send(req);
    std::unique_lock lock(mu);
    // The handler must be waiting before the client leaves; otherwise the hang-up could come
    // before there is anything to interrupt. The lock is declared after c and so is released
    // before c closes.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == 1; }));
  }  // the client closes its connection here
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == 1; }));
  }

  // This client stays connected to the end of the test, which leaves the shutdown as the only
  // thing that can end its wait.
  RawConn waiting(srv_->Port());
  waiting.Send(req);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == 2; }));
  }
  // ended is read right afterwards without waiting, so Shutdown may report success only once the
  // handler has finished. TearDown calls Shutdown a second time, which has to succeed too.
  EXPECT_TRUE(srv_->Shutdown(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(ended, 2);
}

// The last instance's port is taken again when it is free, and left to its
// holder when it is not.
TEST(ServerPort, TheLastPortWhenFreeElseAnother) {
  auto first = Server::New();
  ASSERT_TRUE(first);
  const int port = (*first)->Port();
  // The port is a wish, not a demand. The first server holds it from New on, even before Serve, so
  // the second must still start, on another one.
  auto beside = Server::New({.port = port});
  ASSERT_TRUE(beside);
  EXPECT_NE((*beside)->Port(), port);
  // The first closes a kept-alive connection at its end, which leaves that
  // connection in TIME_WAIT on the server's side.
  std::thread serving([&] { (void)(*first)->Serve(); });
  {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    auto r = c.Get("/i18n.json");
    ASSERT_TRUE(r);
    (*first)->Shutdown();
    // The client is still alive in this block, so the server is the side that closes first, and
    // that side keeps the TIME_WAIT state.
    serving.join();
    // Destroys the server inside the result, so that the port is no longer held by it.
    first->reset();
  }
  auto again = Server::New({.port = port});
  ASSERT_TRUE(again);
  // On Linux a port with connections in TIME_WAIT can be bound again only with SO_REUSEADDR;
  // without it the new server would end up on another port.
  EXPECT_EQ((*again)->Port(), port);
}

// A page left behind by an earlier instance has no way to a session: no
// route hands it an address, and wanting a window always opens one.
TEST(ServerOpenUI, APageLeftBehindIsNeverHandedTheWindowsAddress) {
  auto log = std::make_shared<Lines>();
  auto s = Server::New({.log = log});
  ASSERT_TRUE(s);
  Server& srv = **s;
  std::thread serving([&] { (void)srv.Serve(); });
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* nb = std::getenv("VERIMO_NO_BROWSER");
  std::string saved_nb = nb ? nb : "";
  ::unsetenv("VERIMO_NO_BROWSER");
  ::setenv("PATH", "/nonexistent", 1);  // a window that is opened fails, and says so

  httplib::Client c("127.0.0.1", srv.Port());
  const httplib::Headers page{{"X-VRM-Page", "closed"}};
  // Two rounds show that the first wish for a window does not keep the second from opening its
  // own.
  for (int i = 0; i < 2; ++i) {
    // Runs beside the request, so the page asks while a window is wanted, the moment at which an
    // address could be handed over.
    std::thread open([&] { srv.OpenUI("proofs/abc"); });
    auto r = c.Get("/api/adopt", page);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body.find("?c="), std::string::npos);
    // The join comes before Take, so this round's line is in the log and cannot slip into the next
    // round.
    open.join();
    EXPECT_EQ(log->Take(), std::vector<std::string>{"open ui: xdg-open: not found"});
  }

  ::setenv("PATH", saved_path.c_str(), 1);
  if (!saved_nb.empty()) ::setenv("VERIMO_NO_BROWSER", saved_nb.c_str(), 1);
  srv.Shutdown();
  serving.join();
}

TEST(ServerLifecycle, ShutdownBeforeServe) {
  auto s = Server::New();
  ASSERT_TRUE(s);
  // The stop must be remembered: Serve, called later, has to return at once with success, or this
  // test would hang. The fixture needs this too, since a short test can reach TearDown before its
  // thread has entered Serve.
  EXPECT_TRUE((*s)->Shutdown());
  EXPECT_TRUE((*s)->Serve());
}

}  // namespace
}  // namespace verimo::ui
