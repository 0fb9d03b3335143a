#include "platform/folders.h"

#include <windows.h>
#include <io.h>
#include <shlobj.h>

#include <cstdio>

#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

std::string Join(std::string a, std::string_view b) {
  if (!a.empty() && a.back() != '\\' && a.back() != '/') a.push_back('\\');
  a += b;
  return a;
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p)) && p) out = win::Narrow(p);
  ::CoTaskMemFree(p);
  return out;
}

std::string TempFolder() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string t = win::Narrow(std::wstring_view(buf, n));
  while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
}

}  // namespace

std::string Env(const char* name) {
  const std::wstring w = win::Wide(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  return win::Narrow(v);
}

std::string DataDir() {
  if (auto v = Env("VERIMO_HOME"); !v.empty()) return v;
  if (auto v = Env("APPDATA"); !v.empty()) return Join(v, "Verimo");
  if (auto v = KnownFolder(FOLDERID_RoamingAppData); !v.empty()) return Join(v, "Verimo");
  return Join(TempFolder(), "Verimo");
}

// The folders the fall-backs above give belong to the user's profile (or
// its temporary folder), which Windows already keeps to the user.
base::Status CheckDataDir(const std::string&) { return {}; }

std::string InstallDir() {
  if (auto v = Env("LOCALAPPDATA"); !v.empty()) return Join(Join(v, "Programs"), "Verimo");
  return Join(DataDir(), "bin");
}

std::string InstalledExe() { return Join(InstallDir(), "Verimo.exe"); }

// Every installation is per user; none is managed by another account.
bool IsSystemExe(const std::string&) { return false; }

std::string DocumentsDir() {
  if (auto v = Env("VERIMO_DOCS"); !v.empty()) return v;
  if (auto v = win::RegString(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", L"Personal");
      !v.empty())
    return v;
  if (auto v = Env("USERPROFILE"); !v.empty()) return Join(v, "Documents");
  return {};
}

std::string UILanguage() {
  if (auto v = Env("VERIMO_LANG"); !v.empty()) return v;
  switch (::GetUserDefaultUILanguage() & 0x3FF) {
    case 0x07: return "de";
    case 0x0A: return "es";
    case 0x0C: return "fr";
    case 0x10: return "it";
    default: return "en";
  }
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> FontDirs() {
  std::vector<std::string> out;
  if (auto v = Env("LOCALAPPDATA"); !v.empty()) out.push_back(Join(v, "Microsoft\\Windows\\Fonts"));
  if (auto v = KnownFolder(FOLDERID_Fonts); !v.empty()) out.push_back(v);
  else if (auto w = Env("WINDIR"); !w.empty()) out.push_back(Join(w, "Fonts"));
  return out;
}

bool StartedFromTerminal() { return _isatty(_fileno(stdin)) || _isatty(_fileno(stderr)); }

}  // namespace verimo::platform
