// The uninstall command: asks, stops a running instance, removes the
// program's entries and schedules the removal of its folder. The data folder
// stays as it is.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/install.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "base/version.h"
#include "cmd/instance.h"
#include "cmd/modes.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/store.h"

namespace verimo::cmd {
namespace {

// The lang member of settings.json, read without opening the store (which
// would create the device key); "" when there is none.
std::string SettingsLang(const std::string& dir) {
  auto data = platform::ReadFile(base::JoinPath({dir, store::kSettingsFile}));
  if (!data) return "";
  try {
    auto j = nlohmann::json::parse(*data);
    return base::JsonStr(j, "lang");
  } catch (const std::exception&) {
  }
  return "";
}

// The running instance's address and token, from instance.json.
struct Instance {
  int port = 0;
  std::string token;
};

std::optional<Instance> ReadInstance(const std::string& dir) {
  auto data = platform::ReadFile(base::JoinPath({dir, "instance.json"}));
  if (!data) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*data);
    Instance in;
    in.port = j.at("port").get<int>();
    in.token = j.at("token").get<std::string>();
    if (in.port <= 0 || in.port > 65535) return std::nullopt;
    return in;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Posts a command to the instance's loopback server; true on a 2xx answer.
// The token goes only to a listener of this user, and `limit` bounds the
// whole exchange (see ipc).
bool PostCommand(const Instance& in, const std::string& body, std::chrono::milliseconds limit) {
  instanceInfo info;
  info.Port = in.port;
  info.Token = in.token;
  return ipc(info, "POST", "/ipc/command", body, limit).has_value();
}

}  // namespace

void RunUninstall(const Context& ctx) {
  std::string lang = SettingsLang(ctx.data_dir);
  if (lang.empty()) lang = platform::UILanguage();

  // From a system-wide installation only this user's entries go; the
  // question and the answer say so.
  const bool system = platform::IsSystemExe(ctx.exe);
  if (!ctx.opts.quiet &&
      !platform::Confirm(i18n::T(lang, system ? "set.removeSetUpQ" : "set.uninstallQ", {"path", ctx.data_dir})))
    return;

  if (auto inst = ReadInstance(ctx.data_dir)) (void)PostCommand(*inst, R"({"cmd":"quit"})", std::chrono::seconds(3));

  // The instance needs a moment to let go; after about ten seconds the
  // command goes on without the lock. The data folder itself is never shared:
  // while another process still has the store open, this one waits, and
  // after the same ten seconds gives up.
  auto lock = platform::SingleInstance(ctx.data_dir);
  auto opened = store::Store::Open(ctx.data_dir);
  for (int i = 1; i < 20 && (!lock.acquired || (!opened && opened.error().Is(store::kFolderBusy))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!lock.acquired) lock = platform::SingleInstance(ctx.data_dir);
    if (!opened && opened.error().Is(store::kFolderBusy)) opened = store::Store::Open(ctx.data_dir);
  }
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{lock.release};

  if (!opened) {
    ctx.log->Printf("store: %s", opened.error().text().c_str());
    Fatal(opened.error().text());
  }
  std::shared_ptr<store::Store> st = std::move(*opened);
  base::Status done;
  {
    auto a = std::make_shared<app::App>(st, std::string(kVersion), ctx.exe, ctx.log);
    done = app::Uninstall(*a);
  }
  st->Close();
  if (!done) Fatal(done.error().text());

  std::string text = i18n::T(lang, system ? "msg.removedSetUp" : "msg.uninstalled");
  // Printed below in any case; without a display that is its only copy.
  if (!ctx.opts.quiet) (void)platform::ShowDialog(text, platform::BoxKind::kInfo);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace verimo::cmd
