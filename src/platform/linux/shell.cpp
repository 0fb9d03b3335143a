#include "platform/shell.h"

#include <optional>

#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace verimo::platform {
namespace {

// ---- URL parsing ---------------------------------------------------------------
// The address checks need to know whether a text "parses as a URL" and what
// its scheme, user information and host are. This follows the usual generic
// URL grammar as the common web libraries read it: fragment after the first
// "#", scheme before the first ":", query after the first "?", an authority
// after "//", the port all digits, and %-escapes that must be well formed
// (in host names only for bytes of multi-byte characters, or "%25").

struct ParsedURL {
  std::string scheme;  // lower case
  std::string opaque;
  bool has_user = false;
  std::string host;  // unescaped, with the port
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold unescaped (besides bytes of 0x80 and above).
bool HostChar(unsigned char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the %-escapes of `s` and decodes them; host mode also checks the
// characters allowed in a host.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      if (host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (host && c < 0x80 && !HostChar(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    // Zone identifiers ("[fe80::1%25eth0]") are not accepted; no caller
    // could use such a host.
    if (host.substr(0, close).find('%') != std::string_view::npos) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, true);
}

std::optional<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = raw, frag;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (!Unescape(frag, false)) return std::nullopt;
  ParsedURL u;
  if (rest == "*") return u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = base::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!ValidUserinfo(user) || !Unescape(user, false)) return std::nullopt;
      u.has_user = true;
    }
    u.host = std::move(*host);
  }
  if (!Unescape(rest, false)) return std::nullopt;
  return u;
}

// The host without its port and without the brackets of an IPv6 literal.
std::string Hostname(std::string_view host) {
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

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

// ---- Errors ------------------------------------------------------------------------

const base::Error& ErrCanceled() {
  static const base::Error e = base::CodedErr("canceled", "canceled", 409);
  return e;
}

bool IsCanceled(const base::Error& e) { return e.Is("canceled"); }

const base::Error& ErrUnsafeURL() {
  static const base::Error e = base::CodedErr("unsafe_url", "refusing to open a non-https URL", 400);
  return e;
}

// ---- Address checks -------------------------------------------------------------

bool SafeExternalURL(std::string_view url) {
  if (url.size() > 2048) return false;
  if (url.find_first_of("\\\"<>`^{}| ") != std::string_view::npos) return false;
  auto u = ParseURL(url);  // also refuses control characters
  if (!u || u->scheme != "https") return false;
  if (u->host.empty() || u->has_user || !u->opaque.empty()) return false;
  std::string name = Hostname(u->host);
  return !name.empty() && name[0] != '.' && name.find('%') == std::string::npos;
}

bool IsLocalUI(std::string_view url) {
  if (url.find_first_of("\\\" ") != std::string_view::npos) return false;
  auto u = ParseURL(url);
  return u && u->scheme == "http" && !u->has_user && Hostname(u->host) == "127.0.0.1";
}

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
