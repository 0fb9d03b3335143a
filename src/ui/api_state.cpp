// State, settings and maintenance endpoints.
#include <chrono>
#include <string>

#include "api/errors.h"
#include "app/backup.h"
#include "app/certificates.h"
#include "app/install.h"
#include "app/proof_list.h"
#include "app/watch.h"
#include "base/strings.h"
#include "base/version.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/integration.h"
#include "platform/shell.h"
#include "ui/api.h"
#include "ui/api_bodies.h"

namespace verimo::ui {

// The members are written in byte order of their names, where capitals come before small letters:
// installPath stands before installed, and langAuto before langs. A new member belongs at its
// place in that order.
void API::hState(Request&, Response& w) {
  app::App& a = *app_;
  store::Store& st = a.Store();
  // One copy serves the whole reply, so lang, langAuto and settings agree even if the settings
  // change meanwhile.
  const store::Settings s = st.Settings();
  const std::string device = st.Key().DeviceID();
  const auto menu = platform::ContextMenuInstalled();
  // An empty stored language means following the system. lang then carries the language found
  // there, and langAuto tells the page that it was not chosen by hand.
  std::string lang = s.Lang.empty() ? platform::UILanguage() : s.Lang;

  base::JsonWriter v;
  v.BeginObject();
  v.Field("autostart", platform::AutostartEnabled());
  v.Field("background", a.Background);
  v.Field("certDir", app::CertDir());
  v.Key("contextMenu").BeginObject().Field("seal", menu.seal).Field("verify", menu.verify).EndObject();
  v.Key("counts").BeginObject();
  for (const auto& [status, n] : app::Counts(a)) v.Field(status, n);
  v.EndObject();
  v.Field("dataDir", st.Dir());
  v.Field("deviceId", device);
  v.Field("dialogs", platform::DialogsAvailable());
  v.Key("focus");
  a.GetFocus().WriteJson(v);
  v.Field("installPath", app::InstallPath(a));
  v.Field("installed", app::Installed(a));
  v.Field("installedCopy", app::IsInstalledCopy(a));
  v.Key("jobs").BeginArray();
  // The list is fetched once and used for both the writes and the Keep call after them; fetching
  // it twice could give two different lists.
  const auto jobs = a.Jobs().Heads(kJobsShown);
  for (const auto& j : jobs) job_views_.Write(v, a, j, false);
  job_views_.Keep(jobs);
  v.EndArray();
  v.Field("lang", i18n::Norm(lang));
  v.Field("langAuto", s.Lang.empty());
  v.Key("langs").BeginArray();
  for (const auto& l : i18n::LangNames) v.BeginObject().Field("code", l.code).Field("name", l.name).EndObject();
  v.EndArray();
  v.Field("logPath", st.LogPath());
  v.Field("online", a.Online());
  v.Field("platform", kPlatform);
  v.Field("queue", static_cast<int64_t>(st.QueueLen()));
  v.Key("settings");
  s.WriteJson(v);
  v.Field("systemInstall", app::IsSystemCopy(a));
  v.Field("version", a.Version);
  v.Key("watchStatus").BeginObject();
  // Without a watcher the member stays an empty object, so the page can read it either way.
  if (auto* watcher = a.GetWatcher()) {
    for (const auto& [id, ws] : watcher->Status()) {
      v.Key(id);
      ws.WriteJson(v);
    }
  }
  v.EndObject();
  v.Field("wellKnown", "verimo-device=" + device);
  v.EndObject();
  writeJSON(w, v);
}

// A partial update: a member that is absent from the body leaves its setting alone. Unlike the
// endpoints below that fall back to defaults, this one answers an unreadable body with an error.
void API::hSettings(Request& r, Response& w) {
  auto j = readBody(r);
  if (!j) return apiErr(w, j.error());
  auto b = DecodeSettings(*j);
  if (!b) return apiErr(w, b.error());
  app::App& a = *app_;
  bool lang_changed = false;
  a.Store().UpdateSettings([&](store::Settings& s) {
    if (b->Lang) {
      // Empty is stored as empty and not normalised, because it stands for the automatic choice.
      // Going from "de" to "" counts as a change and starts the relabelling; sending "de" again
      // does not.
      std::string l = b->Lang->empty() ? std::string() : std::string(i18n::Norm(*b->Lang));
      lang_changed = l != s.Lang;
      s.Lang = std::move(l);
    }
    if (b->PublishManifest) s.PublishManifest = *b->PublishManifest;
    // Any other mode is passed over without an error and the stored one stays, which the page can
    // see from the settings in the reply.
    if (b->Mode && (*b->Mode == store::kModeEach || *b->Mode == store::kModePackage)) s.Mode = *b->Mode;
    if (b->InstallHintDismissed) s.InstallHintDismissed = *b->InstallHintDismissed;
  });
  if (lang_changed) {
    // The task may outlive this request, so it holds its own reference to the application.
    std::shared_ptr<app::App> keep = app_;
    a.Go([keep] { app::Relabel(*keep); });
  }
  if (b->Server) {
    std::string server(base::TrimSpace(*b->Server));
    // The other settings of this request stay stored.
    if (!ServerAddressAllowed(server)) return writeErr(w, 400, "local", "server must use https://");
    a.SetServer(server);
    // Seals that waited for the old address go to the new one at once.
    a.Store().QueueKick();
  }
  // Read back from the store, so the reply shows what is in force and not what was asked for.
  base::JsonWriter v;
  a.Store().Settings().WriteJson(v);
  writeJSON(w, v);
}

// The server is asked first and the local settings follow its answer. When it refuses or cannot be
// reached, the stored signer stays as it was.
void API::hIdentity(Request& r, Response& w) {
  auto j = readBody(r);
  if (!j) return apiErr(w, j.error());
  auto b = DecodeIdentity(*j);
  if (!b) return apiErr(w, b.error());
  app::App& a = *app_;
  const std::string name(base::TrimSpace(b->Name));
  const std::string domain = CleanDomain(b->Domain);
  auto id = a.Client()->SetIdentity(api::Context::WithTimeout(kIdentityTimeout, nullptr, r.Done()),
                                    a.Store().Key(), name, domain);
  if (!id) return apiErr(w, id.error());
  // Name, domain and mark come from the server's reply, not from the request, so the local copy
  // matches what the server holds.
  a.Store().UpdateSettings([&](store::Settings& s) {
    s.SignerName = id->Name;
    s.SignerDomain = id->Domain;
    s.SignerVerified = id->Verified;
  });
  base::JsonWriter v;
  id->WriteJson(v);
  writeJSON(w, v);
}

void API::hIdentityCheck(Request& r, Response& w) {
  app::App& a = *app_;
  auto id = a.Client()->VerifyDomain(api::Context::WithTimeout(kDomainTimeout, nullptr, r.Done()),
                                     a.Store().Key().DeviceID());
  if (!id) {
    // Only a definite "not found on the domain" takes the mark away; an
    // unreachable server says nothing about the domain.
    if (id.error().Is("domain_check"))
      a.Store().UpdateSettings([](store::Settings& s) { s.SignerVerified = false; });
    return apiErr(w, id.error());
  }
  // A successful answer decides the mark in both directions: it is cleared if the reply says the
  // domain is not verified. Name and domain are not touched.
  a.Store().UpdateSettings([&](store::Settings& s) { s.SignerVerified = id->Verified; });
  base::JsonWriter v;
  id->WriteJson(v);
  writeJSON(w, v);
}

void API::hIntegration(Request& r, Response& w) {
  // Values for a missing or undecodable body; the request is then carried out with these defaults.
  IntegrationBody b;
  if (auto j = readBody(r))
    if (auto d = DecodeIntegration(*j)) b = *d;
  if (auto st = app::SetIntegration(*app_, b.ContextMenu, b.VerifyEntry, b.Autostart); !st)
    return apiErr(w, st.error());
  writeOK(w);
}

void API::hInstall(Request&, Response& w) {
  auto path = app::Install(*app_);
  if (!path) return apiErr(w, path.error());
  base::JsonWriter v;
  v.BeginObject().Field("path", *path).EndObject();
  writeJSON(w, v);
}

void API::hUninstall(Request&, Response& w) {
  // Asked before the entries go: afterwards the installed copy may no
  // longer be recognisable as such.
  const bool installed_copy = app::IsInstalledCopy(*app_);
  if (auto st = app::Uninstall(*app_); !st) return apiErr(w, st.error());
  // Whoever just removed the program does not want to be asked to install it.
  app_->Store().UpdateSettings([](store::Settings& s) { s.InstallHintDismissed = true; });
  // The reply is written before the quit is scheduled, and the delay gives it time to reach the
  // page.
  writeOK(w);
  // Only the installed copy ends itself. A copy started from elsewhere keeps running after the
  // uninstall.
  if (installed_copy) quitLater(kUninstallQuitDelay);
}

void API::hExport(Request& r, Response& w) {
  ExportBody b;
  if (auto j = readBody(r))
    if (auto d = DecodeExport(*j)) b = *d;
  // The folder the user picks replaces any Dir in the body. If the picker fails, nothing is
  // exported.
  if (b.Choose) {
    auto dir = platform::PickFolder(app_->T("set.export"));
    if (!dir) return apiErr(w, dir.error());
    b.Dir = *dir;
  }
  auto path = app::Export(*app_, b.Dir);
  if (!path) return apiErr(w, path.error());
  base::JsonWriter v;
  v.BeginObject().Field("path", *path).EndObject();
  writeJSON(w, v);
}

void API::hOpen(Request& r, Response& w) {
  OpenBody b;
  if (auto j = readBody(r))
    if (auto d = DecodeOpen(*j)) b = *d;
  store::Store& st = app_->Store();
  // A What that matches no branch, or a reveal without a path, leaves this at its initial value,
  // and that alone then decides the reply.
  base::Status done;
  if (b.What == "log") {
    // Flushed before opening, so that the viewer does not miss what is still waiting to be
    // written.
    st.Flush();
    done = platform::OpenPath(st.LogPath());
  } else if (b.What == "data") {
    done = platform::OpenPath(st.Dir());
  } else if (b.What == "certs") {
    const std::string dir = app::CertDir();
    // The folder may not exist before the first certificate is saved. Mode 0700 keeps it to its
    // owner, and if it cannot be made, that error is reported and nothing is opened.
    done = platform::MakeDirs(dir, 0700);
    if (done) done = platform::OpenPath(dir);
  } else if (b.What == "url") {
    done = platform::OpenURL(b.Path);
  } else if (b.What == "reveal") {
    if (!b.Path.empty()) done = platform::Reveal(b.Path);
  }
  if (!done) return apiErr(w, done.error());
  writeOK(w);
}

void API::hQueueRetry(Request&, Response& w) {
  app::App& a = *app_;
  a.Store().QueueKick();
  a.Poll().CheckOnline();
  // The check precedes the reply, so online and queue are read after it and not from an earlier
  // state.
  base::JsonWriter v;
  v.BeginObject().Field("online", a.Online()).Field("queue", static_cast<int64_t>(a.Store().QueueLen())).EndObject();
  writeJSON(w, v);
}

// Tests the saved server address now, so that a wrong one is reported
// with its reason while the user still looks at it.
void API::hServerCheck(Request&, Response& w) {
  app::App& a = *app_;
  a.Store().QueueKick();
  auto st = a.Poll().CheckServer(std::chrono::seconds(6));
  base::JsonWriter v;
  v.BeginObject().Field("ok", static_cast<bool>(st)).Field("server", a.Store().Settings().Server);
  v.Field("online", a.Online());
  // A failed check is still an ordinary reply, with ok set to false. error holds the server's own
  // code, or "local" when the failure did not come as a server error, such as a connection that
  // never came about.
  if (!st) {
    auto se = api::AsServerError(st.error());
    v.Field("error", se ? se->Code : std::string("local")).Field("message", st.error().text());
  }
  v.EndObject();
  writeJSON(w, v);
}

void API::hQuit(Request&, Response& w) {
  writeOK(w);
  // Scheduled after the reply and with a delay, so that the page still gets its answer.
  quitLater(kQuitDelay);
}

}  // namespace verimo::ui
