// Errors of the seal-server client.
//
// A seal-server error is a base::Error whose code is the machine code
// ("offline", "server", "local" or a code the server sent), whose text is the
// code, ": " and the detail, and whose status is the HTTP status (0 when no
// answer arrived). It stays recognisable when wrapped ("%w"), so callers can
// map it to a status or read the server's own message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::api {

// The seal server's error record as it travels: {"error": code, "message": text}.
struct ServerError {
  std::string Code;     // error
  std::string Message;  // message
  int Status = 0;       // HTTP status, not on the wire
};

// A seal-server error with text "code: message".
base::Error MakeError(std::string_view code, std::string_view message, int status);

// The seal-server error inside `e` (itself or a wrapped cause), if any.
std::optional<ServerError> AsServerError(const base::Error& e);

// Whether a failed request may succeed when tried again later: errors that
// did not come from the server (a refused batch size, an encoding error),
// the codes "offline", "server" and "rate_limit", and any other code whose
// status is 0 or at least 500.
bool Retryable(const base::Error& e);

}  // namespace verimo::api
