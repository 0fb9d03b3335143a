// Console attach and message boxes. A start with a console (a terminal, or
// its output going to a pipe or a file) never gets a dialog: the text goes to
// standard error at once. Without one, with a graphical session and zenity
// or kdialog, a real dialog titled "Verimo".
#pragma once

#include <string>
#include <string_view>

namespace verimo::platform {

// Nothing to do on Linux: a process already has its starter's terminal.
void AttachConsole();

enum class BoxKind { kError, kInfo };
// A message whose answer is ignored: a dialog, else a line on standard error.
void Alert(const std::string& text, BoxKind kind = BoxKind::kInfo);
// Only the dialog: false when none could be shown. For callers that print
// the text on the terminal themselves, so it appears there once.
bool ShowDialog(const std::string& text, BoxKind kind);
// A yes/no question; true for yes. With a console, or without a dialog
// program, it asks on the terminal when standard input is one, and answers
// no when it is not.
bool Confirm(const std::string& text);

// True when a dialog program ended (with `exit_code` and standard error
// `err`) because it could not open the display, rather than because the
// user closed or cancelled it.
bool CannotOpenDisplay(int exit_code, std::string_view err);

}  // namespace verimo::platform
