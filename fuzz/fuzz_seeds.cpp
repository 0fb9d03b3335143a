// Writes the seed corpora of the fuzz targets, one folder per target under
// the given folder, from the program's own writers: a real data folder, a
// real seal answered by the development seal server's service, and a few
// command lines and page requests.
//
//   fuzz_seeds <folder>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_writer.h"
#include "core/device_key.h"
#include "core/fingerprint.h"
#include "core/manifest.h"
#include "core/seal_record.h"
#include "sealserver/service.h"
#include "sealserver/store.h"
#include "store/proof.h"
#include "store/store.h"

using namespace verimo;
namespace fs = std::filesystem;

namespace {

// Runs the program's own code once and saves what it produces as samples. main makes a key, signs
// two linked seals and passes them through an in-memory seal service; the bundle and answers that
// come back are saved and also fill the proof files of a temporary data folder. Samples reach
// their target's folder through Seed, so g_out must be set before its first call. The key and the
// capture times are new on each run, so the contents differ between runs.
fs::path g_out;
// Shared by the targets, so numbers in one folder need not start at 0: the eight command lines
// take seed-0 to seed-7 and the first sealserver_fuzz file is seed-8. A second run into the same
// folder starts at 0 again and overwrites the same names.
int g_n = 0;

// Targets with several readers take the first byte modulo their number of cases, so selector 3 is
// written as the raw byte 3, not as the digit. With 0 no byte is put in front and the file starts
// with the body itself. Binary mode keeps NULs and line ends as given.
void Seed(const std::string& target, char selector, const std::string& body) {
  fs::create_directories(g_out / target);
  std::string name = "seed-" + std::to_string(g_n++);
  std::ofstream f(g_out / target / name, std::ios::binary);
  if (selector) f.put(selector);
  f << body;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a signed seal for a short text; a prev hash makes it a later version of that file. The
// whole content counts as one chunk, so its hash is the chunk root too.
wire::SubmitItem FileSeal(const core::Key& key, const std::string& content, const std::string& prev = "") {
  wire::SubmitItem it;
  it.Hash = core::SHA256Hex(content);
  it.Kind = core::kKindFile;
  it.CapturedAt = base::RealClock()->NowMs();
  it.Size = static_cast<int64_t>(content.size());
  it.Mime = "text/plain";
  it.ChunkRoot = it.Hash;
  it.Prev = prev;
  it.Label = "report";
  // Signed last, because the signature covers the message built from the item: changing a field
  // after this could leave the signature not matching.
  it.Signature = key.Sign(it.Message()).value();
  return it;
}

// Key writes only a member's name, so the array and the JWK must each be written directly after
// theirs.
std::string SubmitBody(const core::Key& key, const std::vector<wire::SubmitItem>& items) {
  base::JsonWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& it : items) it.WriteJson(w);
  w.EndArray().Key("publicKey");
  key.JWK().WriteJson(w);
  w.Field("platform", "linux").EndObject();
  return w.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/verimo-fuzz-seeds-XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);

  // Command lines: arguments separated by NUL.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"seal", "--each", "a.txt", "folder"},
           {"seal", "--package", "--label", "Q3 report", "a", "b"},
           {"seal", "--prev", std::string(64, 'a'), "x.pdf"},
           {"verify", "--cli", "--json", "proof.verimo"},
           {"seal", "--cli", "--wait", "2m", "f"},
           {"watch", "--background"},
           {"--version"},
           {"uninstall", "--quiet"},
       }) {
    std::string s;
    // NUL goes between arguments only, so {"uninstall", "--quiet"} becomes 9 + 1 + 7 = 17 bytes
    // and splits back into two. The one-character string is needed because the literal "\0" would
    // append as empty.
    for (size_t i = 0; i < args.size(); ++i) s += (i ? std::string(1, '\0') : "") + args[i];
    Seed("cmdline_fuzz", 0, s);
  }

  // A real seal through the development server's service.
  auto key = core::NewKey().value();
  auto sst = sealserver::Store::Open(":memory:").value();
  sealserver::Options opt;
  opt.network = "casper";
  opt.publicURL = "http://127.0.0.1:1";
  opt.anchorDelay = 0;
  sealserver::Service svc(std::move(sst), opt);
  auto first = FileSeal(key, "first version");
  // Names the first seal's hash as its predecessor, which gives the Versions answer below a chain
  // to report.
  auto second = FileSeal(key, "second version", first.Hash);
  // Kept in a variable because the same bytes are both sent to the service and saved as a seed.
  const std::string submit = SubmitBody(key, {first});
  // This answer is taken before the batch is sealed, while the bundle below is fetched after
  // sealing and anchoring. The second seal is submitted only after both steps.
  auto answer = svc.SubmitBatch(submit);
  (void)svc.SealBatch();
  (void)svc.AnchorDue();
  (void)svc.SubmitBatch(SubmitBody(key, {second}));
  const std::string bundle = svc.Proof(first.Hash).body;
  Seed("sealserver_fuzz", 0, submit);
  Seed("sealserver_fuzz", 0, SubmitBody(key, {second, FileSeal(key, "third")}));
  // The raw strings stop just inside the JSON quotes and the hash is spliced in between; hex
  // digits need no escaping.
  Seed("sealserver_fuzz", 1, R"({"hash":")" + first.Hash + R"(","chunkRoot":")" + first.Hash + R"("})");
  Seed("sealserver_fuzz", 2, R"({"hashes":[")" + first.Hash + R"(",")" + second.Hash + R"("]})");
  {
    const int64_t ts = base::RealClock()->NowMs();
    // The signed text joins name, domain and time with bars. The body must carry the same three
    // values, so ts is read from the clock once and used in both.
    const std::string msg = "vrm1-id|Ada|example.org|" + std::to_string(ts);
    base::JsonWriter w;
    w.BeginObject().Key("publicKey");
    key.JWK().WriteJson(w);
    w.Field("name", "Ada").Field("domain", "example.org").Field("ts", ts).Field("signature", key.Sign(msg).value())
        .Field("platform", "linux").EndObject();
    Seed("sealserver_fuzz", 3, w.str());
  }
  Seed("sealserver_fuzz", 4, R"({"deviceId":")" + key.DeviceID() + R"("})");
  // The last two routes take a bare hash as their body, not JSON.
  Seed("sealserver_fuzz", 5, first.Hash);
  Seed("sealserver_fuzz", 6, second.Hash);

  Seed("proof_fuzz", 0, bundle);
  Seed("proof_fuzz", 1, answer.body);
  // Three results, one error and two bundles, because proof_fuzz decodes the answer for three
  // seals. The bundle is JSON already and goes in without quotes.
  Seed("proof_fuzz", 1, R"({"results":[{"error":"bad_label","message":"too long"},)" + bundle + "," + bundle + "]}");
  Seed("proof_fuzz", 2, answer.body);
  Seed("proof_fuzz", 3, svc.VerifyBatch(R"({"hashes":[")" + first.Hash + R"("]})").body);
  Seed("proof_fuzz", 3, svc.Versions(second.Hash).body);
  // The sizes match the hashed texts "a" and "bb". The second path has a subfolder, a space and
  // non-ASCII letters, so that path normalisation has something to work on.
  core::Manifest m = core::BuildManifest({{"pkg/a.txt", core::SHA256Hex("a"), 1},
                                          {"pkg/sub/Ünïcode b.txt", core::SHA256Hex("bb"), 2}});
  Seed("proof_fuzz", 4, m.Canonical());

  // A real data folder: settings, key and proof files as the store writes
  // them, and the index, queue, activity and watch-state files of a data
  // folder from before the database, as the records write themselves.
  {
    auto st = store::Store::Open((tmp / "data").string()).value();
    st->UpdateSettings([](store::Settings& s) { s.Server = "http://127.0.0.1:8787"; });
    // p and q are not handed to the store; they only become the two entries of the old index file
    // below.
    store::Proof p;
    p.Hash = first.Hash;
    p.Name = "first.txt";
    p.Size = 13;
    p.Mime = "text/plain";
    p.Kind = core::kKindFile;
    p.Status = "anchored";
    p.Created = 1700000000000;
    store::Proof q = p;
    q.Hash = second.Hash;
    q.Prev = first.Hash;
    q.Status = "queued";
    store::ProofFile f;
    f.Format = "verimo/1";
    f.App = "Verimo 3.0.0";
    f.File.Name = "first.txt";
    f.File.Size = 13;
    f.File.Mime = "text/plain";
    f.File.Hash = first.Hash;
    // Chunks are 1048576 bytes, so the 13-byte file has a single one, and its hash serves as file
    // hash, chunk root and chunk list.
    f.File.ChunkSize = 1 << 20;
    f.File.ChunkRoot = first.Hash;
    f.File.Chunks = {first.Hash};
    f.Proof = bundle;
    (void)st->WriteProofFile(f);
    // The same record is reused for a second shape of proof file: one with a manifest and a seal
    // but no bundle yet.
    f.File.Hash = second.Hash;
    f.File.Manifest = m;
    f.Proof = "";
    f.Seal = second;
    (void)st->WriteProofFile(f);
    st->Close();
    // Wraps whatever the callback writes in one JSON array, the shape shared by the index, queue
    // and activity files.
    auto list = [](auto write) {
      base::JsonWriter w;
      w.BeginArray();
      write(w);
      w.EndArray();
      return w.Line();
    };
    const std::string index = list([&](base::JsonWriter& w) {
      p.WriteJson(w);
      q.WriteJson(w);
    });
    store::QueueItem item;
    item.Item = second;
    const std::string queue = list([&](base::JsonWriter& w) { item.WriteJson(w); });
    store::Event ev{.Kind = "sealed", .Name = "first.txt", .Hash = first.Hash};
    ev.T = 1700000000000;
    const std::string events = list([&](base::JsonWriter& w) { ev.WriteJson(w); });
    base::JsonWriter ws;
    // The watch is called w1 because import_fuzz asks for the state of that one after opening the
    // folder.
    store::WriteWatchStates(ws, {{"w1", {{"docs/a.txt", {.Size = 13, .Mod = 1700000000000000000, .Hash = first.Hash}}}}});
    Seed("import_fuzz", 0, ReadAll(tmp / "data" / store::kSettingsFile));
    // Selectors 1 to 5 are positions in import_fuzz's kFiles: key, index, queue, activity, watch
    // state. A change to that table's order must be made here too.
    Seed("import_fuzz", 1, ReadAll(tmp / "data" / store::kKeyFile));
    Seed("import_fuzz", 2, index);
    Seed("import_fuzz", 3, queue);
    Seed("import_fuzz", 4, events);
    Seed("import_fuzz", 5, ws.Line());
    // Searches the whole tree, so it does not depend on where the store puts its proof files.
    for (const auto& e : fs::recursive_directory_iterator(tmp / "data"))
      if (e.path().extension() == ".verimo") Seed("proof_fuzz", 5, ReadAll(e.path()));
  }

  // Page requests: "METHOD PATH?QUERY\n" and the body.
  for (const std::string& r : std::vector<std::string>{
           "GET /api/state\n",
           "GET /api/proofs?offset=100&limit=50&q=report%20Q3&status=anchored\n",
           "GET /api/proof/" + first.Hash + "\n",
           "POST /api/proof/" + first.Hash + "/refresh\n{}",
           "GET /api/proof/" + first.Hash + "/cert.pdf?download=1\n",
           "GET /api/jobs/j1\n",
           "POST /api/seal\n{\"paths\":[\"/home/a/report.pdf\",\"/home/a/docs\"],\"mode\":\"package\",\"each\":false,"
           "\"label\":\"Q3\",\"prev\":\"\"}",
           "POST /api/jobs\n{\"kind\":\"seal\",\"mode\":\"each\",\"files\":[{\"path\":\"drop/a.txt\",\"size\":5},"
           "{\"path\":\"drop/sub/b.jpg\",\"size\":1048576}]}",
           "POST /api/upload?job=j1&index=0\n",
           "POST /api/watches\n{\"path\":\"/home/a/docs\",\"recursive\":true,\"patterns\":\"*.pdf;*.docx\","
           "\"versions\":true,\"existing\":false}",
           "POST /api/watches/w1\n{\"paused\":true,\"patterns\":\"*.txt\"}",
           "DELETE /api/watches/w1\n",
           "POST /api/settings\n{\"lang\":\"de\",\"server\":\"http://127.0.0.1:8787\",\"publishManifest\":true,"
           "\"mode\":\"each\"}",
           "POST /api/identity\n{\"name\":\"Ada\",\"domain\":\"https://Example.org/\"}",
           "POST /api/integration\n{\"contextMenu\":true,\"verifyEntry\":false,\"autostart\":true}",
           "POST /api/export\n{\"dir\":\"/home/a\",\"choose\":false}",
           "POST /api/open\n{\"what\":\"folder\",\"path\":\"/home/a\"}",
           "POST /api/verify\n{\"paths\":[\"/home/a/x.verimo\"]}",
           "POST /api/pick\n{\"kind\":\"folder\"}",
       })
    Seed("ui_fuzz", 0, r);

  fs::remove_all(tmp);
  return 0;
}
