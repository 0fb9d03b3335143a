// Helpers shared by the verification and upload tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "app/app_test_util.h"
#include "app/fake_server.h"
#include "app/verify.h"
#include "core/device_key.h"
#include "core/fingerprint.h"
#include "core/seal_record.h"
#include "imaging/codecs.h"
#include "imaging/image.h"
#include "store/proof.h"

namespace verimo::testutil {

// `n` bytes of a repeating pattern that differs per `seed`.
inline std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 4096) & 0xff);
  return s;
}

inline core::Fingerprint FP(const std::string& data) {
  auto h = core::NewHasher();
  h.Write(data);
  return h.Sum();
}

// A seal record as the server knows it, for BundleFor.
inline nlohmann::json Item(const core::Fingerprint& fp, int kind = 2, const std::string& mime = "text/plain") {
  return {{"hash", fp.Hash}, {"kind", kind},         {"size", fp.Size},       {"mime", mime},
          {"chunkRoot", fp.ChunkRoot}, {"capturedAt", 1700000000000}, {"signature", "sig"}};
}

inline void Json(httplib::Response& r, const std::string& body, int status = 200) {
  r.status = status;
  r.set_content(body, "application/json");
}

// Answers every /api/verify with `body`.
inline void AnswerVerify(FakeSealServer& s, const std::string& body) {
  s.On("POST /api/verify", [body](const httplib::Request& q, httplib::Response& r) {
    if (q.path == "/api/verify") Json(r, body);
    else Json(r, R"({"results":{}})");
  });
}

inline void AnswerProof(FakeSealServer& s, const std::string& hash, const std::string& bundle) {
  s.On("GET /api/proof/" + hash, [bundle](const httplib::Request&, httplib::Response& r) { Json(r, bundle); });
}

// `b` made genuine: signed with a device key of its own, with the message,
// leaf, a Merkle path of one step and the root that its members give, so
// that every check passes on this computer.
inline nlohmann::ordered_json Genuine(nlohmann::ordered_json b) {
  static const core::Key key = *core::NewKey();
  core::Submit s;
  s.Hash = b["hash"].get<std::string>();
  s.Kind = b["kind"].get<int>();
  s.CapturedAt = b["capturedAt"].get<int64_t>();
  s.Size = b["size"].is_number() ? b["size"].get<int64_t>() : 0;
  s.Mime = b["mime"].is_string() ? b["mime"].get<std::string>() : "";
  s.ChunkRoot = b["chunkRoot"].is_string() ? b["chunkRoot"].get<std::string>() : "";
  s.Prev = b["prev"].is_string() ? b["prev"].get<std::string>() : "";
  s.Label = b["label"].is_string() ? b["label"].get<std::string>() : "";
  s.Vfp = b["vfp"].is_string() ? b["vfp"].get<std::string>() : "";
  base::JsonWriter jw;
  key.JWK().WriteJson(jw);
  b["deviceId"] = key.DeviceID();
  b["publicKey"] = nlohmann::json::parse(jw.str());
  b["message"] = s.Message();
  b["signature"] = *key.Sign(s.Message());
  const std::string leaf = s.Leaf(key.DeviceID());
  const std::string sibling(64, 'b');
  b["leaf"] = leaf;
  b["proof"] = nlohmann::json::array({{{"s", sibling}, {"r", true}}});
  b["root"] = *core::FoldPath(leaf, {core::PathStep{sibling, true}});
  return b;
}

// A proof file for a file sealed elsewhere; `proof` is the embedded bundle.
inline std::string ProofFileText(const std::string& name, const core::Fingerprint& fp, const std::string& proof = "null") {
  store::ProofFile pf;
  pf.File.Name = name;
  pf.File.Size = fp.Size;
  pf.File.Mime = "application/octet-stream";
  pf.File.Hash = fp.Hash;
  pf.File.ChunkRoot = fp.ChunkRoot;
  pf.File.Chunks = fp.Chunks;
  pf.Proof = proof;
  return store::EncodeProofFile(pf);
}

// A small JPEG with a diagonal gradient.
inline std::string Jpeg(int w, int h) {
  auto img = imaging::Image::Make(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>((x + y) & 0xff);
      p[3] = 255;
    }
  auto j = imaging::EncodeJpeg(img, 90);
  EXPECT_TRUE(j);
  return j ? *j : std::string();
}

// Waits for a job to finish and returns its result.
inline std::shared_ptr<const app::VerifyResult> Finish(AppFixture& f, const std::string& id) {
  auto v = f.app->Jobs().Wait(api::Context::WithTimeout(std::chrono::seconds(30)), id);
  EXPECT_TRUE(v);
  if (!v) return nullptr;
  EXPECT_EQ(v->State, "done") << v->Error;
  return v->Result;
}

inline std::string ResultJson(const app::VerifyResult& r) {
  base::JsonWriter w;
  app::WriteVerifyResult(w, r);
  return w.str();
}

}  // namespace verimo::testutil
