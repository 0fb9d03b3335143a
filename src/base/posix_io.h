// The file descriptor calls of the C runtime, with the few flags and calls
// that Windows' runtime names differently or lacks given their nearest
// meaning there, so that code reading and writing files by descriptor is the
// same for both systems.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#ifdef _WIN32
// Descriptors are not inherited by children unless asked for, opening never
// blocks or takes a terminal, and links are rare enough to be read through;
// files are binary, as on Linux.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#define O_NONBLOCK 0
#define O_NOCTTY 0
#define O_NOFOLLOW 0
#define S_ISSOCK(m) 0
#define S_ISLNK(m) 0
#endif

namespace verimo::base {

// Writes the file's data (not necessarily its times) to the disk.
inline int SyncData(int fd) {
#ifdef _WIN32
  return ::_commit(fd);
#else
  return ::fdatasync(fd);
#endif
}

// A file's modification and status change times as precisely as the
// system keeps them (whole seconds through Windows' C runtime).
inline struct timespec ModifiedTime(const struct stat& st) {
#ifdef _WIN32
  return {st.st_mtime, 0};
#else
  return st.st_mtim;
#endif
}
inline struct timespec ChangedTime(const struct stat& st) {
#ifdef _WIN32
  return {st.st_ctime, 0};
#else
  return st.st_ctim;
#endif
}

// The file's identity (device and inode) as far as the C runtime knows it.
// Windows' runtime knows none: its inode is always 0 and its device is the
// drive for stat but the descriptor for fstat, so there both are 0 and
// files are told apart by their size and times alone.
inline uint64_t DeviceOf(const struct stat& st) {
#ifdef _WIN32
  (void)st;
  return 0;
#else
  return static_cast<uint64_t>(st.st_dev);
#endif
}
inline uint64_t InodeOf(const struct stat& st) {
#ifdef _WIN32
  (void)st;
  return 0;
#else
  return static_cast<uint64_t>(st.st_ino);
#endif
}

// A file's modification time in milliseconds since 1970.
inline int64_t ModifiedMs(const struct stat& st) {
  const struct timespec t = ModifiedTime(st);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Overwrites memory that held a secret; the compiler may not drop it.
inline void Wipe(void* p, size_t n) {
  auto* b = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *b++ = 0;
}

}  // namespace verimo::base
