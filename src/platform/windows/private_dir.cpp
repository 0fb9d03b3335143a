#include "platform/private_dir.h"

#include "base/strings.h"
#include "platform/windows/win.h"

namespace verimo::platform {

base::Result<std::string> PrivateDirIn(const std::string& parent) {
  wchar_t user[256] = {};
  DWORD n = 256;
  std::string name = ::GetUserNameW(user, &n) && n > 1 ? win::Narrow(std::wstring_view(user, n - 1)) : "user";
  return PrivateDir(base::JoinPath({parent, "verimo-" + name}));
}

// A folder made in the user's own temporary folder inherits its access
// rules, which admit only the user (and the system); a link in its place
// is refused.
base::Result<std::string> PrivateDir(const std::string& dir) {
  const std::wstring w = win::Wide(dir);
  if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return base::Fail("mkdir " + dir + ": " + win::Reason(::GetLastError()));
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return base::Fail(dir + " is not a private folder of this user");
  return dir;
}

}  // namespace verimo::platform
