#include "testutil/tsa_fixture.h"

#include <stdexcept>

namespace verimo::testutil {

struct TsaFixture::Impl {
  std::string dir;
};

TsaFixture::TsaFixture() : impl_(std::make_unique<Impl>()) { throw std::runtime_error("tsa fixture: not built yet"); }
TsaFixture::~TsaFixture() = default;
const std::string& TsaFixture::Dir() const { return impl_->dir; }
std::string TsaFixture::RootPemPath() const { return {}; }
std::string TsaFixture::RootPem() const { return {}; }
std::string TsaFixture::OtherRootPemPath() const { return {}; }
std::string TsaFixture::CertPath(Signer) const { return {}; }
std::string TsaFixture::KeyPath(Signer) const { return {}; }
std::string TsaFixture::Section(Signer) { return {}; }
std::string TsaFixture::Reply(std::string_view, Signer) const { return {}; }
std::string TsaFixture::Token(const core::Digest&, Signer) const { return {}; }
std::string TsaFixture::TokenAt(const core::Digest&, Signer, int64_t) const { return {}; }

}  // namespace verimo::testutil
