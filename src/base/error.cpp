/*
 * Builds errors and searches their cause chains, which run from the outermost wrapper inwards.
 */
#include "base/error.h"

namespace verimo::base {

// Stops at the first error that has a code, starting with this one; if none has, the last cause in
// the chain is returned.
const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause && e->code.empty()) e = e->cause.get();
  return *e;
}

bool Error::Is(std::string_view c) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->code == c) return true;
  return false;
}

Error Err(std::string message) { return Error{.message = std::move(message)}; }

Error CodedErr(std::string code, std::string message, int status) {
  return Error{.code = std::move(code), .message = std::move(message), .status = status};
}

Error Wrap(std::string_view prefix, const Error& cause) {
  Error e;
  e.code = cause.code;
  e.status = cause.status;
  e.message = std::string(prefix) + cause.message;
  // Holds its own copy, so the chain stays valid after the caller's error is gone.
  e.cause = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace verimo::base
