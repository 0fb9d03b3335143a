// Protection of small secrets (the device key's private scalar) so that only
// this user on this machine can read them back.
//
// A protected blob is AES-256-GCM ciphertext under a key derived from three
// things: a random per-user master key kept outside the data folder
// ($XDG_DATA_HOME or ~/.local/share, folder "verimo-keys"), the machine's ID
// (/etc/machine-id) and the user ID. A data folder copied to another account
// or machine therefore cannot be opened there. The blob is
//   version byte (1) | 12-byte nonce | ciphertext | 16-byte tag
// and a fixed entropy text is bound in as authenticated data. Errors start
// with "key protection: " and say what failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::platform {

struct ProtectedBlob {
  std::string blob;
  bool is_protected = false;
};

// Encrypts `plain` for the current user and machine, creating the master key
// on first use. On success `is_protected` is true.
base::Result<ProtectedBlob> Protect(std::string_view plain);
// Reverses Protect. When `is_protected` is false the input is returned as it
// is and nothing is decrypted.
base::Result<std::string> Unprotect(std::string_view blob, bool is_protected);

// What a blob is bound to. The two calls above use CurrentProtectionScope();
// the explicit forms exist so the binding can be shown to hold.
struct ProtectionScope {
  std::string key_dir;     // folder of the master key
  std::string machine_id;  // "" when the machine has none
  uint32_t uid = 0;
};
ProtectionScope CurrentProtectionScope();
base::Result<ProtectedBlob> Protect(std::string_view plain, const ProtectionScope& scope);
base::Result<std::string> Unprotect(std::string_view blob, bool is_protected, const ProtectionScope& scope);

}  // namespace verimo::platform
