/*
 * Makes a folder that only the current user can enter, or takes over an existing one after
 * checking its kind and owner.
 */
#include "platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace verimo::platform {

base::Result<std::string> PrivateDirIn(const std::string& parent) {
  return PrivateDir(base::JoinPath({parent, "verimo-" + std::to_string(::getuid())}));
}

base::Result<std::string> PrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail("mkdir " + dir + ": " + std::strerror(errno));
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is refused even if it leads to a suitable
  // folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return base::Fail(dir + " is not a private folder of this user");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return base::Fail(dir + " is not a private folder of this user");
  return dir;
}

}  // namespace verimo::platform
