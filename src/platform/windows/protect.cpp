/*
 * Wraps key bytes with the Windows data protection API for storage and unwraps them again. Both
 * directions must pass the same entropy, or decryption fails. Each copies the system's output into
 * a string, then wipes and frees the system's buffer. The scope argument has no influence here,
 * and the short overloads merely fill it in.
 */
#include "platform/protect.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

// Fixed for ever: a different entropy makes every existing key file
// unreadable.
constexpr std::string_view kEntropy = "verimo-device-key-v1.0";
static_assert(kEntropy.size() == 22);

// The blob borrows the bytes of `s`, which must stay alive until the system call returns. The
// const_cast only satisfies the non-const field type; input blobs are read, not written.
DATA_BLOB BlobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

// The system binds a blob to the user's logon credentials; there is no
// scope of the program's own.
ProtectionScope CurrentProtectionScope() { return {}; }

base::Result<ProtectedBlob> Protect(std::string_view plain, const ProtectionScope&) {
  DATA_BLOB in = BlobOf(plain), entropy = BlobOf(kEntropy), out{};
  if (!::CryptProtectData(&in, L"Verimo device key", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::Fail("CryptProtectData: " + win::Reason(::GetLastError()));
  ProtectedBlob b{std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), true};
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return b;
}

base::Result<std::string> Unprotect(std::string_view blob, bool is_protected, const ProtectionScope&) {
  // The caller's flag alone decides: unprotected bytes come back unchanged, without a system call
  // or a look at their content.
  if (!is_protected) return std::string(blob);
  DATA_BLOB in = BlobOf(blob), entropy = BlobOf(kEntropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::Fail("CryptUnprotectData: " + win::Reason(::GetLastError()));
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

base::Result<ProtectedBlob> Protect(std::string_view plain) { return Protect(plain, CurrentProtectionScope()); }
base::Result<std::string> Unprotect(std::string_view blob, bool is_protected) {
  return Unprotect(blob, is_protected, CurrentProtectionScope());
}

}  // namespace verimo::platform
