#include "core/device_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <list>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/sha256.h"

namespace verimo::core {

using base::Fail;
using base::Result;

namespace {

// These deleters let unique_ptr own OpenSSL objects, so the early returns further down free
// whatever was made before them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Names the same curve as the NID in Curve. The two must change together: OnCurve tests points
// against one, MakePkey builds keys with the other.
constexpr char kGroupName[] = "prime256v1";

// The curve's constants, computed once. EC_GROUP is only read after this,
// which OpenSSL allows from several threads.
struct Curve {
  std::unique_ptr<EC_GROUP, GroupFree> group;
  // The order bounds the private scalar in KeyFromD; the field prime p bounds the coordinates in
  // OnCurve.
  Bn order;
  Bn p;
  Curve() : group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), order(BN_new()), p(BN_new()) {
    if (!group || !order || !p) std::abort();
    if (EC_GROUP_get_order(group.get(), order.get(), nullptr) != 1) std::abort();
    if (EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) != 1) std::abort();
  }
};

const Curve& P256() {
  // A function-local static is built on first use, and threads arriving meanwhile wait until it is
  // complete.
  static const Curve c;
  return c;
}

std::string OpensslError(const char* what) {
  // This takes the oldest queued error, usually the one nearest the cause; the rest are dropped.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what) + " failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Big-endian with leading zeros kept: the value 1 becomes 31 zero bytes and then 0x01. An unpadded
// coordinate would change the device ID and be too short for MakePkey's copies.
std::string Bn32(const BIGNUM* b) {
  std::string out(32, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// An EVP_PKEY for P-256 from the uncompressed point (and the scalar, when
// given). The point must already be known to be on the curve.
Pkey MakePkey(std::string_view x, std::string_view y, const BIGNUM* d) {
  // One marker byte, 0x04 for an uncompressed point, then x and y: 1 + 32 + 32 = 65. Both views
  // must hold 32 bytes, as the copies do not look at their sizes.
  unsigned char pub[65];
  pub[0] = 0x04;
  std::memcpy(pub + 1, x.data(), 32);
  std::memcpy(pub + 33, y.data(), 32);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The builder refers to the name, pub and d without copying them until OSSL_PARAM_BLD_to_param
  // runs, so they must stay alive up to there.
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* pk = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pk, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Pkey(pk);
}

// True when (x, y), 32 bytes each, is a point of P-256 (coordinates below
// the field prime, equation satisfied).
bool OnCurve(std::string_view x, std::string_view y) {
  const Curve& c = P256();
  Bn bx(BN_bin2bn(reinterpret_cast<const unsigned char*>(x.data()), static_cast<int>(x.size()), nullptr));
  Bn by(BN_bin2bn(reinterpret_cast<const unsigned char*>(y.data()), static_cast<int>(y.size()), nullptr));
  if (!bx || !by) return false;
  // Curve arithmetic is modulo p, so x and x + p would stand for the same point. Refusing values
  // from p upwards leaves a point one encoding, and so one device ID.
  if (BN_cmp(bx.get(), c.p.get()) >= 0 || BN_cmp(by.get(), c.p.get()) >= 0) return false;
  std::unique_ptr<EC_POINT, PointFree> pt(EC_POINT_new(c.group.get()));
  if (!pt) return false;
  bool ok = EC_POINT_set_affine_coordinates(c.group.get(), pt.get(), bx.get(), by.get(), nullptr) == 1 &&
            EC_POINT_is_on_curve(c.group.get(), pt.get(), nullptr) == 1;
  // A point off the curve is an ordinary "no" here, so the error OpenSSL queues for it is dropped.
  ERR_clear_error();
  return ok;
}

// Strips trailing "=" and decodes base64url; true for exactly 32 bytes.
bool DecodeCoord(std::string_view s, std::string& out) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // 32 bytes make 43 base64url characters. The length test is what lets MakePkey copy 32 bytes
  // from each coordinate.
  return base::Base64Decode(s, out, base::Base64Form::kRawURL) && out.size() == 32;
}

// Public keys met in bundles repeat (one device seals many files), so the
// parsed keys of the last few devices are kept.
class PublicKeyCache {
 public:
  std::shared_ptr<EVP_PKEY> Get(const std::string& xy) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == xy) {
        // Moving a hit to the front keeps the list in order of last use without copying the entry.
        // The caller gets a shared_ptr, so its key outlives a later removal from the list.
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return nullptr;
  }
  void Put(const std::string& xy, std::shared_ptr<EVP_PKEY> k) {
    std::lock_guard lk(mu_);
    // Existing entries are not searched: two threads that miss the same key together both add it,
    // and Get then finds the one nearer the front.
    entries_.emplace_front(xy, std::move(k));
    // The seventeenth entry pushes out the one unused for longest.
    if (entries_.size() > kMax) entries_.pop_back();
  }

 private:
  static constexpr size_t kMax = 16;
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<EVP_PKEY>>> entries_;
};

PublicKeyCache& Cache() {
  static PublicKeyCache c;
  return c;
}

std::shared_ptr<EVP_PKEY> PublicKey(const std::string& x, const std::string& y) {
  // Both parts are 32 bytes, so the joined string cannot stand for two different points.
  std::string xy = x + y;
  if (auto k = Cache().Get(xy)) return k;
  // Runs outside the cache's lock. Refused points are not remembered, so they are tested again
  // each time.
  if (!OnCurve(x, y)) return nullptr;
  Pkey pk = MakePkey(x, y, nullptr);
  ERR_clear_error();
  if (!pk) return nullptr;
  std::shared_ptr<EVP_PKEY> shared(pk.release(), PkeyFree{});
  Cache().Put(xy, shared);
  return shared;
}

// A raw r‖s signature in DER form.
bool RawToDer(std::string_view raw, std::string& der) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!sig) return false;
  // Reads 64 bytes without a length check; Verify calls this only for that size.
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on failure both are freed by hand;
  // BN_free accepts null.
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which must then go back through
  // OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &out);
  if (n <= 0) return false;
  der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return true;
}

// OpenSSL's set-up of a signing or checking context (fetching the
// algorithm, reading the key into it) is the same work for every seal of a
// batch, and costs about a quarter of a P-256 signing and a tenth of a check.
// Set-up contexts are lent out from a small shared pool and given back after
// use, so no thread-exit destructor is involved (one that frees an OpenSSL
// object when its thread ends can run after OpenSSL's own per-thread state is
// gone, which crashes on Windows). A context holds a reference to its key, so
// a key's address cannot be reused while one is pooled.
class ContextLease {
 public:
  ContextLease(EVP_PKEY* pk, bool sign) : pk_(pk), sign_(sign) {
    {
      std::lock_guard lk(Mu());
      auto& pool = Pool();
      for (auto it = pool.begin(); it != pool.end(); ++it)
        if (it->pk == pk && it->sign == sign) {
          ctx_ = it->ctx;
          pool.erase(it);
          return;
        }
    }
    ctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr);
    if (!ctx_) return;
    int ok = sign ? EVP_PKEY_sign_init(ctx_) : EVP_PKEY_verify_init(ctx_);
    if (ok != 1 || EVP_PKEY_CTX_set_signature_md(ctx_, Sha256Method()) != 1) {
      EVP_PKEY_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~ContextLease() {
    if (!ctx_) return;
    std::lock_guard lk(Mu());
    auto& pool = Pool();
    pool.push_front({pk_, sign_, ctx_});
    // More than the threads that sign at once never come back; the oldest go.
    while (pool.size() > kMaxPooled) {
      EVP_PKEY_CTX_free(pool.back().ctx);
      pool.pop_back();
    }
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  EVP_PKEY_CTX* get() const { return ctx_; }

 private:
  struct Entry {
    EVP_PKEY* pk;
    bool sign;
    EVP_PKEY_CTX* ctx;
  };
  static constexpr size_t kMaxPooled = 64;
  // Never destroyed: freeing contexts after OpenSSL's own exit clean-up
  // would touch freed state.
  static std::mutex& Mu() {
    static auto* mu = new std::mutex;
    return *mu;
  }
  static std::list<Entry>& Pool() {
    static auto* pool = new std::list<Entry>;
    return *pool;
  }

  EVP_PKEY* pk_;
  bool sign_;
  EVP_PKEY_CTX* ctx_ = nullptr;
};

bool DigestOf(std::string_view message, unsigned char (&out)[32]) {
  unsigned int n = 0;
  return EVP_Digest(message.data(), message.size(), out, &n, Sha256Method(), nullptr) == 1 && n == 32;
}

}  // namespace

// ---------------------------------------------------------------------------
// JWK

void JWK::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("kty", Kty).Field("crv", Crv).Field("x", X).Field("y", Y).EndObject();
}

Result<JWK> JWKFromJson(const nlohmann::json& j) {
  JWK k;
  // The struct's starting values are wiped so that a missing kty or crv is not mistaken for one
  // the JSON gave.
  k.Kty.clear();
  k.Crv.clear();
  base::JsonReader r(j, "JWK");
  r.RequireObject();
  r.Str("kty", k.Kty);
  r.Str("crv", k.Crv);
  r.Str("x", k.X);
  r.Str("y", k.Y);
  if (!r.status()) return Fail(r.status().error());
  return k;
}

// ---------------------------------------------------------------------------
// Key

struct Key::Impl {
  // Filled once by KeyFromD and only read by the methods below. d, x and y are raw 32-byte
  // big-endian values, not base64.
  std::shared_ptr<EVP_PKEY> pkey;
  std::string d, x, y;
  std::string deviceID;
};

// A Key without an Impl answers the getters with empty values, while Sign returns an error.
std::string Key::D() const { return impl_ ? impl_->d : std::string(); }

std::pair<std::string, std::string> Key::XY() const {
  if (!impl_) return {};
  return {impl_->x, impl_->y};
}

struct JWK Key::JWK() const {
  struct JWK k;
  if (!impl_) return k;
  k.X = base::Base64Encode(impl_->x, base::Base64Form::kRawURL);
  k.Y = base::Base64Encode(impl_->y, base::Base64Form::kRawURL);
  return k;
}

std::string Key::DeviceID() const { return impl_ ? impl_->deviceID : std::string(); }

Result<std::string> Key::Sign(std::string_view message) const {
  if (!impl_) return Fail("no key");
  unsigned char digest[32];
  ContextLease lease(impl_->pkey.get(), true);
  EVP_PKEY_CTX* ctx = lease.get();
  if (!ctx || !DigestOf(message, digest)) return Fail(OpensslError("sign"));
  size_t len = 0;
  if (EVP_PKEY_sign(ctx, nullptr, &len, digest, sizeof digest) != 1) return Fail(OpensslError("sign"));
  std::string der(len, '\0');
  if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len, digest, sizeof digest) != 1)
    return Fail(OpensslError("sign"));
  der.resize(len);
  return base::Base64Encode(der, base::Base64Form::kStd);
}

Result<Key> KeyFromD(std::string_view d) {
  if (d.size() != 32) return Fail("bad key length");
  const Curve& c = P256();
  Bn bd(BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()), 32, nullptr));
  if (!bd) return Fail(OpensslError("key"));
  // Valid scalars run from 1 to the order minus 1. NewKey compares this exact text to decide on
  // another draw, so changing it here alone would turn that retry into an error.
  if (BN_is_zero(bd.get()) || BN_cmp(bd.get(), c.order.get()) >= 0) return Fail("bad key");
  // Asks OpenSSL for code paths whose timing does not depend on the scalar; it has to be set
  // before the multiplication.
  BN_set_flags(bd.get(), BN_FLG_CONSTTIME);
  std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
  std::unique_ptr<EC_POINT, PointFree> pub(EC_POINT_new(c.group.get()));
  Bn bx(BN_new()), by(BN_new());
  // The public point is the scalar times the curve's generator, which also meets MakePkey's demand
  // for a point on the curve.
  if (!bctx || !pub || !bx || !by ||
      EC_POINT_mul(c.group.get(), pub.get(), bd.get(), nullptr, nullptr, bctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(c.group.get(), pub.get(), bx.get(), by.get(), bctx.get()) != 1)
    return Fail(OpensslError("key"));
  auto impl = std::make_shared<Key::Impl>();
  impl->d = std::string(d);
  impl->x = Bn32(bx.get());
  impl->y = Bn32(by.get());
  Pkey pk = MakePkey(impl->x, impl->y, bd.get());
  if (!pk) return Fail(OpensslError("key"));
  impl->pkey = std::shared_ptr<EVP_PKEY>(pk.release(), PkeyFree{});
  impl->deviceID = DeviceIDOf(impl->x, impl->y);
  Key k;
  k.impl_ = std::move(impl);
  return k;
}

Result<Key> NewKey() {
  for (;;) {
    std::array<unsigned char, 32> d;
    if (RAND_priv_bytes(d.data(), static_cast<int>(d.size())) != 1) return Fail(OpensslError("random source"));
    auto k = KeyFromD(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    // Wiped before the result is looked at, so both a return and another draw leave no scalar in
    // the array. Unlike a plain memset, this call is not optimised away.
    OPENSSL_cleanse(d.data(), d.size());
    // A scalar of zero or beyond the group order is drawn with a chance of
    // about 2^-32; draw again.
    if (k || k.error().message != "bad key") return k;
  }
}

// ---------------------------------------------------------------------------
// Device ID and verification

std::string DeviceIDOf(std::string_view x, std::string_view y) {
  std::string xy;
  xy.reserve(x.size() + y.size());
  xy.append(x).append(y);
  // 32 hex characters are the first 16 bytes of the SHA-256 over x followed by y.
  return SHA256Hex(xy).substr(0, 32);
}

Result<std::string> DeviceIDFromJWK(const struct JWK& jwk) {
  std::string x, y;
  // Only the encoding and length are tested. A point off the curve still gets an ID here, while a
  // signature check with it fails.
  if (!DecodeCoord(jwk.X, x) || !DecodeCoord(jwk.Y, y)) return Fail("bad jwk");
  return DeviceIDOf(x, y);
}

bool VerifySignature(const struct JWK& jwk, std::string_view message, std::string_view signature) {
  // Decodes the key on each call; for many signatures of one device, a SignatureVerifier kept by
  // the caller does that once.
  return SignatureVerifier(jwk).Verify(message, signature);
}

SignatureVerifier::SignatureVerifier(const struct JWK& jwk) {
  std::string x, y;
  // A constructor has no result to return, so a bad JWK leaves key_ empty and Verify then answers
  // false.
  if (DecodeCoord(jwk.X, x) && DecodeCoord(jwk.Y, y)) key_ = PublicKey(x, y);
  ERR_clear_error();
}

bool SignatureVerifier::Verify(std::string_view message, std::string_view signature) const {
  std::string sig;
  if (!base::Base64Decode(signature, sig, base::Base64Form::kStd)) return false;
  EVP_PKEY* pk = key_.get();
  if (!pk) return false;
  if (sig.size() == 64) {
    std::string der;
    if (!RawToDer(sig, der)) return false;
    sig = std::move(der);
  }
  unsigned char digest[32];
  ContextLease lease(pk, false);
  EVP_PKEY_CTX* ctx = lease.get();
  bool ok = ctx && DigestOf(message, digest) &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest,
                            sizeof digest) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace verimo::core
