// Private per-user folders in shared places such as /tmp, where another
// account could have created the name first.
#pragma once

#include <string>

#include "base/error.h"

namespace verimo::platform {

// `parent`/verimo-<uid>, created with mode 0700 when missing. Refused unless
// it is a real folder (not a link) owned by this user; a folder of ours that
// others may enter is made private again.
base::Result<std::string> PrivateDirIn(const std::string& parent);

// PrivateDirIn("/tmp"): fixed, never taken from the environment.
base::Result<std::string> PrivateTempDir();

}  // namespace verimo::platform
