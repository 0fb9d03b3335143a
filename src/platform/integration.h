// Desktop integration for the current user: the file-manager menu entries
// for sealing and verifying, the association of proof files (".verimo") with
// the program, the entry in the list of installed programs, start at login,
// the application-menu shortcut, and the delayed removal of the installation
// folder after uninstalling.
//
// Every entry is written to the per-user registry (registry.h) exactly as
// the Windows program writes it, and is given its effect on a freedesktop
// desktop as well:
//   context-menu verbs  a KDE service menu, a Nemo action per verb and a
//                       Nautilus script per verb, present exactly when the
//                       registry holds the verb keys;
//   .verimo association a shared-mime-info package, a desktop entry that
//                       verifies the file and the default-handler line in
//                       mimeapps.list;
//   autostart           $XDG_CONFIG_HOME/autostart/verimo.desktop;
//   shortcut            $XDG_DATA_HOME/applications/verimo.desktop;
//   uninstall entry     the registry only.
// The program's icon is installed into the hicolor theme with the first of
// them and removed with the last. IntegrationFiles() lists every file this
// layer writes. Nothing here needs administrator rights.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// What the entries say and start; built afresh for every registration.
struct Integration {
  std::string Exe;          // full path of the executable the entries start
  std::string Version;      // shown as the installed version
  std::string SealLabel;    // menu text of the seal entries
  std::string VerifyLabel;  // menu text of the verify entries
  std::string ProofLabel;   // name of the proof-file type
  bool ContextMenu = false; // create the seal entries
  bool VerifyEntry = false; // also the verify entries (only with ContextMenu)
  uint32_t SizeKB = 0;      // size of Exe in KiB, 0 when unknown
};

// Rewrites the five context-menu verb keys from `in` (all removed first, so
// switching off is the same call as switching on) and the file-manager
// actions with them.
base::Status SetContextMenu(const Integration& in);

struct ContextMenuEntries {
  bool seal = false;
  bool verify = false;
};
// Whether the file entries for sealing and for verifying are registered.
ContextMenuEntries ContextMenuInstalled();

// The context menu, the proof-file association and the uninstall entry.
// Stops at the first failure; what was written stays for the next
// registration or UnregisterIntegration to replace.
base::Status RegisterIntegration(const Integration& in);

// Removes every entry RegisterIntegration and SetAutostart write, with their
// desktop files. Missing entries are skipped; running it twice is harmless.
void UnregisterIntegration();

// on: the Run value and the login autostart entry starting
// `"<exe>" watch --background`. off: removes both; always succeeds.
base::Status SetAutostart(bool on, std::string_view exe);
// The Run value exists and is not empty.
bool AutostartEnabled();

// The uninstall entry is registered.
bool UninstallRegistered();

// The application-menu entry starting `exe`, replacing an older one.
base::Status CreateShortcut(std::string_view exe);
// Removes it; failures are ignored.
void RemoveShortcut();

// Removes `folder` with everything in it once the running program has ended:
// a detached helper tries about once a second for up to 60 seconds and stops
// as soon as the folder is gone; a parent folder named after the program
// that this leaves empty goes with it. A folder that is empty, does not contain
// "verimo" in any letter case, or contains a double quote is refused with
// "refusing to delete <folder>". Only a failure to start the helper is
// reported otherwise.
base::Status ScheduleSelfDelete(std::string_view folder);

// Every file or folder this layer may write outside the registry (the
// default-handler line in the shared mimeapps.list excepted), for tests and
// for checking that uninstalling leaves nothing.
std::vector<std::string> IntegrationFiles();

}  // namespace verimo::platform
