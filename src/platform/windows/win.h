// The few helpers every Windows source of the platform layer shares: the
// one pair of UTF-8 <-> UTF-16 conversions (the program is UTF-8 inside,
// every Win32 call takes the wide form) and error texts in the layer's form.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::platform::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for `code`, lower-case start, no trailing period or
// line end.
std::string Reason(DWORD code);
// "<op> <path>: <reason>", with the code "ENOENT" for a missing file or
// folder so callers can tell absence from failure.
base::Error SysErr(std::string_view op, const std::string& path, DWORD code);

// A handle closed when it goes out of scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.h;
      o.h = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  explicit operator bool() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// The quoting CreateProcessW's command line needs so that the child's
// CommandLineToArgvW gives back exactly `argv`.
std::wstring CommandLine(const std::vector<std::string>& argv);

// A value under HKEY_CURRENT_USER (REG_SZ), "" when missing.
std::string RegString(const std::wstring& key, const std::wstring& name);

}  // namespace verimo::platform::win
