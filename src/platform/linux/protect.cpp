/*
 * Encrypts a secret under a key tied to this user and machine, and decrypts it again. Protect and
 * Unprotect both get their AES-256-GCM key from DeriveKey, which mixes a random master key file
 * with the machine id and user id. Only Protect creates the master key; Unprotect fails if there
 * is none. A blob is a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag, and both
 * directions depend on that layout.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/random.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/linux/user_files.h"

namespace verimo::platform {
namespace {

// Bound into every blob as authenticated data. Changing it makes every
// existing key file unreadable, so it never changes.
constexpr std::string_view kEntropy = "verimo-device-key-v1.0";
// Stops the build if an edit changes the length; an edit that keeps the length gets past it.
static_assert(kEntropy.size() == 22);

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;
constexpr const char* kMasterName = "master.key";

// Reads errno, so it has to run before another call can change it; CreateMaster restores the saved
// value for this reason.
std::string SysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

// The master key's folder must be a real folder of this user that nobody
// else can enter; anything else could be a trap laid by another account.
base::Status CheckKeyDir(const ProtectionScope& s) {
  struct stat st {};
  if (::lstat(s.key_dir.c_str(), &st) != 0) return base::Fail(SysErr(s.key_dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != s.uid || (st.st_mode & 0077) != 0)
    return base::Fail(s.key_dir + " is not a private folder of this user");
  return {};
}

base::Result<std::string> ReadMaster(const std::string& path, uint32_t uid) {
  // O_NOFOLLOW refuses a symbolic link, and the checks use fstat on the open file, so the file
  // checked is the one read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(SysErr(path));
  struct stat st {};
  std::string key(kKeyLen, '\0');
  // The file must hold exactly 32 bytes; a shorter or longer one is refused, not padded or cut.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && st.st_size == kKeyLen &&
            ::read(fd, key.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen);
  ::close(fd);
  if (!ok) return base::Fail(path + " is not a valid master key");
  return key;
}

// Writes a new master key under a private name and links it into place, so
// two processes starting at once agree on one key: the loser of the race
// reads the winner's.
base::Status CreateMaster(const std::string& dir, const std::string& path) {
  // The temporary file sits in the same folder because a hard link cannot cross file systems.
  std::string tmp = dir + "/." + base::RandomHex(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(SysErr(tmp));
  unsigned char key[kKeyLen];
  base::RandomBytes(key, sizeof key);
  // The data is synced before the link is made, so that a crash does not leave the final name on
  // an incomplete key.
  bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = e;
    return base::Fail(SysErr(tmp));
  }
  // Unlike rename, link never replaces an existing file; it fails with EEXIST, which counts as
  // success here because DeriveKey then reads the key that is in place.
  int r = ::link(tmp.c_str(), path.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (r != 0 && e != EEXIST) {
    errno = e;
    return base::Fail(SysErr(path));
  }
  // Losing the master key loses the device key: make the new name durable.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

// The AES key for `scope`, loading (or, when `create`, making) the master key.
base::Result<std::string> DeriveKey(const ProtectionScope& s, bool create) {
  std::string path = s.key_dir + "/" + kMasterName;
  if (create) {
    if (auto made = MakeDirs(s.key_dir, 0700); !made) return base::Fail(made.error());
    if (auto st = CheckKeyDir(s); !st) return base::Fail(st.error());
    // This test only saves work. If another process creates the file just after it, the link in
    // CreateMaster settles which key stays.
    if (::access(path.c_str(), F_OK) != 0)
      if (auto st = CreateMaster(s.key_dir, path); !st) return base::Fail(st.error());
  } else {
    struct stat st {};
    // Tested before the folder, so that a missing key, or a missing folder, gets its own message.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return base::Fail("the key was made for another user or computer (this user has no master key)");
      return base::Fail("master key unreadable: " + SysErr(path));
    }
    if (auto st2 = CheckKeyDir(s); !st2) return base::Fail(st2.error());
  }
  auto master = ReadMaster(path, s.uid);
  if (!master) return base::Fail("master key unreadable: " + master.error().text());
  // For user 1000 this ends in "|1000". Any change to the text, the machine id or the user id
  // gives another key, and existing blobs no longer open.
  std::string info = "verimo-protect/1|" + s.machine_id + "|" + std::to_string(s.uid);
  std::string out(kKeyLen, '\0');
  unsigned int n = 0;
  unsigned char* r = HMAC(EVP_sha256(), master->data(), static_cast<int>(master->size()),
                          reinterpret_cast<const unsigned char*>(info.data()), info.size(),
                          reinterpret_cast<unsigned char*>(out.data()), &n);
  // The master key is wiped as soon as it has been used; wiping the derived key is left to the
  // caller.
  OPENSSL_cleanse(master->data(), master->size());
  if (!r || n != kKeyLen) return base::Fail("key derivation failed");
  return out;
}

// Frees the context on every way out. `p` is null if the allocation failed, so callers test it
// first.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

ProtectionScope CurrentProtectionScope() {
  ProtectionScope s;
  // $HOME may be missing (cron, a service, a stripped environment); the
  // account's home from the password database is the same folder.
  std::string data = linux_files::DataHome();
  // An empty key_dir marks that no home folder was found; Protect and Unprotect refuse such a
  // scope.
  s.key_dir = data.empty() ? "" : base::JoinPath({data, "verimo-keys"});
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in && std::getline(in, id)) s.machine_id = std::string(base::TrimSpace(id));
  s.uid = static_cast<uint32_t>(::getuid());
  return s;
}

base::Result<ProtectedBlob> Protect(std::string_view plain, const ProtectionScope& scope) {
  auto fail = [](const std::string& m) { return base::Fail("key protection: " + m); };
  if (scope.key_dir.empty()) return fail("no folder for the master key (no home folder)");
  auto key = DeriveKey(scope, true);
  if (!key) return fail(key.error().text());
  // A 5-byte secret gives 1 + 12 + 5 + 16 = 34 bytes; GCM does not pad.
  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kBlobVersion;
  // Each call needs a fresh nonce, since repeating one under the same key breaks GCM.
  base::RandomBytes(o + 1, kNonceLen);
  CipherCtx c;
  int len = 0;
  // The order matters: cipher, nonce length, key and nonce, authenticated data (null output),
  // plaintext, and the tag only after the final step. The chain stops at the first failure.
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.p, nullptr, nullptr, U(*key), o + 1) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &len, U(kEntropy), kEntropy.size()) == 1 &&
            EVP_EncryptUpdate(c.p, o + 1 + kNonceLen, &len, U(plain), plain.size()) == 1 &&
            EVP_EncryptFinal_ex(c.p, o + 1 + kNonceLen + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, o + 1 + kNonceLen + plain.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return fail("encryption failed");
  // The flag has to be kept with the blob, as Unprotect needs it back to know whether to decrypt.
  return ProtectedBlob{std::move(out), true};
}

base::Result<std::string> Unprotect(std::string_view blob, bool is_protected, const ProtectionScope& scope) {
  // A blob stored without protection is returned unchanged, with no key or folder needed.
  if (!is_protected) return std::string(blob);
  auto fail = [](const std::string& m) { return base::Fail("key protection: " + m); };
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return fail("the protected key is damaged or of an unknown kind");
  if (scope.key_dir.empty()) return fail("no folder for the master key (no home folder)");
  auto key = DeriveKey(scope, false);
  if (!key) return fail(key.error().text());
  // Cannot wrap below zero, as the size check demands at least 29 bytes; a 34-byte blob gives 5,
  // and 29 gives an empty secret.
  size_t n = blob.size() - 1 - kNonceLen - kTagLen;
  const unsigned char* nonce = U(blob) + 1;
  const unsigned char* ct = nonce + kNonceLen;
  std::string tag(blob.substr(1 + kNonceLen + n));
  std::string out(n, '\0');
  CipherCtx c;
  int len = 0;
  // DecryptUpdate writes plaintext before anything is verified; only DecryptFinal compares the
  // tag. `out` must therefore not be used until the whole chain has succeeded, and it is wiped if
  // it fails.
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, U(*key), nonce) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, U(kEntropy), kEntropy.size()) == 1 &&
            EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(out.data()), &len, ct, n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    // Another user's or machine's blob, or a damaged one: GCM cannot tell.
    return fail("the key was made for another user or computer");
  }
  return out;
}

base::Result<ProtectedBlob> Protect(std::string_view plain) { return Protect(plain, CurrentProtectionScope()); }

base::Result<std::string> Unprotect(std::string_view blob, bool is_protected) {
  return Unprotect(blob, is_protected, CurrentProtectionScope());
}

}  // namespace verimo::platform
