// Installing the program for the current user and removing it again, and the
// integration switches of the settings page.
//
// The program runs from wherever it was started; installing copies the
// executable to platform::InstalledExe(), registers the file-manager entries,
// the proof-file association and the uninstall entry, creates the
// application-menu entry, turns start at login on when the settings ask for
// it, and links `verimo` into ~/.local/bin so that the command works in a
// terminal. Uninstalling removes all of that and schedules the removal of the
// installation folder; the data folder with proofs, key and settings is never
// touched.
//
//   auto target = app::Install(*app);            // or an error
//   app::SetIntegration(*app, true, false, {});  // context menu on, no verify entry
//   app::Uninstall(*app);
#pragma once

#include <optional>
#include <string>

#include "app/app.h"
#include "base/error.h"
#include "platform/integration.h"

namespace verimo::app {

// The running executable is the installed one: the same path once cleaned,
// or the same file on disk (a link, or a folder that ignores letter case).
bool IsInstalledCopy(const App& a);
// The running executable belongs to a system-wide installation (a
// distribution package in /usr/bin). Such a program is installed already:
// installing for the user then copies nothing and adds only the per-user
// integration, and uninstalling removes only that.
bool IsSystemCopy(const App& a);
// The program is installed for this user: the uninstall entry is registered
// and the installed executable exists, or the running program is a system
// copy.
bool Installed(const App& a);
// Where the page says the program is installed: the system copy's folder,
// else InstallDir().
std::string InstallPath(const App& a);
// The executable the desktop entries start: the installed copy whenever it
// exists, else the running one.
std::string integrationExe(const App& a);
// The record for registration, built afresh: labels in the current language,
// the flags of the current settings, the size of integrationExe.
platform::Integration integration(const App& a);

// Replaces `dst` by a copy of `src` without ever leaving a half-written
// `dst`: the copy goes to a temporary file beside it first; an existing dst
// is kept as dst.old (until the next copy) and the new file takes its place.
// The copy is executable.
base::Status copyFile(const std::string& src, const std::string& dst);

// Installs for the current user and returns the installed executable's
// path. Errors of the copy ("copy: ...") and of the registration are
// returned; the application-menu entry, autostart and the terminal link only
// log theirs. Run from a system copy without a per-user copy beside it, it
// registers the file-manager entries, the association and autostart for the
// system copy and returns its path; the package brings the menu entry and the
// command.
base::Result<std::string> Install(App& a);
// Removes every entry Install made and schedules the removal of the
// installation folder. Never fails; problems are logged.
base::Status Uninstall(App& a);
// Changes the three integration settings; an absent flag stays as it is.
// The file-manager entries are rewritten when either of the first two is
// given, start at login is switched when the third is.
base::Status SetIntegration(App& a, std::optional<bool> context_menu, std::optional<bool> verify_entry,
                            std::optional<bool> autostart);
// After a language change: rewrites the registered entries with the new
// texts when the program is installed; does nothing otherwise.
void Relabel(App& a);

// ~/.local/bin/verimo, "" without a home folder.
std::string CommandLinkPath();

}  // namespace verimo::app
