// What a time-stamp authority answers and what proof files carry as a
// token: the reply reader (size cap, DER, status, imprint, nonce), the
// token check and the claims reader. The first byte chooses the reader; the
// rest is its input. A token taken from a reply must read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/rfc3161.h"

using namespace verimo;
namespace rfc3161 = core::rfc3161;

namespace {

// The digest and nonce the kept reply of the regression folder answers.
core::Digest Imprint() { return core::SHA256("batch root"); }
const std::string kNonce("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned which = data[0] % 3;
  const std::string_view der(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0: {  // a reply
      auto token = rfc3161::TokenFromReply(der, Imprint(), kNonce);
      if (token) {
        if (!rfc3161::InspectToken(*token)) __builtin_trap();
        (void)rfc3161::VerifyToken(*token, Imprint(), rfc3161::TrustStore());
      }
      break;
    }
    case 1: {  // a token, checked against no roots: everything up to the chain
      auto r = rfc3161::VerifyToken(der, Imprint(), rfc3161::TrustStore());
      if (r) __builtin_trap();  // nothing is trusted
      break;
    }
    case 2: {  // a token's claims
      (void)rfc3161::InspectToken(der);
      break;
    }
  }
  return 0;
}
