/*
 * Exercises P-256 device keys: making one from a scalar or at random, publishing its public half
 * as a JWK, deriving the device id from that, and signing and verifying. Fixed scalars are used
 * where the expected value must be known, random keys where the round trip is what matters. The
 * base point and the reference ids come from the curve's published constants and from OpenSSL
 * called directly, so the code under test doesn't supply its own answers.
 */
#include "core/device_key.h"

#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"

namespace verimo::core {
namespace {

using base::Base64Decode;
using base::Base64Encode;
using base::Base64Form;

std::string Hex(std::string_view h) {
  std::string out;
  EXPECT_TRUE(base::HexDecode(h, out));
  return out;
}

std::string RefIDOf(std::string_view xy) {
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(xy.data()), xy.size(), d);
  return base::HexEncode(d, 16);
}

// Scalar 1 gives the curve's base point, a value fixed by the standard.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// Order of the base point. Valid scalars run from 1 to this value minus one.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Big-endian, with the value in the last eight bytes: 12345 is 0x3039, so byte 30 is 0x30 and byte
// 31 is 0x39.
std::string Scalar(uint64_t v) {
  std::string d(32, '\0');
  for (int i = 31; i >= 24; --i, v >>= 8) d[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return d;
}

// DER signature (base64) to raw r‖s (base64).
std::string DerToRaw(const std::string& sig64) {
  std::string der;
  EXPECT_TRUE(Base64Decode(sig64, der));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  unsigned char raw[64];
  // Padding to 32 bytes keeps s at offset 32 even when r has leading zero bytes. Both numbers
  // still belong to sig, so they are copied out before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(raw), 64));
}

TEST(Key, FromScalarOneIsTheBasePoint) {
  auto k = KeyFromD(Scalar(1));
  ASSERT_TRUE(k) << k.error().message;
  auto [x, y] = k->XY();
  EXPECT_EQ(base::HexEncode(x.data(), x.size()), kGx);
  EXPECT_EQ(base::HexEncode(y.data(), y.size()), kGy);
  EXPECT_EQ(k->D(), Scalar(1));
  JWK j = k->JWK();
  EXPECT_EQ(j.Kty, "EC");
  EXPECT_EQ(j.Crv, "P-256");
  EXPECT_EQ(j.X, Base64Encode(Hex(kGx), Base64Form::kRawURL));
  EXPECT_EQ(k->DeviceID(), RefIDOf(Hex(kGx + kGy)));
  base::JsonWriter w;
  j.WriteJson(w);
  EXPECT_EQ(w.str(), R"({"kty":"EC","crv":"P-256","x":")" + j.X + R"(","y":")" + j.Y + R"("})");
}

TEST(Key, FromScalarErrors) {
  std::string orderMinus1 = Hex(kOrder);
  // The last byte goes from 0x51 to 0x50 with no borrow, giving the largest scalar that is
  // accepted.
  orderMinus1[31] = static_cast<char>(orderMinus1[31] - 1);
  struct Case {
    std::string d;
    std::string err;  // empty: accepted
  };
  // Length and value fail with different messages: 31 bytes fail on length, while 32 zero bytes,
  // the order itself and a larger value fail on range.
  const Case cases[] = {
      {std::string(31, '\x01'), "bad key length"},
      {std::string(33, '\x01'), "bad key length"},
      {"", "bad key length"},
      {std::string(32, '\0'), "bad key"},
      {Hex(kOrder), "bad key"},
      {std::string(32, '\xff'), "bad key"},
      {orderMinus1, ""},
  };
  for (const auto& c : cases) {
    auto k = KeyFromD(c.d);
    if (c.err.empty()) {
      EXPECT_TRUE(k);
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message, c.err);
    }
  }
}

TEST(Key, LeadingZeroCoordinateKeepsItsWidth) {
  // About one scalar in 256 gives an X whose first byte is zero.
  std::optional<Key> key;
  for (uint64_t d = 1; d < 5000 && !key; ++d) {
    auto k = KeyFromD(Scalar(d));
    ASSERT_TRUE(k);
    if (k->XY().first[0] == '\0') key = *k;
  }
  ASSERT_TRUE(key);
  auto [x, y] = key->XY();
  EXPECT_EQ(x.size(), 32u);
  EXPECT_EQ(y.size(), 32u);
  JWK j = key->JWK();
  // 32 bytes take 43 base64 characters without padding; 31 would take 42, so a dropped zero byte
  // would show here and change the id below.
  EXPECT_EQ(j.X.size(), 43u);
  EXPECT_EQ(j.Y.size(), 43u);
  EXPECT_EQ(key->DeviceID(), RefIDOf(x + y));
  auto id = DeviceIDFromJWK(j);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, key->DeviceID());
  auto again = KeyFromD(key->D());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JWK(), j);
}

TEST(Key, NewKeysRoundTripThroughTheirScalar) {
  auto a = NewKey();
  auto b = NewKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->D(), b->D());
  EXPECT_EQ(a->D().size(), 32u);
  auto back = KeyFromD(a->D());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->JWK(), a->JWK());
  EXPECT_EQ(back->DeviceID(), a->DeviceID());
  EXPECT_EQ(a->DeviceID().size(), 32u);
  EXPECT_FALSE(Key().Valid());
  EXPECT_FALSE(Key().Sign("x"));
}

TEST(DeviceIDFromJWK, PaddingAndErrors) {
  auto k = KeyFromD(Scalar(7));
  ASSERT_TRUE(k);
  JWK j = k->JWK();
  JWK padded = j;
  // 43 characters plus one "=" is proper padding; the two on Y are one too many and are accepted
  // as well.
  padded.X += "=";
  padded.Y += "==";
  padded.Kty = "RSA";  // not examined
  EXPECT_EQ(*DeviceIDFromJWK(padded), k->DeviceID());

  JWK std64 = j;
  std64.X = Base64Encode(k->XY().first, Base64Form::kStd);  // may hold + or /
  JWK shortX = j;
  // Valid base64 but 31 bytes, as longY is 33: the decoded length has to be exactly 32.
  shortX.X = Base64Encode(k->XY().first.substr(1), Base64Form::kRawURL);
  JWK longY = j;
  longY.Y = Base64Encode(k->XY().second + "A", Base64Form::kRawURL);
  JWK junk = j;
  junk.Y = "!!!";
  JWK empty;
  for (const JWK* bad : {&shortX, &longY, &junk, &empty}) {
    auto id = DeviceIDFromJWK(*bad);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, "bad jwk");
  }
  // Standard base64 of the same bytes decodes only when it happens to use
  // neither "+" nor "/"; either way nothing crashes.
  (void)DeviceIDFromJWK(std64);
}

TEST(Signature, DerAndRawBothVerify) {
  auto k = NewKey();
  ASSERT_TRUE(k);
  const std::string msg = "vrm1|abc|2|1||0|||";
  auto s1 = k->Sign(msg);
  auto s2 = k->Sign(msg);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2) << "the nonce is random";
  std::string der;
  ASSERT_TRUE(Base64Decode(*s1, der));
  EXPECT_EQ(der[0], '\x30') << "DER sequence";
  EXPECT_TRUE(VerifySignature(k->JWK(), msg, *s1));
  EXPECT_TRUE(VerifySignature(k->JWK(), msg, *s2));
  const std::string raw = DerToRaw(*s1);
  EXPECT_TRUE(VerifySignature(k->JWK(), msg, raw));

  auto other = NewKey();
  ASSERT_TRUE(other);
  EXPECT_FALSE(VerifySignature(k->JWK(), msg + "x", *s1));
  EXPECT_FALSE(VerifySignature(k->JWK(), msg + "x", raw));
  EXPECT_FALSE(VerifySignature(other->JWK(), msg, *s1));
  JWK padded = k->JWK();
  padded.X += "=";
  EXPECT_TRUE(VerifySignature(padded, msg, *s1));
}

TEST(Signature, MalformedInputGivesFalse) {
  auto k = KeyFromD(Scalar(12345));
  ASSERT_TRUE(k);
  const std::string msg = "hello";
  auto sig = k->Sign(msg);
  ASSERT_TRUE(sig);
  std::string der;
  ASSERT_TRUE(Base64Decode(*sig, der));

  JWK good = k->JWK();
  // The base point with Y changed by one is not on the curve; so is a point
  // whose X is the field prime itself.
  std::string offY = Hex(kGy);
  // Only two Y values fit a given X, y and p - y, so flipping the lowest bit leaves the curve.
  offY[31] = static_cast<char>(offY[31] ^ 1);
  JWK offCurve{.X = Base64Encode(Hex(kGx), Base64Form::kRawURL), .Y = Base64Encode(offY, Base64Form::kRawURL)};
  JWK beyondP{.X = Base64Encode(std::string(32, '\xff'), Base64Form::kRawURL), .Y = good.Y};
  JWK zero{.X = Base64Encode(std::string(32, '\0'), Base64Form::kRawURL),
           .Y = Base64Encode(std::string(32, '\0'), Base64Form::kRawURL)};
  JWK badX = good;
  badX.X = "***";
  JWK shortY = good;
  // 40 characters decode without error to 30 bytes, so it is the length that gets this one
  // refused.
  shortY.Y = shortY.Y.substr(0, 40);

  struct Case {
    const char* name;
    JWK jwk;
    std::string sig;
  };
  // The first five rows pair a genuine signature with a bad key, the rest a good key with a bad
  // signature. Appending "-_" guarantees characters outside the standard alphabet whatever the
  // signature bytes are. The zero and all-ones raw values have the right 64 bytes, but r and s
  // must lie between 1 and the order minus one.
  const Case cases[] = {
      {"off curve", offCurve, *sig},
      {"coordinate beyond the prime", beyondP, *sig},
      {"zero point", zero, *sig},
      {"bad x", badX, *sig},
      {"short y", shortY, *sig},
      {"empty signature", good, ""},
      {"not base64", good, "%%%"},
      {"url alphabet", good, Base64Encode(der, Base64Form::kURL) + "-_"},
      {"truncated DER", good, Base64Encode(der.substr(0, der.size() - 1))},
      {"DER with trailing byte", good, Base64Encode(der + '\0')},
      {"zero raw", good, Base64Encode(std::string(64, '\0'))},
      {"ones raw", good, Base64Encode(std::string(64, '\xff'))},
      {"garbage", good, Base64Encode("garbage that is not a signature")},
      {"65 bytes", good, Base64Encode(std::string(65, '\x01'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifySignature(c.jwk, msg, c.sig)) << c.name;
  // Shows that the refusals above come from the damage and not from the key or message.
  EXPECT_TRUE(VerifySignature(good, msg, *sig));
}

TEST(Signature, KeySignsFromSeveralThreads) {
  auto k = NewKey();
  ASSERT_TRUE(k);
  std::atomic<int> ok{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Distinct text per thread and round, from m0 to m319, so a result mixed up between
        // threads can't verify.
        std::string m = "m" + std::to_string(t * 100 + i);
        auto s = k->Sign(m);
        if (s && VerifySignature(k->JWK(), m, *s)) ++ok;
      }
    });
  // Destroying a std::jthread joins it, so the count is final before it is read: 4 threads times
  // 20 rounds.
  ts.clear();
  EXPECT_EQ(ok.load(), 80);
}

TEST(JWK, FromJson) {
  // Parsing ignores unknown members and does not check lengths: "a" is too short for a coordinate
  // and still passes.
  auto j = JWKFromJson(nlohmann::json::parse(R"({"kty":"EC","crv":"P-256","x":"a","y":"b","extra":1})"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->X, "a");
  EXPECT_EQ(j->Y, "b");
  EXPECT_FALSE(JWKFromJson(nlohmann::json::parse(R"({"x":1})")));
  EXPECT_FALSE(JWKFromJson(nlohmann::json::parse(R"("text")")));
}

}  // namespace
}  // namespace verimo::core
