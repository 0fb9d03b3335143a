// Console attach and message boxes. With a graphical session and zenity or
// kdialog, a real dialog titled "Verimo"; otherwise the terminal.
#pragma once

#include <string>

namespace verimo::platform {

// Nothing to do on Linux: a process already has its starter's terminal.
void AttachConsole();

enum class BoxKind { kError, kInfo };
// A message whose answer is ignored.
void Alert(const std::string& text, BoxKind kind = BoxKind::kInfo);
// A yes/no question; true for yes. Without a dialog program it asks on the
// terminal when standard input is one, and answers no when it is not.
bool Confirm(const std::string& text);

}  // namespace verimo::platform
