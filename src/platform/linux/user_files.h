// The per-user XDG folders of the Linux layer and its desktop integration.
// Files themselves are written and read through platform/files.h.
#pragma once

#include <string>

#include "base/error.h"

namespace verimo::platform::linux_files {

// $HOME, else the account's home folder (AccountHome).
std::string Home();
// The account's home folder from the password database, never from the
// environment; "" when it names no existing folder.
std::string AccountHome();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config; "" when neither is known.
std::string ConfigHome();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; "" when neither is known.
std::string DataHome();

// Removes a file or an empty folder; absence and failure are ignored.
void RemovePath(const std::string& path);

}  // namespace verimo::platform::linux_files
