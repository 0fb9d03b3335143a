/*
 * Wraps an OpenSSL digest context that the constructor leaves ready for Update; a failed OpenSSL
 * call ends the process through Die.
 */
#include "core/sha256.h"

#include <cstdio>
#include <cstdlib>

namespace verimo::core {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "Verimo: sha256: %s failed\n", what);
  std::abort();
}

}  // namespace

const EVP_MD* Sha256Method() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) Die("fetch");
    return m;
  }();
  return md;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) Die("context");
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    // The old context is freed before the new one is taken over; o is left null, which its
    // destructor accepts.
    EVP_MD_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::Reset() {
  if (EVP_DigestInit_ex2(ctx_, Sha256Method(), nullptr) != 1) Die("init");
}

void Sha256::Update(const void* data, size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx_, data, n) != 1) Die("update");
}

Digest Sha256::Finish() {
  Digest d;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, d.data(), &len) != 1 || len != d.size()) Die("final");
  // Starts a new hash, so the object can be used again at once.
  Reset();
  return d;
}

Digest Sha256::Peek() const {
  Sha256 copy;
  // Finalising ends a context's running state, so a copy is finished instead.
  if (EVP_MD_CTX_copy_ex(copy.ctx_, ctx_) != 1) Die("copy");
  return copy.Finish();
}

}  // namespace verimo::core
