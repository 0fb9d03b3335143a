/*
 * Finds the user's home, config and data folders, environment first. ConfigHome and DataHome skip
 * a relative XDG value and build on Home, which takes any non-empty HOME and otherwise asks
 * AccountHome. An empty string passes up that chain unchanged, so callers must test for it before
 * joining a path.
 */
#include "platform/linux/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace verimo::platform::linux_files {
std::string Home() {
  std::string h = Env("HOME");
  if (!h.empty()) return h;
  return AccountHome();
}

std::string AccountHome() {
  // Service accounts name a home that does not exist (/nonexistent): that
  // is no home at all.
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') return "";
  std::string dir = pw->pw_dir;
  return IsFolder(dir) ? dir : "";
}

std::string ConfigHome() {
  std::string x = Env("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return base::CleanPath(x);
  std::string h = Home();
  return h.empty() ? "" : base::JoinPath({h, ".config"});
}

std::string DataHome() {
  std::string x = Env("XDG_DATA_HOME");
  if (!x.empty() && x[0] == '/') return base::CleanPath(x);
  std::string h = Home();
  return h.empty() ? "" : base::JoinPath({h, ".local", "share"});
}

void RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  // rmdir fails on a folder that still has entries, so its contents survive.
  if (errno == EISDIR || errno == EPERM) ::rmdir(path.c_str());
}

}  // namespace verimo::platform::linux_files
