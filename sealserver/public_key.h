// Whether a submitted public key is a usable P-256 key: both coordinates
// decode to 32 bytes and name a point on the curve. Signature checks would
// refuse a bad key anyway; this check lets the server tell "bad_key" apart
// from "bad_signature".
#pragma once

#include "core/device_key.h"

namespace verimo::sealserver {

bool ValidPublicKey(const core::JWK& jwk);

}  // namespace verimo::sealserver
