// The device key: one ECDSA P-256 key per installation. It signs every seal
// message and identity claim; its public half travels as a JSON Web Key, and
// a short device ID derived from it names the device in leaves, proofs and
// the user interface. Storing the key is the local store's business.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"

struct evp_pkey_st;

namespace verimo::core {

// The public key as a JSON Web Key.
struct JWK {
  std::string Kty = "EC";
  std::string Crv = "P-256";
  std::string X;  // 32 bytes, base64url without padding (43 characters)
  std::string Y;

  void WriteJson(base::JsonWriter& w) const;  // {"kty","crv","x","y"}
  bool operator==(const JWK&) const = default;
};
// Decodes a JWK object; members that are missing or null stay empty. Only
// wrong member types are errors (the coordinates are checked where they are
// used).
base::Result<JWK> JWKFromJson(const nlohmann::json& j);

// A P-256 private key with its public point. Byte strings hold raw bytes:
// D, X and Y are 32 bytes each, big-endian, left-padded with zeros. A Key is
// read-only after creation: copies share the parsed key, and signing may run
// on several threads at once. A default-constructed Key is empty (Valid()
// false) and cannot sign.
class Key {
 public:
  Key() = default;

  bool Valid() const { return impl_ != nullptr; }
  // The private scalar, 32 bytes.
  std::string D() const;
  // The public coordinates, 32 bytes each.
  std::pair<std::string, std::string> XY() const;
  struct JWK JWK() const;
  // DeviceIDOf(X, Y).
  std::string DeviceID() const;
  // ECDSA P-256 over SHA-256 of `message`, DER-encoded, standard base64 with
  // padding. The nonce is random, so two signatures of one message differ.
  base::Result<std::string> Sign(std::string_view message) const;

 private:
  friend base::Result<Key> KeyFromD(std::string_view d);
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A fresh key from the system's cryptographic random source; the only error
// is a failure of that source.
base::Result<Key> NewKey();
// The key with private scalar `d` (32 bytes big-endian).
// Errors: "bad key length" (not 32 bytes), "bad key" (0 or not below the
// group order).
base::Result<Key> KeyFromD(std::string_view d);

// First 32 lower-case hex characters of SHA-256(x‖y).
std::string DeviceIDOf(std::string_view x, std::string_view y);
// The device ID of a JWK; "=" padding on x and y is tolerated, kty and crv
// are not examined. Error: "bad jwk".
base::Result<std::string> DeviceIDFromJWK(const struct JWK& jwk);

// True when `signature` (standard base64 of a DER signature, or of a raw
// 64-byte r‖s) is valid for `message` under `jwk`. Malformed input of any
// kind, or a point that is not on the curve, gives false.
bool VerifySignature(const struct JWK& jwk, std::string_view message, std::string_view signature);

// VerifySignature for many messages of one key: the key is decoded once.
// Verify may be called from several threads at once.
class SignatureVerifier {
 public:
  explicit SignatureVerifier(const struct JWK& jwk);
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;  // OpenSSL's EVP_PKEY
};

}  // namespace verimo::core
