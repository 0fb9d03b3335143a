#include "platform/dialogs.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

bool g_console = false;

// Standard error goes somewhere a person reads: a console or a redirection.
bool HaveConsole() {
  if (g_console || ::GetConsoleWindow() != nullptr) return true;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  return err != nullptr && err != INVALID_HANDLE_VALUE && ::GetFileType(err) != FILE_TYPE_UNKNOWN;
}

int Box(const std::string& text, UINT flags) {
  return ::MessageBoxW(nullptr, win::Wide(text).c_str(), L"Verimo", flags | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace

void AttachConsole() {
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE con = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(STD_OUTPUT_HANDLE, con);
  ::SetStdHandle(STD_ERROR_HANDLE, con);
  // The C runtime's streams follow the new handles.
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
  ::SetConsoleOutputCP(CP_UTF8);
  g_console = true;
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

bool ShowDialog(const std::string& text, BoxKind kind) {
  Box(text, kind == BoxKind::kError ? MB_ICONERROR : MB_ICONINFORMATION);
  return true;
}

void Alert(const std::string& text, BoxKind kind) {
  // A person at a console reads the line there; a box would block it.
  if (HaveConsole()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  ShowDialog(text, kind);
}

bool Confirm(const std::string& text) {
  if (HaveConsole()) {
    std::fprintf(stderr, "%s [y/N] ", text.c_str());
    std::fflush(stderr);
    if (!_isatty(_fileno(stdin))) {
      std::fputs("\n", stderr);
      return false;
    }
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin)) return false;
    return line[0] == 'y' || line[0] == 'Y';
  }
  return Box(text, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

bool CannotOpenDisplay(int, std::string_view) { return false; }

}  // namespace verimo::platform
