// Per-user folders, the UI language and the executable's path. Each call
// reads the environment afresh and creates nothing; an environment variable
// counts as set only when it is not empty.
#pragma once

#include <string>

namespace verimo::platform {

// The data folder, never empty: VERIMO_HOME exactly as set; else
// APPDATA/Verimo; else the per-user configuration folder joined with
// "Verimo"; else the temporary folder joined with "Verimo".
std::string DataDir();
// Where the program installs itself for this user.
std::string InstallDir();
// The installed executable.
std::string InstalledExe();
// The user's documents folder, or "" when there is none.
std::string DocumentsDir();
// A language code: VERIMO_LANG unchanged and unvalidated; else de, es, fr or
// it from the locale's primary language; else "en".
std::string UILanguage();
// The running executable with symbolic links resolved (unresolved when that
// fails).
std::string ExecutablePath();

// The value of an environment variable, "" when unset.
std::string Env(const char* name);

}  // namespace verimo::platform
