/*
 * Opens a path for reading only if it leads to a regular file, and otherwise names what was found.
 * The type is checked on the open descriptor, not the path, so the answer holds for the very file
 * returned.
 */
#include "base/regular_file.h"

#include "base/posix_io.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace verimo::base {

std::string SpecialKind(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

Result<int> OpenRegular(const std::string& path, bool follow_links) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang before the type check
  // could refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
#ifdef _WIN32
  // The runtime refuses to open a folder with "permission denied".
  if (struct stat st {}; fd < 0 && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Fail("open " + path + ": not a regular file (a folder)");
#endif
  if (fd < 0) {
    std::string why = std::strerror(errno);
    // Lower-cases the first letter, so that "No such file" reads on after the colon.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail("open " + path + ": " + why);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string kind = SpecialKind(st.st_mode);
    ::close(fd);
    return Fail("open " + path + ": not a regular file (" + kind + ")");
  }
  // Regular files never block on open; reads should wait as usual.
#ifndef _WIN32
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
  // The caller now owns the descriptor and must close it.
  return fd;
}

}  // namespace verimo::base
