#include "platform/instance_lock.h"

#include <memory>

#include "platform/folders.h"
#include "platform/windows/win.h"

namespace verimo::platform {

// Named kernel objects need no folder; the data folder's own lock file lives
// in the data folder.
base::Result<std::string> LockDir(const std::string& data_dir) { return data_dir; }

// The account's name as the system knows it (not the USERNAME variable,
// which any starter can set), so that no second start of the same user can
// take a lock of its own.
std::string LockName() {
  wchar_t user[257] = {};
  DWORD n = 257;
  std::string name = "Verimo-";
  if (::GetUserNameW(user, &n) && n > 1) name += win::Narrow(std::wstring_view(user, n - 1));
  if (std::string inst = Env("VERIMO_INSTANCE"); !inst.empty()) name += "-" + inst;
  for (char& c : name)
    if (c == '\\' || c == '/') c = '_';
  return name;
}

InstanceLock SingleInstance(const std::string&) {
  InstanceLock lock;
  lock.release = [] {};
  const std::wstring name = L"Local\\" + win::Wide(LockName());
  HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (!h) {
    lock.acquired = true;
    lock.error = base::Err("single-instance lock: " + win::Reason(::GetLastError()));
    return lock;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return lock;
  }
  lock.acquired = true;
  auto held = std::make_shared<HANDLE>(h);
  lock.release = [held] {
    if (*held) ::CloseHandle(*held);
    *held = nullptr;
  };
  return lock;
}

}  // namespace verimo::platform
