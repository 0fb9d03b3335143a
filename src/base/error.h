// Errors as values. Every operation that can fail returns Result<T>; the
// Error carries a machine code ("offline", "local", a seal-server code), the
// text shown to people, an optional HTTP status and an optional cause, so a
// wrapped error can still be inspected by whoever receives it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace verimo::base {

struct Error {
  std::string code;     // machine code; empty for plain local failures
  std::string message;  // the full text, exactly as shown to people
  int status = 0;       // HTTP status where one applies
  std::shared_ptr<const Error> cause;  // the wrapped error, if any

  const std::string& text() const { return message; }

  // The innermost error whose code is not empty, or this one.
  const Error& Root() const;
  // True when this error or any error it wraps has `c` as its code.
  bool Is(std::string_view c) const;
};

// A plain error whose text is `message`.
Error Err(std::string message);
// An error with a machine code.
Error CodedErr(std::string code, std::string message, int status = 0);
// "%w": `prefix` followed by the cause's text; the cause stays inspectable.
// The code and status of the cause are carried up so callers can map them.
Error Wrap(std::string_view prefix, const Error& cause);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Err(std::move(message))); }

}  // namespace verimo::base
