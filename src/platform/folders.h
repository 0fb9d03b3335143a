// Per-user folders, the UI language and the executable's path. Each call
// reads the environment afresh and creates nothing; an environment variable
// counts as set only when it is not empty.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// The data folder, never empty: VERIMO_HOME exactly as set; else the
// per-user configuration folder joined with
// "Verimo" (the home folder is $HOME, else the account's home from the
// password database); only for an account without any home,
// <temporary folder>/verimo-<uid>/Verimo, or verimo-<uid>-<n> when another
// account holds that name (see CheckDataDir).
std::string DataDir();
// Start-up calls this before creating the data folder. For the temporary
// fall-back it makes sure the per-user folder around it is a real, private
// folder of this user (another account may have created the name since);
// other folders pass unchecked.
base::Status CheckDataDir(const std::string& dir);
// Where the program installs itself for this user.
std::string InstallDir();
// The installed executable.
std::string InstalledExe();
// The executable belongs to a system-wide installation (a distribution
// package): it lies in /usr/bin, /usr/local/bin or /bin and is owned by
// root, so no per-user installation can have put it there or may replace
// it. Links are resolved first.
bool IsSystemExe(const std::string& exe);
// The user's documents folder, or "" when there is none.
std::string DocumentsDir();
// A language code: VERIMO_LANG unchanged and unvalidated; else de, es, fr or
// it from the locale's primary language; else "en".
std::string UILanguage();
// The running executable with symbolic links resolved (unresolved when that
// fails).
std::string ExecutablePath();

// The folders fonts are installed in, most personal first: the user's
// ($XDG_DATA_HOME/fonts, ~/.local/share/fonts), then each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share) joined with "fonts".
std::vector<std::string> FontDirs();
// The process has a console: a terminal, or output redirected to a pipe or
// a file. It was started by a person typing a command or by a script, not
// by a file manager or desktop entry; it gets no dialogs.
bool StartedFromTerminal();

// The value of an environment variable, "" when unset.
std::string Env(const char* name);

}  // namespace verimo::platform
