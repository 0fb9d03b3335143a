/*
 * Ties the handler methods of API to the server by name, and runs the threads that quit the server
 * a moment after a reply. RegisterAPI builds the object and registers its handlers; from then on
 * the server's callbacks point back into it. The mutex guards the list of waiting threads and is
 * also what those threads sleep on, which dictates how the destructor ends them.
 */
#include "ui/api.h"

#include "base/strings.h"

namespace verimo::ui {

API::API(std::shared_ptr<app::App> app, Server& server) : app_(std::move(app)), server_(server) {}

API::~API() {
  // The threads are moved out under the lock but joined without it: a waiting thread must take mu_
  // again to leave its wait, so joining while holding it would deadlock.
  std::vector<std::jthread> later;
  {
    std::lock_guard lk(mu_);
    later.swap(later_);
  }
  for (auto& t : later) t.request_stop();
  cv_.notify_all();
  later.clear();  // joins
}

void API::quitLater(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  later_.emplace_back([this, delay](std::stop_token st) {
    std::unique_lock l(mu_);
    // The predicate is constantly false, so wait_for returns false both on timeout and on stop;
    // stop_requested() tells the two apart.
    if (cv_.wait_for(l, st, delay, [] { return false; }) || st.stop_requested()) return;
    // Unlocked first so that mu_ is not held while the quit action runs.
    l.unlock();
    server_.Quit();
  });
}

void API::Register() {
  using Method = void (API::*)(Request&, Response&);
  static constexpr std::pair<std::string_view, Method> kHandlers[] = {
      {"hState", &API::hState},
      {"hSettings", &API::hSettings},
      {"hIdentity", &API::hIdentity},
      {"hIdentityCheck", &API::hIdentityCheck},
      {"hIntegration", &API::hIntegration},
      {"hInstall", &API::hInstall},
      {"hUninstall", &API::hUninstall},
      {"hExport", &API::hExport},
      {"hOpen", &API::hOpen},
      {"hQueueRetry", &API::hQueueRetry},
      {"hQuit", &API::hQuit},
      {"hPick", &API::hPick},
      {"hSeal", &API::hSeal},
      {"hNewJob", &API::hNewJob},
      {"hUpload", &API::hUpload},
      {"hJob", &API::hJob},
      {"hJobProofs", &API::hJobProofs},
      {"hAbandonJob", &API::hAbandonJob},
      {"hCancelJob", &API::hCancelJob},
      {"hServerCheck", &API::hServerCheck},
      {"hVerify", &API::hVerify},
      {"hProofs", &API::hProofs},
      {"hProof", &API::hProof},
      {"hProofAction", &API::hProofAction},
      {"hCertPDF", &API::hCertPDF},
      {"hEvidenceZip", &API::hEvidenceZip},
      {"hThumb", &API::hThumb},
      {"hWatches", &API::hWatches},
      {"hAddWatch", &API::hAddWatch},
      {"hUpdateWatch", &API::hUpdateWatch},
      {"hDeleteWatch", &API::hDeleteWatch},
  };
  for (const auto& [name, m] : kHandlers)
    server_.SetHandler(name, [this, m](Request& r, Response& w) { (this->*m)(r, w); });
}

std::unique_ptr<API> RegisterAPI(std::shared_ptr<app::App> app, Server& server) {
  auto api = std::make_unique<API>(std::move(app), server);
  api->Register();
  return api;
}

void writeOK(Response& w) { writeJSON(w, R"({"ok":true})"); }

void writeNotFound(Response& w) {
  w.status = 404;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

// Changes letter case only; length and characters are not checked here.
std::string PathHash(const Request& r) { return base::AsciiLower(r.PathValue("hash")); }

}  // namespace verimo::ui
