#include "app/install.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace verimo::app {
namespace {

bool Exists(const std::string& path) { return platform::FileAt(path).has_value(); }

bool IsFile(const std::string& path) { return platform::IsRegularFile(path); }

}  // namespace

std::string CommandLinkPath() { return platform::CommandLinkPath(); }

bool IsInstalledCopy(const App& a) {
  std::string exe = base::CleanPath(a.Exe);
  std::string inst = base::CleanPath(platform::InstalledExe());
  if (exe == inst) return true;
  // Paths that differ in letter case are the same file only on a file
  // system that ignores case; the file's identity decides, as for links.
  auto f1 = platform::FileAt(exe), f2 = platform::FileAt(inst);
  return f1 && f2 && f1->dev == f2->dev && f1->ino == f2->ino;
}

bool IsSystemCopy(const App& a) { return platform::IsSystemExe(a.Exe); }

bool Installed(const App& a) {
  return (IsFile(platform::InstalledExe()) || IsSystemCopy(a)) && platform::IntegrationRegistered();
}

std::string InstallPath(const App& a) {
  return IsSystemCopy(a) ? base::DirName(base::CleanPath(a.Exe)) : platform::InstallDir();
}

std::string integrationExe(const App& a) {
  std::string inst = platform::InstalledExe();
  return IsFile(inst) ? inst : a.Exe;
}

platform::Integration integration(const App& a) {
  std::string lang = a.Lang();
  store::Settings s = a.Store().Settings();
  platform::Integration in;
  in.Exe = integrationExe(a);
  in.SealLabel = i18n::T(lang, "menu.seal");
  in.VerifyLabel = i18n::T(lang, "menu.verify");
  in.ProofLabel = i18n::T(lang, "menu.proofFile");
  in.ContextMenu = s.ContextMenu;
  in.VerifyEntry = s.VerifyEntry;
  return in;
}

base::Status copyFile(const std::string& src, const std::string& dst) {
  if (auto s = platform::MakeDirs(base::DirName(dst), 0755); !s) return s;
  if (auto s = platform::CopyFileAtomic(src, dst, 0755, /*keep_previous=*/true); !s) return s;
  // Earlier versions copied through dst.new; a leftover of an interrupted
  // copy of theirs goes.
  (void)platform::RemoveFile(dst + ".new");
  return {};
}

namespace {

// The per-user integration of a program installed system-wide: nothing is
// copied, and the menu entry and the command on the PATH are the package's.
// A per-user menu entry left from an earlier per-user installation would
// hide the package's and start a program that is gone, so it goes.
base::Result<std::string> SetUpSystemCopy(App& a) {
  const std::string exe = integrationExe(a);
  a.Store().UpdateSettings([](store::Settings& s) { s.ContextMenu = true; });
  if (auto s = platform::RegisterIntegration(integration(a)); !s) return base::Fail(s.error());
  platform::RemoveShortcut();
  if (a.Store().Settings().Autostart) (void)platform::SetAutostart(true, exe);
  a.Log().Printf("set up for this user: %s", exe.c_str());
  return exe;
}

}  // namespace

base::Result<std::string> Install(App& a) {
  std::string target = platform::InstalledExe();
  // A system copy is never copied. A per-user copy beside it keeps its
  // installation, refreshed; without one the system copy is set up.
  const bool system = IsSystemCopy(a);
  if (system && !IsFile(target)) return SetUpSystemCopy(a);
  if (!system && !IsInstalledCopy(a)) {
    if (auto s = copyFile(a.Exe, target); !s) return base::Fail(base::Wrap("copy: ", s.error()));
  }
  a.Store().UpdateSettings([](store::Settings& s) { s.ContextMenu = true; });
  if (auto s = platform::RegisterIntegration(integration(a)); !s) return base::Fail(s.error());
  if (auto s = platform::CreateShortcut(target); !s) a.Log().Printf("shortcut: %s", s.error().text().c_str());
  if (a.Store().Settings().Autostart) (void)platform::SetAutostart(true, target);
  if (auto s = platform::LinkCommand(target); !s) a.Log().Printf("link: %s", s.error().text().c_str());
  a.Log().Printf("installed to %s", target.c_str());
  return target;
}

base::Status Uninstall(App& a) {
  platform::UnregisterIntegration();
  platform::RemoveShortcut();
  platform::UnlinkCommand(platform::InstalledExe());
  std::string dir = platform::InstallDir();
  if (Exists(dir)) {
    if (auto s = platform::ScheduleSelfDelete(dir); !s) a.Log().Printf("self delete: %s", s.error().text().c_str());
  }
  a.Log().Log("uninstalled");
  return {};
}

base::Status SetIntegration(App& a, std::optional<bool> context_menu, std::optional<bool> verify_entry,
                            std::optional<bool> autostart) {
  a.Store().UpdateSettings([&](store::Settings& s) {
    if (context_menu) s.ContextMenu = *context_menu;
    if (verify_entry) s.VerifyEntry = *verify_entry;
    if (autostart) s.Autostart = *autostart;
  });
  if (context_menu || verify_entry) {
    if (auto s = platform::SetContextMenu(integration(a)); !s) return s;
  }
  if (autostart) return platform::SetAutostart(*autostart, integrationExe(a));
  return {};
}

void Relabel(App& a) {
  if (!Installed(a)) return;
  (void)platform::RegisterIntegration(integration(a));
}

}  // namespace verimo::app
