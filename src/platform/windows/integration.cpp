#include "platform/integration.h"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <objbase.h>

#include <cctype>
#include <map>

#include "base/strings.h"
#include "base/version.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

using win::Wide;

const wchar_t* const kVerbKeys[] = {
    L"Software\\Classes\\*\\shell\\Verimo",
    L"Software\\Classes\\*\\shell\\VerimoVerify",
    L"Software\\Classes\\Directory\\shell\\Verimo",
    L"Software\\Classes\\Directory\\shell\\VerimoVerify",
    L"Software\\Classes\\Directory\\Background\\shell\\Verimo",
};
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Verimo";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

base::Status Create(const std::wstring& path, Key& key) {
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, &key.h, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail("RegCreateKeyEx " + win::Narrow(path) + ": " + win::Reason(rc));
  return {};
}

base::Status SetString(Key& key, const std::string& name, const std::string& data) {
  const std::wstring w = Wide(data);
  LSTATUS rc = ::RegSetValueExW(key.h, name.empty() ? nullptr : Wide(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(w.c_str()),
                                static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return base::Fail("RegSetValueEx " + name + ": " + win::Reason(rc));
  return {};
}

base::Status SetDword(Key& key, const std::string& name, DWORD v) {
  LSTATUS rc = ::RegSetValueExW(key.h, Wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  if (rc != ERROR_SUCCESS) return base::Fail("RegSetValueEx " + name + ": " + win::Reason(rc));
  return {};
}

base::Status RegSet(const std::wstring& path, const std::map<std::string, std::string>& values) {
  Key k;
  if (auto s = Create(path, k); !s) return s;
  for (const auto& [name, data] : values)
    if (auto s = SetString(k, name, data); !s) return s;
  return {};
}

void DeleteTree(const std::wstring& path) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  ::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
}

bool Exists(const std::wstring& path) {
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

base::Status Verb(const std::wstring& path, const std::string& label, const std::string& icon,
                  const std::string& command) {
  if (auto s = RegSet(path, {{"", label}, {"MUIVerb", label}, {"Icon", icon}}); !s) return s;
  return RegSet(path + L"\\command", {{"", command}});
}

void NotifyAssoc() { ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

std::string FolderOf(const std::string& exe) {
  auto cut = exe.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : exe.substr(0, cut);
}

std::string StartMenuLnk() {
  std::string appdata = Env("APPDATA");
  if (appdata.empty()) return {};
  return appdata + "\\Microsoft\\Windows\\Start Menu\\Programs\\Verimo.lnk";
}

DWORD SizeKB(const std::string& exe) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!::GetFileAttributesExW(Wide(exe).c_str(), GetFileExInfoStandard, &d)) return 0;
  const uint64_t size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return static_cast<DWORD>((size + 1023) / 1024);
}

}  // namespace

base::Status SetContextMenu(const Integration& in) {
  for (const wchar_t* k : kVerbKeys) DeleteTree(k);
  if (in.ContextMenu) {
    const std::string icon = Q(in.Exe) + ",0";
    const std::string seal = Q(in.Exe) + " seal ", verify = Q(in.Exe) + " verify ";
    struct Entry {
      const wchar_t* key;
      const std::string& label;
      std::string command;
    };
    std::vector<Entry> entries = {
        {kVerbKeys[0], in.SealLabel, seal + Q("%1")},
        {kVerbKeys[2], in.SealLabel, seal + Q("%1")},
        {kVerbKeys[4], in.SealLabel, seal + Q("%V")},
    };
    if (in.VerifyEntry) {
      entries.push_back({kVerbKeys[1], in.VerifyLabel, verify + Q("%1")});
      entries.push_back({kVerbKeys[3], in.VerifyLabel, verify + Q("%1")});
    }
    for (const auto& e : entries)
      if (auto s = Verb(e.key, e.label, icon, e.command); !s) {
        NotifyAssoc();
        return s;
      }
  }
  NotifyAssoc();
  return {};
}

ContextMenuEntries ContextMenuInstalled() { return {Exists(kVerbKeys[0]), Exists(kVerbKeys[1])}; }

base::Status RegisterIntegration(const Integration& in) {
  if (auto s = SetContextMenu(in); !s) return s;
  if (auto s = RegSet(L"Software\\Classes\\.verimo",
                      {{"", "Verimo.Proof"}, {"Content Type", "application/vnd.verimo+json"}});
      !s)
    return s;
  if (auto s = RegSet(L"Software\\Classes\\Verimo.Proof", {{"", in.ProofLabel}}); !s) return s;
  (void)RegSet(L"Software\\Classes\\Verimo.Proof\\DefaultIcon", {{"", Q(in.Exe) + ",0"}});
  if (auto s = RegSet(L"Software\\Classes\\Verimo.Proof\\shell\\open\\command", {{"", Q(in.Exe) + " verify " + Q("%1")}});
      !s)
    return s;
  Key k;
  if (auto s = Create(kUninstallKey, k); !s) return s;
  const std::string site(kDefaultServer);
  const std::map<std::string, std::string> values = {
      {"DisplayName", "Verimo"},
      {"Publisher", "Corvana"},
      {"URLInfoAbout", site},
      {"HelpLink", site},
      {"DisplayVersion", std::string(kVersion)},
      {"DisplayIcon", in.Exe + ",0"},
      {"UninstallString", Q(in.Exe) + " uninstall"},
      {"QuietUninstallString", Q(in.Exe) + " uninstall --quiet"},
      {"InstallLocation", FolderOf(in.Exe)},
  };
  for (const auto& [name, data] : values)
    if (auto s = SetString(k, name, data); !s) return s;
  (void)SetDword(k, "NoModify", 1);
  (void)SetDword(k, "NoRepair", 1);
  if (DWORD kb = SizeKB(in.Exe); kb > 0) (void)SetDword(k, "EstimatedSize", kb);
  NotifyAssoc();
  return {};
}

void UnregisterIntegration() {
  for (const wchar_t* k : kVerbKeys) DeleteTree(k);
  DeleteTree(L"Software\\Classes\\Verimo.Proof");
  DeleteTree(L"Software\\Classes\\.verimo");
  DeleteTree(kUninstallKey);
  (void)SetAutostart(false, "");
  NotifyAssoc();
}

base::Status SetAutostart(bool on, std::string_view exe) {
  if (on) return RegSet(kRunKey, {{"Verimo", Q(exe) + " watch --background"}});
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_ALL_ACCESS, &h) == ERROR_SUCCESS) {
    ::RegDeleteValueW(h, L"Verimo");
    ::RegCloseKey(h);
  }
  return {};
}

bool AutostartEnabled() { return !win::RegString(kRunKey, L"Verimo").empty(); }

bool IntegrationRegistered() { return Exists(kUninstallKey); }

base::Status CreateShortcut(std::string_view exe) {
  const std::string lnk = StartMenuLnk();
  if (lnk.empty()) return base::Fail("shortcut: APPDATA is not set");
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link));
  if (SUCCEEDED(hr)) {
    const std::string e(exe);
    link->SetPath(Wide(e).c_str());
    link->SetWorkingDirectory(Wide(FolderOf(e)).c_str());
    link->SetIconLocation(Wide(e).c_str(), 0);
    link->SetDescription(L"Verimo");
    IPersistFile* file = nullptr;
    hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (SUCCEEDED(hr)) {
      (void)MakeDirs(FolderOf(lnk), 0700);
      hr = file->Save(Wide(lnk).c_str(), TRUE);
      file->Release();
    }
    link->Release();
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  if (FAILED(hr)) return base::Fail("shortcut " + lnk + ": " + win::Reason(static_cast<DWORD>(hr)));
  return {};
}

void RemoveShortcut() {
  if (auto lnk = StartMenuLnk(); !lnk.empty()) ::DeleteFileW(Wide(lnk).c_str());
}

base::Status ScheduleSelfDelete(std::string_view folder) {
  const std::string f(folder);
  std::string lower = f;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // cmd.exe's own loop; the folder stands quoted after rmdir and "if exist".
  // A quote would end the quoting and "%" would expand a variable, so
  // neither is accepted.
  if (f.empty() || lower.find("verimo") == std::string::npos || f.find_first_of("\"%") != std::string::npos)
    return base::Fail("refusing to delete " + f);
  const std::string q = Q(f);
  std::wstring cmd = L"cmd.exe /C for /L %i in (1,1,60) do @(ping -n 2 127.0.0.1 >NUL & rmdir /S /Q " + Wide(q) +
                     L" 2>NUL & if not exist " + Wide(q) + L" exit)";
  wchar_t sys[MAX_PATH] = {};
  ::GetSystemDirectoryW(sys, MAX_PATH);
  const std::wstring exe = std::wstring(sys) + L"\\cmd.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi) &&
      !::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi))
    return base::Fail("start cmd.exe: " + win::Reason(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

std::vector<std::string> IntegrationFiles() {
  std::vector<std::string> out;
  if (auto lnk = StartMenuLnk(); !lnk.empty()) out.push_back(lnk);
  return out;
}

}  // namespace verimo::platform

namespace verimo::platform {

// The installation folder is the command's place; there is no folder of
// per-user commands to link it into.
std::string CommandLinkPath() { return ""; }
base::Status LinkCommand(const std::string&) { return {}; }
void UnlinkCommand(const std::string&) {}

}  // namespace verimo::platform
