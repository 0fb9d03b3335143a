// SHA-256 through OpenSSL with the digest fetched once for the whole
// process. Internal to the core library.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "core/fingerprint.h"

namespace verimo::core {

// The process-wide SHA-256 method; fetched on first use, never freed.
const EVP_MD* Sha256Method();

// A running SHA-256. Move-only; an OpenSSL failure here means the library
// is unusable, so it aborts rather than returning wrong digests.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  // The digest of everything so far; the running state is reset.
  Digest Finish();
  // The digest of everything so far; the running state is kept.
  Digest Peek() const;
  void Reset();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace verimo::core
