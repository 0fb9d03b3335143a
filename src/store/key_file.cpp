#include "store/key_file.h"

#include "base/posix_io.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_limits.h"
#include "base/json_read.h"
#include "platform/files.h"
#include "platform/protect.h"

namespace verimo::store {
namespace {

// Overwrites a secret before its memory is given back.
struct Wiped {
  std::string s;
  ~Wiped() { base::Wipe(s.data(), s.size()); }
};

base::Result<core::Key> Create(const std::string& path, int64_t now_ms) {
  auto key = core::NewKey();
  if (!key) return base::Fail(key.error());
  Wiped d{key->D()};
  // Never fall back to keeping the scalar in the clear.
  auto blob = platform::Protect(d.s);
  if (!blob) return base::Fail(blob.error());
  core::JWK jwk = key->JWK();
  KeyFile f;
  f.D = base::Base64Encode(blob->blob);
  f.X = jwk.X;
  f.Y = jwk.Y;
  f.DeviceID = key->DeviceID();
  f.Created = now_ms;
  base::JsonWriter w({.indent = 2});
  f.WriteJson(w);
  if (auto st = platform::WriteFileAtomic(path, w.Line()); !st) return base::Fail(st.error());
  return key;
}

}  // namespace

void KeyFile::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("v", V)
      .Field("dpapi", Protected)
      .Field("d", D)
      .Field("x", X)
      .Field("y", Y)
      .Field("deviceId", DeviceID)
      .Field("created", Created)
      .EndObject();
}

base::Result<core::Key> LoadOrCreateKey(const std::string& path, int64_t now_ms) {
  // Only a key file that is not there is made anew. One that exists but
  // cannot be read (permissions, I/O) may still hold the device's key, and
  // replacing it would orphan every proof made so far.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Create(path, now_ms);
    return base::Fail(path + ": " + std::strerror(errno));
  }
  auto text = platform::ReadFile(path);
  if (!text) return base::Fail(text.error());
  KeyFile f;
  // Only a file that says so holds a protected blob; without the member, d
  // is the raw scalar.
  f.Protected = false;
  if (!base::CheckJsonDepth(*text)) return Create(path, now_ms);
  try {
    nlohmann::json j = nlohmann::json::parse(*text);
    auto r = base::JsonReader::Lenient(j);
    r.Int("v", f.V);
    r.Bool("dpapi", f.Protected);
    r.Str("d", f.D);
    r.Str("deviceId", f.DeviceID);
  } catch (const nlohmann::json::exception&) {
    return Create(path, now_ms);
  }
  if (f.D.empty()) return Create(path, now_ms);
  Wiped blob;
  if (!base::Base64Decode(f.D, blob.s)) return base::Fail("illegal base64 data in key.json");
  auto plain = platform::Unprotect(blob.s, f.Protected);
  if (!plain) {
    return base::Fail(base::Wrap("device key cannot be decrypted (key.json belongs to another user or computer?): ",
                                 plain.error()));
  }
  Wiped d{std::move(*plain)};
  auto key = core::KeyFromD(d.s);
  if (!key) return base::Fail(key.error());
  if (!f.DeviceID.empty() && f.DeviceID != key->DeviceID()) return base::Fail("device key corrupt");
  return key;
}

}  // namespace verimo::store
