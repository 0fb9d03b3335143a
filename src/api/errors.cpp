#include "api/errors.h"

#include "base/strings.h"

namespace verimo::api {

base::Error MakeError(std::string_view code, std::string_view message, int status) {
  std::string text;
  text.reserve(code.size() + 2 + message.size());
  text.append(code).append(": ").append(message);
  return base::CodedErr(std::string(code), std::move(text), status);
}

std::optional<ServerError> AsServerError(const base::Error& e) {
  // Wrapping copies the code outwards, so the deepest coded error is the
  // one this client made; its text starts with its own code.
  const base::Error* found = nullptr;
  for (const base::Error* p = &e; p; p = p->cause.get())
    if (!p->code.empty()) found = p;
  if (!found || !base::HasPrefix(found->message, found->code + ": ")) return std::nullopt;
  return ServerError{found->code, found->message.substr(found->code.size() + 2), found->status};
}

bool Retryable(const base::Error& e) {
  auto se = AsServerError(e);
  if (!se) return true;
  if (se->Code == "offline" || se->Code == "server" || se->Code == "rate_limit") return true;
  return se->Status == 0 || se->Status >= 500;
}

}  // namespace verimo::api
