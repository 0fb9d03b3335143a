#include "platform/dialogs.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/folders.h"
#include "platform/process.h"

namespace verimo::platform {
namespace {

bool HasDisplay() { return !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty(); }

}  // namespace

void AttachConsole() {}

void Alert(const std::string& text, BoxKind kind) {
  if (HasDisplay()) {
    if (auto z = FindOnPath("zenity"); !z.empty()) {
      (void)RunCapture({z, kind == BoxKind::kError ? "--error" : "--info", "--no-markup", "--title", "Verimo",
                        "--text", text});
      return;
    }
    if (auto k = FindOnPath("kdialog"); !k.empty()) {
      (void)RunCapture({k, "--title", "Verimo", kind == BoxKind::kError ? "--error" : "--msgbox", text});
      return;
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

bool Confirm(const std::string& text) {
  if (HasDisplay()) {
    if (auto z = FindOnPath("zenity"); !z.empty()) {
      auto r = RunCapture({z, "--question", "--no-markup", "--title", "Verimo", "--text", text});
      return r && r->exit_code == 0;
    }
    if (auto k = FindOnPath("kdialog"); !k.empty()) {
      auto r = RunCapture({k, "--title", "Verimo", "--yesno", text});
      return r && r->exit_code == 0;
    }
  }
  if (!::isatty(0)) return false;
  std::fprintf(stderr, "%s [y/N] ", text.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace verimo::platform
