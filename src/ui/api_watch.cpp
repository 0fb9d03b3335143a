// Watched-folder endpoints.
#include "app/watch.h"
#include "platform/shell.h"
#include "ui/api.h"
#include "ui/api_bodies.h"

namespace verimo::ui {
namespace {

// For adding a watch only. Without a watcher, hUpdateWatch answers 404 and hDeleteWatch ok.
base::Error NoWatcher() { return base::Err("the folder watch is not running"); }

// The activity log's line for a change the user made to a watch.
store::Event WatchEvent(const store::Watch& watch, const char* kind) {
  store::Event e;
  e.Kind = kind;
  e.Name = watch.Path;
  e.WatchID = watch.ID;
  return e;
}

}  // namespace

void API::hWatches(Request&, Response& w) {
  app::App& a = *app_;
  base::JsonWriter v;
  v.BeginObject().Key("events").BeginArray();
  for (const auto& e : a.Store().Events(kEventsShown)) e.WriteJson(v);
  v.EndArray().Key("status").BeginObject();
  if (auto* watcher = a.GetWatcher()) {
    for (const auto& [id, ws] : watcher->Status()) {
      v.Key(id);
      ws.WriteJson(v);
    }
  }
  v.EndObject().Key("watches").BeginArray();
  // The watcher's copy carries listing times the settings get only once a minute.
  auto* watcher = a.GetWatcher();
  // Without a watcher the saved watches are listed, so the page can still show them.
  for (const auto& watch : watcher ? watcher->Watches() : a.Store().Settings().Watches) watch.WriteJson(v);
  v.EndArray().EndObject();
  writeJSON(w, v);
}

void API::hAddWatch(Request& r, Response& w) {
  auto j = readBody(r);
  if (!j) return apiErr(w, j.error());
  auto b = DecodeAddWatch(*j);
  if (!b) return apiErr(w, b.error());
  auto* watcher = app_->GetWatcher();
  // Tested before the dialog, so that the user is not asked for a folder that cannot be watched.
  if (!watcher) return apiErr(w, NoWatcher());
  if (b->Path.empty()) {
    auto dir = platform::PickFolder(app_->T("watch.add"));
    if (!dir) return apiErr(w, dir.error());
    b->Path = *dir;
  }
  auto added = watcher->AddWatch(b->Path, b->Recursive, b->Patterns, b->Versions, b->Existing);
  if (!added) return apiErr(w, added.error());
  base::JsonWriter v;
  added->WriteJson(v);
  writeJSON(w, v);
}

void API::hUpdateWatch(Request& r, Response& w) {
  // An unreadable body leaves all members unset: the watch keeps its values, and the answer is
  // still ok if it exists.
  UpdateWatchBody b;
  if (auto j = readBody(r))
    if (auto d = DecodeUpdateWatch(*j)) b = *d;
  auto* watcher = app_->GetWatcher();
  std::optional<store::Event> paused;
  bool found = watcher && watcher->UpdateWatch(r.PathValue("id"), [&](store::Watch& watch) {
    // Must come before the next line overwrites Paused. Only a real change makes an event: pausing
    // a paused watch logs nothing.
    if (b.Paused && *b.Paused != watch.Paused) paused = WatchEvent(watch, *b.Paused ? "paused" : "resumed");
    if (b.Paused) watch.Paused = *b.Paused;
    if (b.Recursive) watch.Recursive = *b.Recursive;
    if (b.Versions) watch.Versions = *b.Versions;
    if (b.Patterns) watch.Patterns = *b.Patterns;
  });
  if (!found) return writeErr(w, 404, "not_found", "unknown watch");
  if (paused) app_->Store().AddEvent(std::move(*paused));
  writeOK(w);
}

void API::hDeleteWatch(Request& r, Response& w) {
  auto* watcher = app_->GetWatcher();
  // Deleting what is not there succeeds: without a watcher, or with an unknown id, the answer is
  // ok and no event is logged.
  if (!watcher) return writeOK(w);
  const std::string id(r.PathValue("id"));
  std::optional<store::Event> removed;
  // The event is made while the watch is still listed, because it needs the path. It is logged
  // only after the removal.
  for (const auto& watch : watcher->Watches())
    if (watch.ID == id) removed = WatchEvent(watch, "removed");
  watcher->RemoveWatch(id);
  if (removed) app_->Store().AddEvent(std::move(*removed));
  writeOK(w);
}

}  // namespace verimo::ui
