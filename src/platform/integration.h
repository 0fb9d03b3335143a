// Desktop integration for the current user: the file-manager menu entries
// for sealing and verifying, the association of proof files (".verimo") with
// the program, start at login,
// the application-menu shortcut, and the delayed removal of the installation
// folder after uninstalling.
//
// The desktop files are the only record (freedesktop specifications); each
// query reads whether they exist:
//   context-menu verbs  a KDE service menu, a Nemo action per verb and a
//                       Nautilus script per verb;
//   .verimo association a shared-mime-info package, a desktop entry that
//                       verifies the file and the default-handler line in
//                       mimeapps.list;
//   autostart           $XDG_CONFIG_HOME/autostart/verimo.desktop;
//   shortcut            $XDG_DATA_HOME/applications/verimo.desktop.
// The program's icon is installed into the hicolor theme with the first of
// them and removed with the last. IntegrationFiles() lists every file this
// layer writes. Nothing here needs administrator rights.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// What the entries say and start; built afresh for every registration.
struct Integration {
  std::string Exe;          // full path of the executable the entries start
  std::string SealLabel;    // menu text of the seal entries
  std::string VerifyLabel;  // menu text of the verify entries
  std::string ProofLabel;   // name of the proof-file type
  bool ContextMenu = false; // create the seal entries
  bool VerifyEntry = false; // also the verify entries (only with ContextMenu)
};

// Rewrites the file-manager actions from `in` (the ones it does not ask for
// are removed, so switching off is the same call as switching on).
base::Status SetContextMenu(const Integration& in);

struct ContextMenuEntries {
  bool seal = false;
  bool verify = false;
};
// Whether the file-manager actions for sealing and for verifying exist.
ContextMenuEntries ContextMenuInstalled();

// The context menu and the proof-file association.
// Stops at the first failure; what was written stays for the next
// registration or UnregisterIntegration to replace.
base::Status RegisterIntegration(const Integration& in);

// Removes every file RegisterIntegration and SetAutostart write. Missing entries are skipped; running it twice is harmless.
void UnregisterIntegration();

// on: the login autostart entry starting `"<exe>" watch --background`.
// off: removes it; always succeeds.
base::Status SetAutostart(bool on, std::string_view exe);
// The autostart entry exists.
bool AutostartEnabled();

// The proof-file association's desktop entry exists: RegisterIntegration
// has run and nothing has removed it since.
bool IntegrationRegistered();

// The application-menu entry starting `exe`, replacing an older one.
base::Status CreateShortcut(std::string_view exe);
// Removes it; failures are ignored.
void RemoveShortcut();

// The terminal command: a link `verimo` in the user's folder of commands
// (~/.local/bin on Linux) pointing at the installed executable. Where the
// system has no such folder (Windows) the path is "" and linking does
// nothing.
std::string CommandLinkPath();
// Puts the link in place as a link to `target`. A file or a live link of
// somebody else's there is left alone: it is the user's choice.
base::Status LinkCommand(const std::string& target);
// Removes the link when it points at `installed_exe`.
void UnlinkCommand(const std::string& installed_exe);

// Removes `folder` with everything in it once the running program has ended:
// a detached helper tries about once a second for up to 60 seconds and stops
// as soon as the folder is gone; a parent folder named after the program
// that this leaves empty goes with it. A folder that is empty, does not contain
// "verimo" in any letter case, or contains a double quote is refused with
// "refusing to delete <folder>". Only a failure to start the helper is
// reported otherwise.
base::Status ScheduleSelfDelete(std::string_view folder);

// Every file or folder this layer may write (the default-handler line in the shared mimeapps.list excepted), for tests and
// for checking that uninstalling leaves nothing.
std::vector<std::string> IntegrationFiles();

}  // namespace verimo::platform
