#include "platform/dialogs.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace verimo::platform {
namespace {

bool HasDisplay() { return !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty(); }

// A start with a console reads its line where it is written and must never
// wait for a click.
bool HasConsole() { return StartedFromTerminal(); }

// Runs a dialog program. Empty when it could not show anything: it did not
// start, or it ended because the display cannot be opened (zenity and
// kdialog then end with a failure code that looks like a cancel).
std::optional<int> RunBox(const std::vector<std::string>& argv) {
  auto r = RunChild(argv);
  if (!r || CannotOpenDisplay(r->exit_code, r->err)) return std::nullopt;
  return r->exit_code;
}

}  // namespace

bool CannotOpenDisplay(int exit_code, std::string_view err) {
  // Exit code 0 means the box was shown, so warnings on standard error do not matter.
  if (exit_code == 0) return false;
  std::string e = base::AsciiLower(err);
  for (const char* sign : {"cannot open display", "could not connect to display", "failed to open display",
                           "unable to open display", "cannot connect to display"})
    if (e.find(sign) != std::string::npos) return true;
  return false;
}

void AttachConsole() {}

bool ShowDialog(const std::string& text, BoxKind kind) {
  if (HasConsole() || !HasDisplay()) return false;
  if (auto z = FindOnPath("zenity"); !z.empty())
    return RunBox({z, kind == BoxKind::kError ? "--error" : "--info", "--no-markup", "--title", "Verimo", "--text",
                   text})
        .has_value();
  if (auto k = FindOnPath("kdialog"); !k.empty())
    return RunBox({k, "--title", "Verimo", kind == BoxKind::kError ? "--error" : "--msgbox", text}).has_value();
  return false;
}

void Alert(const std::string& text, BoxKind kind) {
  if (!ShowDialog(text, kind)) std::fprintf(stderr, "%s\n", text.c_str());
}

bool Confirm(const std::string& text) {
  if (!HasConsole() && HasDisplay()) {
    std::optional<int> answer;
    if (auto z = FindOnPath("zenity"); !z.empty())
      answer = RunBox({z, "--question", "--no-markup", "--title", "Verimo", "--text", text});
    else if (auto k = FindOnPath("kdialog"); !k.empty())
      answer = RunBox({k, "--title", "Verimo", "--yesno", text});
    if (answer) return *answer == 0;
  }
  if (!::isatty(0)) {
    // Nobody can answer; the line says what was not done.
    std::fprintf(stderr, "%s [y/N] n\n", text.c_str());
    return false;
  }
  std::fprintf(stderr, "%s [y/N] ", text.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace verimo::platform
