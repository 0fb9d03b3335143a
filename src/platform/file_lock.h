// An exclusive lock on one file, held for as long as the object lives. The
// system lets go when the process dies, so a crash never leaves it held.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace verimo::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(FileLock&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      Release();
      h_ = o.h_;
      o.h_ = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates `path` when missing (never through a link planted there) and
  // locks it without waiting. Held by another process: `*busy` is set and
  // the error says so; otherwise the error names the file and the reason.
  static base::Result<FileLock> Take(const std::string& path, bool* busy);

  void Release();
  bool held() const { return h_ != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t h_ = kNone;  // a descriptor, or a handle on Windows
};

}  // namespace verimo::platform
