#include "core/rfc3161.h"

namespace verimo::core::rfc3161 {

struct TrustStore::Impl {};

Request MakeRequest(const Digest&) { return {}; }

base::Result<std::string> TokenFromReply(std::string_view, const Digest&, std::string_view) {
  return base::Fail(base::CodedErr(std::string(kErrNotDer), std::string(kErrNotDer)));
}

base::Result<TrustStore> TrustStore::FromPemFile(const std::string&) {
  return base::Fail(base::CodedErr(std::string(kErrTrust), std::string(kErrTrust)));
}
base::Result<TrustStore> TrustStore::FromPem(std::string_view) {
  return base::Fail(base::CodedErr(std::string(kErrTrust), std::string(kErrTrust)));
}
base::Result<TrustStore> TrustStore::System() {
  return base::Fail(base::CodedErr(std::string(kErrTrust), std::string(kErrTrust)));
}
TrustStore::TrustStore() = default;
TrustStore::~TrustStore() = default;
TrustStore::TrustStore(const TrustStore&) = default;
TrustStore& TrustStore::operator=(const TrustStore&) = default;
void* TrustStore::Native() const { return nullptr; }

base::Result<TokenInfo> VerifyToken(std::string_view, const Digest&, const TrustStore&) {
  return base::Fail(base::CodedErr(std::string(kErrNotDer), std::string(kErrNotDer)));
}

base::Result<TokenInfo> InspectToken(std::string_view) {
  return base::Fail(base::CodedErr(std::string(kErrNotDer), std::string(kErrNotDer)));
}

}  // namespace verimo::core::rfc3161
