#include "cmd/entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "cmd/modes.h"
#include "i18n/i18n.h"
#include "platform/platform.h"

namespace verimo::cmd {
namespace {

// Creates `dir` and its missing parents with owner-only access.
base::Status MakeDirs(const std::string& dir) {
  std::string path;
  for (const auto& part : base::Split(dir, '/')) {
    path += part;
    if (!path.empty() && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      std::string e = std::strerror(errno);
      e[0] = static_cast<char>(std::tolower(e[0]));
      return base::Fail("mkdir " + path + ": " + e);
    }
    path += "/";
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

void Fatal(const std::string& text) {
  std::fprintf(stderr, "Verimo: %s\n", text.c_str());
  std::fflush(stderr);
  platform::Alert(text, platform::BoxKind::kError);
  std::exit(1);
}

int Main(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (!parsed || parsed->cli || parsed->cmd == "help" || parsed->cmd == "version" ||
      ((parsed->cmd == "install" || parsed->cmd == "uninstall") && parsed->quiet))
    platform::AttachConsole();
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().text().c_str());
    std::fputs(HelpText().c_str(), stdout);
    return 2;
  }
  Context ctx;
  ctx.opts = *parsed;
  if (ctx.opts.cmd == "help") {
    std::fputs(HelpText().c_str(), stdout);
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
  if (auto st = MakeDirs(ctx.data_dir); !st) Fatal(st.error().text());
  ctx.log = base::OpenLog(ctx.data_dir);

  if (ctx.opts.cli) return RunConsole(ctx);
  if (ctx.opts.cmd == "uninstall") {
    RunUninstall(ctx);
    return 0;
  }

  auto lock = platform::SingleInstance(ctx.data_dir);
  if (!lock.acquired) {
    if (Forward(ctx)) return 0;
    for (int i = 0; i < 20 && !lock.acquired; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      lock = platform::SingleInstance(ctx.data_dir);
    }
    if (!lock.acquired) {
      ctx.log->Log("another instance holds the lock but does not answer");
      return 0;
    }
  }
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{lock.release};
  RunWindow(ctx);
  return 0;
}

}  // namespace verimo::cmd
