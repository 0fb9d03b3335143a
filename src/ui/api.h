// The page's JSON API: state, settings and maintenance; jobs, uploads and
// verification; the proof list, proof details, proof actions, certificate
// and thumbnail; watched folders. Each handler works through the
// application object and answers with writeJSON, writeErr or apiErr.
//
//   auto api = ui::RegisterAPI(app, *server);   // every /api route
//   ...                                          // serve
//   api.reset();                                 // after server->Shutdown()
//
// The API object must outlive the requests it serves: window mode keeps it
// until the server has shut down. Quits that follow a reply (quit, an
// uninstall of the running copy) wait on a thread of the object, which its
// destructor ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "ui/http.h"
#include "ui/job_views.h"
#include "ui/server.h"

namespace verimo::ui {

class API {
 public:
  // Time limits of the work that asks the seal server.
  static constexpr std::chrono::seconds kIdentityTimeout{15};
  static constexpr std::chrono::seconds kDomainTimeout{20};
  static constexpr std::chrono::seconds kVersionsTimeout{4};
  static constexpr std::chrono::seconds kRefreshTimeout{10};
  static constexpr std::chrono::seconds kCertTimeout{12};
  // Delays between a reply and the quit it announces.
  static constexpr std::chrono::milliseconds kQuitDelay{300};
  static constexpr std::chrono::milliseconds kUninstallQuitDelay{800};
  // Entries of a package manifest shown in a proof's detail.
  static constexpr size_t kManifestShown = 300;
  static constexpr size_t kJobsShown = 12;
  static constexpr size_t kEventsShown = 150;

  API(std::shared_ptr<app::App> app, Server& server);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Registers every handler below with the server.
  void Register();

  // State, settings and maintenance (api_state.cpp).
  void hState(Request& r, Response& w);
  void hSettings(Request& r, Response& w);
  void hIdentity(Request& r, Response& w);
  void hIdentityCheck(Request& r, Response& w);
  void hIntegration(Request& r, Response& w);
  void hInstall(Request& r, Response& w);
  void hUninstall(Request& r, Response& w);
  void hExport(Request& r, Response& w);
  void hOpen(Request& r, Response& w);
  void hQueueRetry(Request& r, Response& w);
  void hQuit(Request& r, Response& w);

  // Jobs (api_jobs.cpp).
  void hPick(Request& r, Response& w);
  void hSeal(Request& r, Response& w);
  void hNewJob(Request& r, Response& w);
  void hUpload(Request& r, Response& w);
  void hJob(Request& r, Response& w);
  void hJobProofs(Request& r, Response& w);
  void hAbandonJob(Request& r, Response& w);
  void hCancelJob(Request& r, Response& w);
  void hServerCheck(Request& r, Response& w);
  void hVerify(Request& r, Response& w);

  // Proofs (api_proofs.cpp).
  void hProofs(Request& r, Response& w);
  void hProof(Request& r, Response& w);
  void hProofAction(Request& r, Response& w);
  void hCertPDF(Request& r, Response& w);
  void hEvidenceZip(Request& r, Response& w);
  void hThumb(Request& r, Response& w);

  // Watched folders (api_watch.cpp).
  void hWatches(Request& r, Response& w);
  void hAddWatch(Request& r, Response& w);
  void hUpdateWatch(Request& r, Response& w);
  void hDeleteWatch(Request& r, Response& w);

 private:
  // Runs the server's quit action after `delay`, unless this object ends first.
  void quitLater(std::chrono::milliseconds delay);

  std::shared_ptr<app::App> app_;
  Server& server_;
  JobViews job_views_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::jthread> later_;
};

// Creates the API for `app` and registers it with `server`.
std::unique_ptr<API> RegisterAPI(std::shared_ptr<app::App> app, Server& server);

// {"ok":true}
void writeOK(Response& w);
// The plain 404 of a file that is not there.
void writeNotFound(Response& w);
// A hash of a request path: lower-cased.
std::string PathHash(const Request& r);

}  // namespace verimo::ui
