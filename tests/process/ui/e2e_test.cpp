// The whole page API end to end: the real program in window mode against
// the development seal server, driven over HTTP as the page drives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "imaging/codecs.h"
#include "imaging/image.h"
#include "testutil/dev_calendar.h"
#include "testutil/subprocess.h"

namespace verimo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testutil::Proc;
using testutil::TempDir;

// The build must define VERIMO_BIN_DIR as a string. The two paths below are built from kBin during
// static initialization, which follows definition order, so kBin has to stay first.
const std::string kBin = VERIMO_BIN_DIR;
const std::string kVerimo = kBin + "/src/cmd/verimo";
const std::string kSealServer = kBin + "/sealserver/verimo-sealserver";

void Write(const std::string& p, const std::string& s) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A file that cannot be opened reads as an empty string. The startup polls rely on this while
// instance.json does not exist yet.
std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Polls every 50 ms and may call pred many times, so pred must tolerate repetition. The limit is
// checked only between calls; a pred that blocks can overrun it.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return pred();
}

std::string Jpeg() {
  auto img = imaging::Image::Make(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = img.At(x, y);
      // The factors keep the gradient within a byte: x * 4 reaches at most 252 and y * 5 at most
      // 235, so neither channel wraps around.
      p[0] = static_cast<uint8_t>(x * 4);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = 90;
      p[3] = 255;
    }
  auto jpg = imaging::EncodeJpeg(img, 90);
  EXPECT_TRUE(jpg);
  // EXPECT does not stop the test, so a failed encode must not be dereferenced; it yields an empty
  // string instead.
  return jpg ? *jpg : "";
}

// Starts the calendar and then a seal server that uses it. Member order matters: the initializer
// of p calls cal, and reverse destruction ends p before cal. Port 0 lets the system pick a free
// port, so the address is only known from the server's first output line. If that line holds no
// address, url stays empty, which the tests assert against.
struct SealServer {
  testutil::DevCalendar cal;
  Proc p{cal.Anchoring({kSealServer, "--listen", "127.0.0.1:0", "--db", ":memory:", "--batch-interval", "200ms"}), {}};
  std::string url;
  SealServer() {
    auto line = p.ReadLine(30s);
    auto at = line.find("http://");
    if (at != std::string::npos) url = line.substr(at);
  }
};

// Sends the instance token as a default header with each request. The JSON helpers check the
// status against `want` and record mismatches without ending the test, so a caller still gets the
// body of an expected refusal such as 400.
class Page {
 public:
  Page(int port, const std::string& token) : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(60, 0);
    cli_.set_default_headers({{"X-VRM-Token", token}});
  }
  json Get(const std::string& path, int want = 200) {
    auto r = cli_.Get(path);
    EXPECT_TRUE(r) << path;
    // A false result means no HTTP response arrived at all. The caller then gets a null json,
    // since there is no status or body to read.
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << " " << r->body;
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
    // throwing out of the test.
    return json::parse(r->body, nullptr, false);
  }
  // Returns the response itself, for callers that need headers, a status such as 206 or a binary
  // body.
  httplib::Result Raw(const std::string& path, const httplib::Headers& h = {}) { return cli_.Get(path, h); }
  json Post(const std::string& path, const json& body, int want = 200) {
    auto r = cli_.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << " " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Sends the bytes unchanged, where Post would serialize them as JSON. File uploads need this.
  json PostRaw(const std::string& path, const std::string& body, int want = 200) {
    auto r = cli_.Post(path, body, "application/octet-stream");
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << " " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  json Delete(const std::string& path) {
    auto r = cli_.Delete(path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Follows a job to its end as the page does; returns its last view.
  json Follow(const std::string& id) {
    json view;
    EXPECT_TRUE(Eventually([&] {
      view = Get("/api/jobs/" + id);
      // Stops on either end state, so a failed job is reported at once with its view instead of
      // using up the whole time limit. The check after the loop then accepts only "done".
      return view["state"] == "done" || view["state"] == "failed";
    })) << view.dump();
    EXPECT_EQ(view["state"], "done") << view.dump();
    return view;
  }

 private:
  httplib::Client cli_;
};

// The steps share one program and build on each other: later ones reuse the hashes found earlier,
// and the totals hold only at their place in the sequence. A new step that seals something changes
// the counts after it.
TEST(PageApiEndToEnd, EveryConcept) {
  TempDir t;
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  // Has to be on disk before the program starts, so that it comes up with the test's own seal
  // server. The settings step near the end compares against this same address.
  Write(t / "data/settings.json", "{\n  \"server\": \"" + seal.url + "\"\n}");
  const std::string photo = Jpeg();
  Write(t / "in/photo.jpg", photo);
  Write(t / "in/report.txt", "quarterly report, first draft");
  // The home, data, config and runtime directories all point into the temporary directory, keeping
  // this instance's files apart from those of the user running the test.
  std::map<std::string, std::string> env = {
      {"HOME", t.path()},          {"VERIMO_HOME", t / "data"},       {"XDG_RUNTIME_DIR", t.path()},
      {"XDG_DATA_HOME", t / "xdg-data"}, {"XDG_CONFIG_HOME", t / "xdg-config"}, {"VERIMO_INSTANCE", "tester"},
      {"VERIMO_NO_BROWSER", "1"},   {"VERIMO_DOCS", t / "docs"},      {"VERIMO_LANG", "en"}};
  Proc program({kVerimo}, env);
  json inst;
  ASSERT_TRUE(Eventually([&] {
    // An absent or half-written file parses to a discarded value, which is not an object, so the
    // poll simply tries again. Port and token are read only after this succeeds.
    inst = json::parse(Read(t / "data/instance.json"), nullptr, false);
    return inst.is_object() && inst.contains("token");
  }, 30s));
  Page page(inst["port"].get<int>(), inst["token"].get<std::string>());

  // Seal by path.
  json job = page.Post("/api/seal", {{"paths", json::array({t / "in/photo.jpg", t / "in/report.txt"})}, {"each", true}, {"label", "  Q3  "}});
  json view = page.Follow(job["job"]);
  // With "each" set, the two paths give two proofs rather than one for both.
  ASSERT_EQ(view["proofs"].size(), 2u) << view.dump();
  // The label was sent with blanks around it and must come back trimmed.
  EXPECT_EQ(view["proofs"][0]["label"], "Q3");

  // Upload a small nested folder, three requests at once.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"album/a.txt", "alpha"}, {"album/sub/b.txt", "beta beta"}, {"album/sub/deep/c.txt", std::string(200000, 'c')}};
  json announce = {{"kind", "seal"}, {"mode", "package"}, {"files", json::array()}};
  // The position in this array is the file's index: an upload names it as i, so the order here
  // must match that of `files`.
  for (const auto& [p, c] : files) announce["files"].push_back({{"path", p}, {"size", c.size()}});
  json up = page.Post("/api/jobs", announce);
  const std::string upload_id = up["job"];
  std::vector<std::thread> senders;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed
  // and the vector never reallocates under them.
  std::vector<int> statuses(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    senders.emplace_back([&, i] {
      // Each sender has its own client, so the uploads can overlap instead of sharing the page's
      // one client.
      httplib::Client c("127.0.0.1", inst["port"].get<int>());
      c.set_default_headers({{"X-VRM-Token", inst["token"].get<std::string>()}});
      auto r = c.Post("/api/upload?job=" + upload_id + "&i=" + std::to_string(i), files[i].second,
                      "application/octet-stream");
      // Zero stands for no response and fails the comparison with 200 below.
      statuses[i] = r ? r->status : 0;
    });
  // The joins must come before statuses is read, and before the variables captured by reference go
  // away.
  for (auto& s : senders) s.join();
  EXPECT_EQ(statuses, std::vector<int>(files.size(), 200));
  json pkg = page.Follow(upload_id);
  // Package mode folds the three uploaded files into a single proof.
  ASSERT_EQ(pkg["proofs"].size(), 1u);
  EXPECT_EQ(pkg["proofs"][0]["files"], 3);
  EXPECT_EQ(pkg["source"], "drop");

  // Everything anchors; the state counts it.
  ASSERT_TRUE(Eventually([&] { return page.Get("/api/proofs?filter=anchored")["total"] == 3; })) << page.Get("/api/proofs").dump();
  json state = page.Get("/api/state");
  // Three proofs: two sealed by path and one package. The comparison is exact, so a status with no
  // proofs must be left out rather than listed as zero.
  EXPECT_EQ(state["counts"], (json{{"all", 3}, {"anchored", 3}}));
  EXPECT_EQ(state["jobs"].size(), 2u);

  // The list with each filter and a search.
  EXPECT_EQ(page.Get("/api/proofs")["total"], 3);
  EXPECT_EQ(page.Get("/api/proofs?filter=pending")["total"], 0);
  EXPECT_EQ(page.Get("/api/proofs?filter=errors")["total"], 0);
  // The upper-case query has to find photo.jpg, so the search must ignore case.
  json found = page.Get("/api/proofs?q=PHOTO");
  ASSERT_EQ(found["total"], 1);
  const std::string photo_hash = found["items"][0]["hash"];
  EXPECT_EQ(page.Get("/api/proofs?q=album&filter=anchored")["total"], 1);

  // A new version of the report, then its detail with the chain.
  std::string report_hash;
  // Looks the report up by name, so the test does not depend on the order of proofs within the
  // job.
  for (const auto& p : view["proofs"])
    if (p["name"] == "report.txt") report_hash = p["hash"];
  // The new version goes to a separate file. report.txt keeps its sealed bytes, which the verify
  // step below needs.
  Write(t / "in/report2.txt", "quarterly report, final");
  json v2 = page.Post("/api/proof/" + report_hash + "/version", {{"path", t / "in/report2.txt"}});
  json v2view = page.Follow(v2["job"]);
  ASSERT_EQ(v2view["proofs"].size(), 1u);
  const std::string v2hash = v2view["proofs"][0]["hash"];
  EXPECT_EQ(v2view["proofs"][0]["prev"], report_hash);
  // The request for the new version named no label; it is taken over from the previous version.
  EXPECT_EQ(v2view["proofs"][0]["label"], "Q3");
  // Anchoring finishes after the job does. Waiting here is needed because "anchored" is among the
  // checks read next.
  ASSERT_TRUE(Eventually([&] { return page.Get("/api/proof/" + v2hash)["proof"]["status"] == "anchored"; }));
  json detail = page.Get("/api/proof/" + v2hash + "?versions=1");
  for (const char* check : {"messageOk", "signatureOk", "deviceOk", "leafOk", "rootOk", "anchored"})
    EXPECT_EQ(detail["checks"][check], true) << check << " " << detail["checks"].dump();
  ASSERT_TRUE(detail.contains("versions")) << detail.dump();
  ASSERT_EQ(detail["versions"].size(), 2u) << detail["versions"].dump();
  // The chain runs from the oldest version to the newest.
  EXPECT_EQ(detail["versions"][0]["hash"], report_hash);
  EXPECT_EQ(detail["versions"][1]["hash"], v2hash);
  EXPECT_GT(detail["chunks"], 0);
  EXPECT_EQ(detail["bundle"]["hash"], v2hash);
  json refreshed = page.Post("/api/proof/" + v2hash + "/refresh", json::object());
  EXPECT_EQ(refreshed["status"], "anchored");

  // The certificate, checked by an outside reader.
  auto pdf = page.Raw("/api/proof/" + photo_hash + "/cert.pdf");
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->status, 200) << pdf->body;
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  // The name carries the first 12 characters of the hash and the language, here en as set by
  // VERIMO_LANG.
  EXPECT_EQ(pdf->get_header_value("Content-Disposition"), "inline; filename=\"Verimo_" + photo_hash.substr(0, 12) + "_en.pdf\"");
  Write(t / "cert.pdf", pdf->body);
  auto qpdf = testutil::RunProc({"/usr/bin/qpdf", "--check", t / "cert.pdf"}, {});
  // qpdf exits with 0 only if it found neither errors nor warnings.
  EXPECT_EQ(qpdf.code, 0) << qpdf.out << qpdf.err;
  json saved = page.Post("/api/proof/" + photo_hash + "/cert", json::object());
  EXPECT_TRUE(std::filesystem::exists(saved["path"].get<std::string>())) << saved.dump();

  // The thumbnail, whole and in part.
  auto thumb = page.Raw("/api/proof/" + photo_hash + "/thumb.jpg");
  ASSERT_TRUE(thumb);
  ASSERT_EQ(thumb->status, 200);
  // More than 100 bytes are needed so that the range request below asks for a true part of the
  // image.
  ASSERT_GT(thumb->body.size(), 100u);
  // A JPEG stream starts with the marker FF D8.
  EXPECT_EQ(thumb->body.substr(0, 2), "\xFF\xD8");
  auto part = page.Raw("/api/proof/" + photo_hash + "/thumb.jpg", {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes. The number after the slash is
  // the size of the whole image.
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-99/" + std::to_string(thumb->body.size()));
  EXPECT_EQ(part->body, thumb->body.substr(0, 100));

  // Verify a sealed file by path.
  json vjob = page.Post("/api/verify", {{"paths", json::array({t / "in/report.txt"})}});
  json vview = page.Follow(vjob["job"]);
  EXPECT_EQ(vview["result"]["verdict"], "anchored") << vview.dump();

  // A watch: added, paused, removed.
  std::filesystem::create_directories(t / "watched");
  json w = page.Post("/api/watches", {{"path", t / "watched"}, {"recursive", true}, {"patterns", "txt"}});
  const std::string wid = w["id"];
  EXPECT_EQ(page.Get("/api/watches")["watches"][0]["id"], wid);
  page.Post("/api/watches/" + wid, {{"paused", true}});
  EXPECT_EQ(page.Get("/api/watches")["watches"][0]["paused"], true);
  page.Delete("/api/watches/" + wid);
  EXPECT_EQ(page.Get("/api/watches")["watches"].size(), 0u);

  // Settings.
  json s = page.Post("/api/settings", {{"lang", "de"}, {"mode", "package"}, {"publishManifest", true}});
  EXPECT_EQ(s["lang"], "de");
  EXPECT_EQ(s["mode"], "package");
  EXPECT_EQ(page.Get("/api/state")["lang"], "de");
  // The page must not be able to point the program at another server: the request is refused and,
  // as the next line checks, the stored address stays as it was.
  page.Post("/api/settings", {{"server", "http://evil.example"}}, 400);
  EXPECT_EQ(page.Get("/api/state")["settings"]["server"], seal.url);

  // A backup, checked by an outside reader.
  json backup = page.Post("/api/export", {{"dir", t / "backup"}});
  // The -t option tests each entry against its checksum and prints the entry names, which the
  // search for the photo's proof below uses.
  auto unzip = testutil::RunProc({"/usr/bin/unzip", "-t", backup["path"].get<std::string>()}, {});
  EXPECT_EQ(unzip.code, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find(photo_hash + ".verimo"), std::string::npos);

  json retry = page.Post("/api/queue/retry", json::object());
  EXPECT_EQ(retry, (json{{"online", true}, {"queue", 0}}));

  // Quit ends the program.
  EXPECT_EQ(page.Post("/api/quit", json::object()), (json{{"ok", true}}));
  // The answer to quit arrives before the program has ended; the disappearance of instance.json
  // shows the shutdown.
  bool ended = Eventually([&] { return !std::filesystem::exists(t / "data/instance.json"); }, 20s);
  // Without the kill, Wait below could block for good on a program that ignored the request.
  if (!ended) program.Kill();
  EXPECT_TRUE(ended);
  EXPECT_EQ(program.Wait().code, 0);
}

// Sends the head of an upload that announces `announced` bytes, then only
// `sent` of them, and once `started` holds, closes the connection: a page
// closed mid-upload.
void CutUpload(int port, const std::string& token, const std::string& target, size_t announced, size_t sent,
               const std::function<bool()>& started) {
  // A plain socket is used because the announced Content-Length has to differ from the bytes
  // really sent. With 5 announced and 2 sent, the server is left waiting for 3 more.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-VRM-Token: " + token + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(announced) + "\r\n\r\n" + std::string(sent, 'x');
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Waiting makes sure the server is already working on the upload when the connection drops. A
  // failed wait is only recorded, so the socket still gets closed.
  EXPECT_TRUE(Eventually(started, 20s));
  ::close(fd);
}

// A failed upload ends its job instead of leaving it waiting for a file
// that never comes; a certificate that no program can open is still saved,
// and the answer says where.
TEST(PageApiEndToEnd, FailuresEndWithAnAnswer) {
  TempDir t;
  SealServer seal;
  ASSERT_FALSE(seal.url.empty());
  Write(t / "data/settings.json", "{\n  \"server\": \"" + seal.url + "\"\n}");
  Write(t / "in/a.txt", "sealed, then certified");
  // No desktop session: nothing can open the certificate.
  std::map<std::string, std::string> env = {
      {"HOME", t.path()},          {"VERIMO_HOME", t / "data"},       {"XDG_RUNTIME_DIR", t.path()},
      {"XDG_DATA_HOME", t / "xdg-data"}, {"XDG_CONFIG_HOME", t / "xdg-config"}, {"VERIMO_INSTANCE", "tester"},
      {"VERIMO_NO_BROWSER", "1"},   {"VERIMO_DOCS", t / "docs"},      {"VERIMO_LANG", "en"}};
  Proc program({kVerimo}, env);
  json inst;
  ASSERT_TRUE(Eventually([&] {
    inst = json::parse(Read(t / "data/instance.json"), nullptr, false);
    return inst.is_object() && inst.contains("token");
  }, 30s));
  const int port = inst["port"].get<int>();
  const std::string token = inst["token"].get<std::string>();
  Page page(port, token);

  // `send` provokes the failure for the given job, and `error` is the beginning that the job's
  // error text must have.
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> send;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short body", [&](const std::string& id) {
         // Four bytes arrive for a file announced with five. The body itself is complete, so the
         // sender still gets an answer with the reason.
         EXPECT_EQ(page.PostRaw("/api/upload?job=" + id + "&i=0", "abcd", 400)["message"], "size mismatch (4 != 5)");
       }, "upload of a.txt failed: size mismatch (4 != 5)"},
      {"connection closed", [&](const std::string& id) {
         // Nobody is left to read an answer here, so only the job can show the failure. What
         // follows the colon is left open, hence the bare prefix.
         CutUpload(port, token, "/api/upload?job=" + id + "&i=0", 5, 2,
                   [&] { return page.Get("/api/jobs/" + id)["state"] == "hashing"; });
       },
       "upload of a.txt failed: "},
  };
  for (const auto& c : cases) {
    // Two files are announced but `send` delivers only index 0, so the job still lacks b.txt when
    // it fails. The size 4 for b.txt matches the "abcd" sent later, so that refusal cannot come
    // from a size mismatch.
    json job = page.Post("/api/jobs", {{"kind", "seal"}, {"files", json::array({{{"path", "a.txt"}, {"size", 5}}, {{"path", "b.txt"}, {"size", 4}}})}});
    const std::string id = job["job"];
    c.send(id);
    json view;
    ASSERT_TRUE(Eventually([&] {
      view = page.Get("/api/jobs/" + id);
      return view["state"] == "failed";
    }, 20s)) << c.name << " " << view.dump();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(view["error"].get<std::string>().rfind(c.error, 0), 0u) << c.name << " " << view.dump();
    // The other file cannot revive the job.
    EXPECT_EQ(page.PostRaw("/api/upload?job=" + id + "&i=1", "abcd", 400)["message"], "upload failed") << c.name;
    EXPECT_EQ(page.Get("/api/jobs/" + id)["state"], "failed") << c.name;
  }
  const json state = page.Get("/api/state");
  for (const auto& j : state["jobs"]) EXPECT_EQ(j["state"], "failed") << j.dump();

  // Sealing by path must still work in the same program after the failed jobs.
  json sealed = page.Follow(page.Post("/api/seal", {{"paths", json::array({t / "in/a.txt"})}})["job"]);
  const std::string hash = sealed["proofs"][0]["hash"];
  json cert = page.Post("/api/proof/" + hash + "/cert", {{"open", true}});
  ASSERT_TRUE(cert.contains("path")) << cert.dump();
  EXPECT_TRUE(std::filesystem::exists(cert["path"].get<std::string>())) << cert.dump();
  // Path and openError come together: failing to open the certificate does not undo saving it.
  ASSERT_TRUE(cert.contains("openError")) << cert.dump();
  EXPECT_EQ(cert["openError"].get<std::string>().rfind("xdg-open", 0), 0u) << cert.dump();

  page.Post("/api/quit", json::object());
  bool ended = Eventually([&] { return !std::filesystem::exists(t / "data/instance.json"); }, 20s);
  if (!ended) program.Kill();
  EXPECT_EQ(program.Wait().code, 0);
}

}  // namespace
}  // namespace verimo
