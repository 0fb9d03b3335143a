#include "cmd/entry.h"

#include "base/posix_io.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/escape.h"
#include "base/json_limits.h"
#include "base/strings.h"
#include "cmd/modes.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/store.h"

namespace verimo::cmd {
namespace {

// The data folder holds the key, every proof and every sealed path. One
// that an older version, a copy or a hand-made folder left open to other
// accounts is closed again; returns the mode it had (0 when it was private).
unsigned MakeDataDirPrivate(const std::string& dir) { return platform::CloseFolderToOthers(dir, true); }

// A console run is for scripts: whatever happens, its line on standard error
// is all there is, and nothing waits for a click.
bool console_run = false;

// A dialog besides the line on standard error, for starts that have no
// terminal nor redirected output (the platform decides that).
void ShowError(const std::string& text) {
  if (!console_run) (void)platform::ShowDialog(text, platform::BoxKind::kError);
}

}  // namespace

void Fatal(const std::string& text) {
  std::fprintf(stderr, "Verimo: %s\n", text.c_str());
  std::fflush(stderr);
  ShowError(text);
  std::exit(1);
}

namespace {

// The seal server the settings name, read without opening the store (help
// is printed while another instance may hold it); the built-in default when
// there are no settings yet.
std::string ConfiguredServer() {
  store::Settings s = store::DefaultSettings();
  std::ifstream in(base::JoinPath({platform::DataDir(), store::kSettingsFile}), std::ios::binary);
  if (!in) return s.Server;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!base::CheckJsonLimits(text)) return s.Server;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) store::ReadSettings(j, s);
  return s.Server.empty() ? std::string(kDefaultServer) : s.Server;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (!parsed || parsed->cli || parsed->cmd == "help" || parsed->cmd == "version" ||
      ((parsed->cmd == "install" || parsed->cmd == "uninstall") && parsed->quiet))
    platform::AttachConsole();
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().text().c_str());
    std::fputs(HelpText(ConfiguredServer()).c_str(), stdout);
    return 2;
  }
  Context ctx;
  ctx.opts = *parsed;
  console_run = ctx.opts.cli;
  if (ctx.opts.cmd == "help") {
    std::fputs(HelpText(ConfiguredServer()).c_str(), stdout);
    return 0;
  }
  if (ctx.opts.cmd == "version") {
    std::fputs(VersionLine().c_str(), stdout);
    return 0;
  }

  // A translation document that does not parse stops the program here, on
  // the ordinary fatal path, rather than at its first use.
  if (auto st = i18n::Load(); !st) Fatal(st.error().text());

  ctx.exe = platform::ExecutablePath();
  ctx.data_dir = platform::DataDir();
  if (auto st = platform::CheckDataDir(ctx.data_dir); !st) Fatal(st.error().text());
  if (auto st = platform::MakeDirs(ctx.data_dir, 0700); !st) Fatal(st.error().text());
  const unsigned was_open = MakeDataDirPrivate(ctx.data_dir);
  ctx.log = base::OpenLog(ctx.data_dir);
  if (was_open != 0) ctx.log->Printf("data folder: was mode %04o, made owner-only", was_open);

  // Checked before anything is forwarded: the running instance would only
  // write a mistyped command or a missing file to its log, and this start
  // would end as if all were well.
  if (auto bad = CheckCommand(ctx.opts, args)) {
    std::fprintf(stderr, "Verimo: %s\n", bad->message.c_str());
    std::fflush(stderr);
    // Started from a file manager or a desktop entry, nobody reads the line.
    ShowError(bad->message);
    ctx.log->Log("refused: " + bad->message);
    return bad->code;
  }

  if (ctx.opts.cli) return RunConsole(ctx);
  // A file manager starts the program without a terminal; a person typing
  // the command has one, and the seal is recorded as theirs.
  if (platform::StartedFromTerminal()) ctx.opts.source = "cli";
  if (ctx.opts.cmd == "uninstall") {
    RunUninstall(ctx);
    return 0;
  }

  // The instance is the process that holds both the per-user lock and the
  // data folder (the store's own lock): a start whose lock name differs
  // still finds the folder taken and forwards or waits like any other.
  platform::InstanceLock lock;
  std::shared_ptr<store::Store> st;
  auto take = [&] {
    lock = platform::SingleInstance(ctx.data_dir);
    if (!lock.acquired) return false;
    auto opened = store::Store::Open(ctx.data_dir);
    if (opened) {
      st = std::move(*opened);
      return true;
    }
    lock.release();
    lock.acquired = false;
    if (opened.error().Is(store::kFolderBusy)) return false;
    ctx.log->Log("store: " + opened.error().text());
    Fatal(opened.error().text());
  };
  if (!take()) {
    auto forwarded = Forward(ctx);
    if (!forwarded) {
      ctx.log->Log("forward: " + forwarded.error().text());
      std::fprintf(stderr, "Verimo: %s\n", base::EscapeControl(forwarded.error().text()).c_str());
      std::fflush(stderr);
      return 1;
    }
    if (*forwarded) return 0;
    bool got = false;
    for (int i = 0; i < 20 && !got; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      got = take();
    }
    if (!got) {
      ctx.log->Log("another instance holds the lock but does not answer");
      std::fprintf(stderr, "Verimo: %s\n", kHolderSilent);
      std::fflush(stderr);
      ShowError(kHolderSilent);
      return 1;
    }
  }
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{lock.release};
  RunWindow(ctx, std::move(st));
  return 0;
}

}  // namespace verimo::cmd
