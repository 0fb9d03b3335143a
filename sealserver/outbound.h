// Requests the seal server itself makes to the peers an operator names
// (calendars, a Bitcoin node): bounded in size and time, the answer's status
// and body handed back whatever the status, so a caller can read an error
// its peer explains in the body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::sealserver {

struct OutboundRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string userPassword;          // "user:password" for basic authentication; never logged
  size_t maxBytes = 64 * 1024;       // a longer answer is an error
  long timeoutMs = 10000;
};

struct OutboundAnswer {
  long status = 0;
  std::string body;
};

// The error code of an answer longer than maxBytes.
inline constexpr std::string_view kTooLarge = "too_large";

// Sends the request (http or https, no redirects). Fails when the peer
// cannot be reached, does not answer in time or answers too much.
base::Result<OutboundAnswer> Send(const OutboundRequest& req);

}  // namespace verimo::sealserver
