/*
 * Opens links, files and folders through the Windows shell and shows the system's file dialogs.
 * URLs are checked before anything starts, and a non-empty VERIMO_NO_BROWSER then turns opening
 * them into a success that launches nothing. App windows prefer Edge and fall back to the default
 * handler; revealing a file falls back to opening its folder. Both pickers share one dialog
 * routine, which blocks until the user answers and returns UTF-8 paths.
 */
#include "platform/shell.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "base/strings.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

using win::Wide;

bool NoBrowser() { return !Env("VERIMO_NO_BROWSER").empty(); }

base::Status ShellOpen(const std::string& target) {
  // ShellExecuteW reports errors as values of 32 or less.
  auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", Wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return base::Fail("open " + target + ": " + win::Reason(static_cast<DWORD>(::GetLastError())));
  return {};
}

bool IsFile(const std::string& p) {
  DWORD a = ::GetFileAttributesW(Wide(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Reveal finds the parent folder by the last backslash, so forward slashes must be gone before it
// looks.
std::string Backslashes(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// COM for the calling thread, for as long as the object lives.
struct Com {
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~Com() {
    // S_FALSE, for a thread already initialised in this mode, counts as success and needs its own
    // CoUninitialize. A failed call, such as one on a thread with another COM mode, must not be
    // balanced.
    if (SUCCEEDED(hr)) ::CoUninitialize();
  }
};

// Owns one COM reference and releases it at the end of the scope. Filling it through out() or &p
// overwrites the pointer without a release, so each object takes one result only; a copy would
// release the same reference twice.
template <class T>
struct Ptr {
  T* p = nullptr;
  ~Ptr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** out() { return reinterpret_cast<void**>(&p); }
};

// The file-system path of a shell item, "" for a virtual one.
std::string PathOf(IShellItem* item) {
  // Stays null when the item has no path; CoTaskMemFree accepts null, so the free needs no branch.
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &p)) && p) out = win::Narrow(p);
  ::CoTaskMemFree(p);
  return out;
}

base::Result<std::vector<std::string>> OpenDialog(std::string_view title, bool folders, bool multiple,
                                                  std::string_view filter) {
  // Declared before the interface pointers so that it is destroyed after them: they must be
  // released while COM is still initialised.
  Com com;
  Ptr<IFileOpenDialog> dlg;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog, dlg.out());
  if (FAILED(hr)) return base::Fail("file dialog: " + win::Reason(static_cast<DWORD>(hr)));
  FILEOPENDIALOGOPTIONS opts = 0;
  dlg->GetOptions(&opts);
  // Added to the dialog's default options. FOS_FORCEFILESYSTEM limits the choice to file-system
  // items, and FOS_NOCHANGEDIR keeps browsing from moving the process's working directory.
  opts |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
  if (folders) opts |= FOS_PICKFOLDERS;
  else opts |= FOS_FILEMUSTEXIST;
  if (multiple) opts |= FOS_ALLOWMULTISELECT;
  dlg->SetOptions(opts);
  dlg->SetTitle(Wide(title).c_str());
  // "Name|pattern;pattern|..." as the dialog's file types.
  std::vector<std::wstring> texts;
  auto parts = base::Split(filter, '|');
  // "PDF|*.pdf|All|*.*" splits into four parts and gives two file types; a name left without a
  // pattern at the end is dropped.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    texts.push_back(Wide(parts[i]));
    texts.push_back(Wide(parts[i + 1]));
  }
  // The specs hold raw pointers into `texts`, so they are built only after it has stopped growing.
  // A reallocation could move the strings and leave the pointers dangling.
  std::vector<COMDLG_FILTERSPEC> specs;
  for (size_t i = 0; i + 1 < texts.size(); i += 2) specs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  if (!folders && !specs.empty()) dlg->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  if (auto docs = DocumentsDir(); !docs.empty()) {
    Ptr<IShellItem> start;
    if (SUCCEEDED(::SHCreateItemFromParsingName(Wide(docs).c_str(), nullptr, IID_IShellItem, start.out())))
      dlg->SetFolder(start.p);
  }
  hr = dlg->Show(nullptr);
  // Closing the dialog without a choice gets its own error, so callers can tell it from a failure.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return base::Fail(ErrCanceled());
  if (FAILED(hr)) return base::Fail("file dialog: " + win::Reason(static_cast<DWORD>(hr)));
  std::vector<std::string> out;
  Ptr<IShellItemArray> items;
  if (SUCCEEDED(dlg->GetResults(&items.p)) && items.p) {
    DWORD n = 0;
    items->GetCount(&n);
    for (DWORD i = 0; i < n; ++i) {
      Ptr<IShellItem> item;
      if (SUCCEEDED(items->GetItemAt(i, &item.p)))
        if (auto p = PathOf(item.p); !p.empty()) out.push_back(p);
    }
  }
  // Items without a path were skipped above, so the list may be empty even after a confirmed
  // choice. Success therefore means at least one path, which PickFolder relies on when it takes
  // front().
  if (out.empty()) return base::Fail(ErrCanceled());
  return out;
}

}  // namespace

base::Status OpenURL(std::string_view url) {
  if (!SafeExternalURL(url)) return base::Fail(ErrUnsafeURL());
  if (NoBrowser()) return {};
  return ShellOpen(std::string(url));
}

// Edge as the registry's App Paths name it, else its usual install folders.
std::string EdgePath() {
  const std::wstring app_paths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  // The user's entry goes before the machine-wide one, and an entry whose file no longer exists is
  // passed over.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2] = {};
    // The size is in bytes, not characters. RegGetValueW ends a REG_SZ value with a null, so the
    // buffer can be read as a C string.
    DWORD size = sizeof buf;
    if (::RegGetValueW(root, app_paths.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
      std::string p = win::Narrow(buf);
      if (IsFile(p)) return p;
    }
  }
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    std::string base = Env(var);
    if (base.empty()) continue;
    std::string p = base + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (IsFile(p)) return p;
  }
  return "";
}

base::Status OpenApp(std::string_view url) {
  if (!IsLocalUI(url)) return base::Fail(ErrUnsafeURL());
  if (NoBrowser()) return {};
  if (auto edge = EdgePath(); !edge.empty()) {
    // Detached: the window stays when the program ends.
    if (StartDetached({edge, "--app=" + std::string(url), "--window-size=1180,820", "--no-first-run",
                       "--no-default-browser-check"}))
      return {};
  }
  return ShellOpen(std::string(url));
}

base::Status OpenPath(std::string_view path) {
  if (path.empty()) return base::Fail("open: empty path");
  return ShellOpen(Backslashes(base::AbsPath(path)));
}

base::Status Reveal(std::string_view path) {
  if (path.empty()) return base::Fail("reveal: empty path");
  const std::string abs = Backslashes(base::AbsPath(path));
  Com com;
  PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(Wide(abs).c_str());
  if (item) {
    // With a count of zero, `item` itself is selected in its parent folder. This call needs COM
    // initialised on the thread.
    HRESULT hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::ILFree(item);
    if (SUCCEEDED(hr)) return {};
  }
  auto cut = abs.find_last_of('\\');
  // "C:\docs\a.pdf" falls back to opening "C:\docs".
  return ShellOpen(cut == std::string::npos ? abs : abs.substr(0, cut));
}

bool DialogsAvailable() { return true; }

base::Result<std::vector<std::string>> PickFiles(std::string_view title, bool multiple, std::string_view filter) {
  return OpenDialog(title, false, multiple, filter);
}

base::Result<std::string> PickFolder(std::string_view title) {
  auto r = OpenDialog(title, true, false, {});
  if (!r) return base::Fail(r.error());
  return r->front();
}

}  // namespace verimo::platform
