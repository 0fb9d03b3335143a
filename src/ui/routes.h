// The UI server's route table: every API and inter-process route with its
// method and whether it needs the session token. Every GET path that is not
// listed here is a static file of the page; a request with another method
// whose path no route of that method takes is answered 405.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace verimo::ui {

enum class Access { kOpen, kToken };

struct Route {
  std::string_view method;   // "GET" (also answers HEAD), "POST" or "DELETE"
  std::string_view pattern;  // "{name}" stands for one path segment
  Access access;
  std::string_view name;  // the handler's name, used to register it
};

// Handlers the server itself provides; all others are registered from
// outside with Server::SetHandler.
inline constexpr std::string_view kI18nRoute = "i18n";
inline constexpr std::string_view kFileTypesRoute = "filetypes";
inline constexpr std::string_view kSessionRoute = "session";

inline constexpr Route kRoutes[] = {
    {"GET", "/i18n.json", Access::kOpen, kI18nRoute},
    // The file categories and the system files' names, as the program
    // decides them, so the page shows and skips the same.
    {"GET", "/filetypes.json", Access::kOpen, kFileTypesRoute},
    // Trades the one-time launch code of the window's address for the token.
    {"POST", "/api/session", Access::kOpen, kSessionRoute},
    {"GET", "/api/state", Access::kToken, "hState"},
    {"POST", "/api/pick", Access::kToken, "hPick"},
    {"POST", "/api/seal", Access::kToken, "hSeal"},
    {"POST", "/api/jobs", Access::kToken, "hNewJob"},
    {"POST", "/api/upload", Access::kToken, "hUpload"},
    {"GET", "/api/jobs/{id}", Access::kToken, "hJob"},
    {"GET", "/api/jobs/{id}/proofs", Access::kToken, "hJobProofs"},
    {"POST", "/api/jobs/{id}/abandon", Access::kToken, "hAbandonJob"},
    {"POST", "/api/jobs/{id}/cancel", Access::kToken, "hCancelJob"},
    {"POST", "/api/server/check", Access::kToken, "hServerCheck"},
    {"POST", "/api/verify", Access::kToken, "hVerify"},
    {"GET", "/api/proofs", Access::kToken, "hProofs"},
    {"GET", "/api/proof/{hash}", Access::kToken, "hProof"},
    {"POST", "/api/proof/{hash}/{action}", Access::kToken, "hProofAction"},
    {"GET", "/api/proof/{hash}/cert.pdf", Access::kToken, "hCertPDF"},
    {"GET", "/api/proof/{hash}/evidence.zip", Access::kToken, "hEvidenceZip"},
    {"GET", "/api/proof/{hash}/thumb.jpg", Access::kToken, "hThumb"},
    {"GET", "/api/watches", Access::kToken, "hWatches"},
    {"POST", "/api/watches", Access::kToken, "hAddWatch"},
    {"POST", "/api/watches/{id}", Access::kToken, "hUpdateWatch"},
    {"DELETE", "/api/watches/{id}", Access::kToken, "hDeleteWatch"},
    {"POST", "/api/settings", Access::kToken, "hSettings"},
    {"POST", "/api/identity", Access::kToken, "hIdentity"},
    {"POST", "/api/identity/check", Access::kToken, "hIdentityCheck"},
    {"POST", "/api/integration", Access::kToken, "hIntegration"},
    {"POST", "/api/install", Access::kToken, "hInstall"},
    {"POST", "/api/uninstall", Access::kToken, "hUninstall"},
    {"POST", "/api/export", Access::kToken, "hExport"},
    {"POST", "/api/open", Access::kToken, "hOpen"},
    {"POST", "/api/queue/retry", Access::kToken, "hQueueRetry"},
    {"POST", "/api/quit", Access::kToken, "hQuit"},
    {"POST", "/ipc/command", Access::kToken, "hIPCCommand"},
    {"POST", "/ipc/run", Access::kToken, "hIPCRun"},
    {"GET", "/ipc/ping", Access::kToken, "hPing"},
};

struct RouteMatch {
  const Route* route = nullptr;
  // The values of the pattern's "{name}" segments.
  std::vector<std::pair<std::string, std::string>> values;
};

// The route for `method` and `path`; HEAD finds GET routes. Where two
// patterns match, the one with fewer "{name}" segments wins.
std::optional<RouteMatch> MatchRoute(std::string_view method, std::string_view path);

// True when a route of that name is in the table.
bool KnownRoute(std::string_view name);

// The methods that would be answered for `path`, for the Allow header of a
// 405 answer: always GET and HEAD (the static files), plus listed routes.
std::string AllowedMethods(std::string_view path);

}  // namespace verimo::ui
