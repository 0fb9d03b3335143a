#include "platform/shell.h"

#include <optional>

#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace verimo::platform {
namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ---- Starting helpers -------------------------------------------------------------

bool NoBrowser() { return !Env("VERIMO_NO_BROWSER").empty(); }
bool HasDisplay() { return !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty(); }

// How long a helper that hands its work on (xdg-open) gets to report a
// failure. Some desktops run the opened program in its place; once this has
// passed the helper counts as started and is reaped in the background.
constexpr int kHandOffMs = 3000;

// The "open" verb of the desktop: xdg-open with the target as its one
// argument. Targets are absolute paths or checked URLs, never an option.
base::Status ShellOpen(const std::string& target) {
  std::string tool = FindOnPath("xdg-open");
  if (tool.empty()) return base::Fail("xdg-open: not found");
  auto pid = SpawnChild({tool, target});
  if (!pid) return std::unexpected(pid.error());
  auto code = WaitChild(*pid, kHandOffMs);
  if (!code) {
    ReapInBackground(*pid);
    return {};
  }
  if (*code != 0) return base::Fail(base::Sprintf("xdg-open failed (%d)", *code));
  return {};
}

base::Status OpenBrowser(std::string_view url) {
  if (NoBrowser()) return {};
  return ShellOpen(std::string(url));
}

// "file://" and the path with every byte but unreserved ones and "/"
// %-escaped; the result holds no quote, comma or space, so it can be written
// into a D-Bus argument text as it is.
std::string FileURI(std::string_view abs) {
  std::string out = "file://";
  for (unsigned char c : abs) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

bool ShowItemsOverDBus(const std::string& uri) {
  if (auto gdbus = FindOnPath("gdbus"); !gdbus.empty()) {
    auto r = RunChild({gdbus, "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                       "--object-path", "/org/freedesktop/FileManager1", "--method",
                       "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"});
    return r && r->exit_code == 0;
  }
  if (auto send = FindOnPath("dbus-send"); !send.empty()) {
    auto r = RunChild({send, "--session", "--print-reply", "--reply-timeout=5000",
                       "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"});
    return r && r->exit_code == 0;
  }
  return false;
}

// ---- Dialogs ------------------------------------------------------------------------

struct FilterEntry {
  std::string name;
  std::vector<std::string> patterns;
};

// "Name|pat;pat|Name|pat" into entries. "*.*" means every file, as it does
// in the filter's home format; on Linux that is "*".
std::vector<FilterEntry> ParseFilter(std::string_view filter) {
  std::vector<FilterEntry> out;
  auto parts = base::Split(filter, '|');
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    FilterEntry e{parts[i], {}};
    for (auto& p : base::Split(parts[i + 1], ';')) {
      std::string pat(base::TrimSpace(p));
      if (pat.empty()) continue;
      e.patterns.push_back(pat == "*.*" ? "*" : pat);
    }
    if (!e.patterns.empty()) out.push_back(std::move(e));
  }
  return out;
}

// Where a dialog starts: the documents folder, else the home folder.
std::string StartFolder() {
  std::string dir = DocumentsDir();
  if (dir.empty()) dir = Env("HOME");
  return dir;
}

// The lines of a dialog's answer. Paths are separated by line ends, which
// (unlike "|") no ordinary file name contains.
std::vector<std::string> Lines(std::string_view out) {
  std::vector<std::string> paths;
  for (auto& line : base::Split(out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(std::move(line));
  }
  return paths;
}

struct DialogTool {
  std::string path;
  bool kde = false;
};

base::Result<DialogTool> FindDialogTool() {
  if (!HasDisplay())
    return base::Fail("no file dialog available: there is no graphical session (DISPLAY or WAYLAND_DISPLAY)");
  if (auto z = FindOnPath("zenity"); !z.empty()) return DialogTool{z, false};
  if (auto k = FindOnPath("kdialog"); !k.empty()) return DialogTool{k, true};
  return base::Fail("no file dialog available: neither zenity nor kdialog is installed");
}

base::Result<std::vector<std::string>> RunDialog(const DialogTool& tool, const std::vector<std::string>& argv) {
  auto r = RunChild(argv);
  if (!r) return std::unexpected(r.error());
  std::string name = base::BaseName(tool.path);
  if (CannotOpenDisplay(r->exit_code, r->err))
    return base::Fail("no file dialog available: " + name + " cannot open the display");
  // Both programs end with 1 when the user cancels or closes the dialog.
  if (r->exit_code == 1) return base::Fail(ErrCanceled());
  if (r->exit_code != 0) {
    return base::Fail(
        base::Sprintf("%s: exit status %d %s", name.c_str(), r->exit_code, std::string(base::TrimSpace(r->err)).c_str()));
  }
  auto paths = Lines(r->out);
  if (paths.empty()) return base::Fail(ErrCanceled());
  return paths;
}

}  // namespace


// ---- Browser ----------------------------------------------------------------------

base::Status OpenURL(std::string_view url) {
  if (!SafeExternalURL(url)) return base::Fail(ErrUnsafeURL());
  return OpenBrowser(url);
}

std::string EdgePath() {
  for (const char* name : {"microsoft-edge", "microsoft-edge-stable", "chromium", "chromium-browser", "google-chrome",
                           "google-chrome-stable"}) {
    if (auto p = FindOnPath(name); !p.empty()) return p;
  }
  return "";
}

base::Status OpenApp(std::string_view url) {
  if (!IsLocalUI(url)) return base::Fail(ErrUnsafeURL());
  if (NoBrowser()) return {};
  if (auto browser = EdgePath(); !browser.empty()) {
    auto pid = SpawnChild({browser, "--app=" + std::string(url), "--window-size=1180,820", "--no-first-run",
                           "--no-default-browser-check"});
    if (pid) {
      ReapInBackground(*pid);
      return {};
    }
  }
  return OpenBrowser(url);
}

// ---- Files and folders ----------------------------------------------------------

base::Status OpenPath(std::string_view path) {
  if (path.empty()) return base::Fail("open: empty path");
  return ShellOpen(base::AbsPath(path));
}

base::Status Reveal(std::string_view path) {
  if (path.empty()) return base::Fail("reveal: empty path");
  std::string abs = base::AbsPath(path);
  if (ShowItemsOverDBus(FileURI(abs))) return {};
  return ShellOpen(base::DirName(abs));
}

// ---- Dialogs --------------------------------------------------------------------

bool DialogsAvailable() { return FindDialogTool().has_value(); }

base::Result<std::vector<std::string>> PickFiles(std::string_view title, bool multiple, std::string_view filter) {
  auto tool = FindDialogTool();
  if (!tool) return std::unexpected(tool.error());
  auto entries = ParseFilter(filter);
  std::string start = StartFolder();
  std::vector<std::string> argv{tool->path};
  if (!tool->kde) {
    argv.insert(argv.end(), {"--file-selection", "--title=" + std::string(title)});
    if (!start.empty()) argv.push_back("--filename=" + start + "/");
    if (multiple) argv.insert(argv.end(), {"--multiple", "--separator=\n"});
    for (const auto& e : entries) {
      std::string f = e.name + " |";
      for (const auto& p : e.patterns) f += " " + p;
      argv.push_back("--file-filter=" + f);
    }
  } else {
    argv.insert(argv.end(), {"--title", std::string(title), "--getopenfilename"});
    if (multiple) argv.insert(argv.end(), {"--multiple", "--separate-output"});
    argv.push_back(start.empty() ? "." : start);
    std::string f;
    for (const auto& e : entries) {
      if (!f.empty()) f += "\n";
      for (size_t i = 0; i < e.patterns.size(); ++i) f += (i ? " " : "") + e.patterns[i];
      f += "|" + e.name;
    }
    if (!f.empty()) argv.push_back(f);
  }
  auto paths = RunDialog(*tool, argv);
  if (paths && !multiple && paths->size() > 1) paths->resize(1);
  return paths;
}

base::Result<std::string> PickFolder(std::string_view title) {
  auto tool = FindDialogTool();
  if (!tool) return std::unexpected(tool.error());
  std::string start = StartFolder();
  std::vector<std::string> argv{tool->path};
  if (!tool->kde) {
    argv.insert(argv.end(), {"--file-selection", "--directory", "--title=" + std::string(title)});
    if (!start.empty()) argv.push_back("--filename=" + start + "/");
  } else {
    argv.insert(argv.end(), {"--title", std::string(title), "--getexistingdirectory", start.empty() ? "." : start});
  }
  auto paths = RunDialog(*tool, argv);
  if (!paths) return std::unexpected(paths.error());
  return paths->front();
}

}  // namespace verimo::platform
