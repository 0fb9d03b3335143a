// Private per-user folders in shared places such as /tmp, where another
// account could have created the name first.
#pragma once

#include <string>

#include "base/error.h"

namespace verimo::platform {

// `dir`, created with mode 0700 when missing. Refused unless it is a real
// folder (not a link) owned by this user; a folder of ours that others may
// enter is made private again. The parent must exist.
base::Result<std::string> PrivateDir(const std::string& dir);
// PrivateDir(`parent`/verimo-<uid>).
base::Result<std::string> PrivateDirIn(const std::string& parent);

}  // namespace verimo::platform
