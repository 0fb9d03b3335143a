/*
 * Decides whether the two coordinates of a JWK describe a real point on the P-256 curve. Each
 * coordinate must decode to exactly 32 bytes before OpenSSL sees it, which makes the fixed lengths
 * in the big-number calls hold.
 */
#include "sealserver/public_key.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>

#include "base/base64.h"

namespace verimo::sealserver {
namespace {

// 32 bytes make 43 base64 characters plus one '=', so padded and unpadded spellings of a
// coordinate give the same bytes.
bool Coordinate(std::string text, std::string& out) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return base::Base64Decode(text, out, base::Base64Form::kRawURL) && out.size() == 32;
}

}  // namespace

// Kty and Crv are not looked at here; ReadRequestKey compares them before it calls this.
bool ValidPublicKey(const core::JWK& jwk) {
  std::string x, y;
  if (!Coordinate(jwk.X, x) || !Coordinate(jwk.Y, y)) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bx(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(x.data()), 32, nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> by(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(y.data()), 32, nullptr), BN_free);
  // These are null when OpenSSL cannot allocate; the key then counts as not valid.
  if (!point || !bx || !by) return false;
  // Setting affine coordinates fails for a point that is not on the curve.
  if (EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), nullptr) != 1) return false;
  return EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
}

}  // namespace verimo::sealserver
