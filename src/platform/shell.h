// The desktop around the program: the UI's browser window, external links,
// opening files and folders, showing a file in the file manager, and the
// file and folder dialogs. Helpers are started with argument vectors only,
// so no path, title or address can change what runs:
//   xdg-open                       files, folders and links
//   a Chromium-family browser      the UI in an application window
//   org.freedesktop.FileManager1   "show this file" (gdbus or dbus-send)
//   zenity, else kdialog           file and folder dialogs
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

// ---- Errors ------------------------------------------------------------------

// "canceled": the user closed a dialog or chose nothing. It carries the code
// "canceled" and the status 409, which is how the UI answers it.
const base::Error& ErrCanceled();
bool IsCanceled(const base::Error& e);

// "refusing to open a non-https URL", code "unsafe_url", status 400.
const base::Error& ErrUnsafeURL();

// ---- Address checks -----------------------------------------------------------

// True only for an https link that is safe to hand to the desktop: at most
// 2048 bytes; none of \ " < > ` ^ { } | or space; no control character; a
// host name that is not empty, does not start with "." and holds no "%"; no
// user information and no opaque part.
[[nodiscard]] bool SafeExternalURL(std::string_view url);

// True only for this program's own UI address: scheme http (any case), host
// exactly 127.0.0.1 (any port), no user information, and no backslash,
// double quote or space anywhere in the text.
[[nodiscard]] bool IsLocalUI(std::string_view url);

// ---- Browser --------------------------------------------------------------------

// Opens an external link in the default browser when SafeExternalURL holds;
// otherwise returns ErrUnsafeURL and opens nothing. With VERIMO_NO_BROWSER
// set (not empty) nothing opens and the result is success.
base::Status OpenURL(std::string_view url);

// The first of microsoft-edge, microsoft-edge-stable, chromium,
// chromium-browser, google-chrome, google-chrome-stable on PATH; "" if none.
[[nodiscard]] std::string EdgePath();

// Opens the local UI in an application window of 1180 x 820 pixels. Refuses
// any address IsLocalUI rejects (ErrUnsafeURL). With VERIMO_NO_BROWSER set,
// does nothing and succeeds. Without an app-mode browser, or when it cannot
// be started, falls back to the default browser. The browser process is
// reaped in the background; this returns at once.
base::Status OpenApp(std::string_view url);

// ---- Files and folders ------------------------------------------------------------

// Opens a document with its associated program, or a folder in the file
// manager. The path is made absolute first.
base::Status OpenPath(std::string_view path);

// Shows the file manager with `path` selected (through the freedesktop
// file-manager interface); without that interface, opens the folder that
// holds it.
base::Status Reveal(std::string_view path);

// ---- Dialogs ----------------------------------------------------------------------

// True when a graphical session (DISPLAY or WAYLAND_DISPLAY) and zenity or
// kdialog are there, so PickFiles and PickFolder can show a dialog. The page
// asks for a typed path instead when this is false.
[[nodiscard]] bool DialogsAvailable();

// An open-file dialog titled `title`. `filter` alternates descriptions and
// patterns, separated by "|" ("Verimo (*.verimo)|*.verimo|*.*|*.*"; several
// patterns of one entry are separated by ";"); empty offers all files.
// Returns the chosen paths in the dialog's order, ErrCanceled when the user
// cancels or chooses nothing, or an error when no dialog can be shown or the
// dialog program fails. Blocks until the dialog closes.
base::Result<std::vector<std::string>> PickFiles(std::string_view title, bool multiple,
                                                 std::string_view filter);

// A folder dialog; the same results as PickFiles.
base::Result<std::string> PickFolder(std::string_view title);

}  // namespace verimo::platform
