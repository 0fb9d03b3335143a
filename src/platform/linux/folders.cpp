#include "platform/folders.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "platform/linux/user_files.h"
#include "platform/private_dir.h"

namespace verimo::platform {

using base::JoinPath;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> FontDirs() {
  std::vector<std::string> dirs;
  if (std::string d = linux_files::DataHome(); !d.empty()) dirs.push_back(JoinPath({d, "fonts"}));
  std::string sys = Env("XDG_DATA_DIRS");
  if (sys.empty()) sys = "/usr/local/share:/usr/share";
  for (const auto& d : base::Split(sys, ':'))
    if (!d.empty() && d[0] == '/') dirs.push_back(JoinPath({d, "fonts"}));
  return dirs;
}

namespace {
bool Redirected(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
}
}  // namespace

// The Linux meaning of "attached to a console": a terminal on any of the
// three, or output going to a pipe or a file (a script, cron, a test). The
// desktop's menu and file managers start the program with no terminal and
// its output on the session's log socket, or nowhere.
bool StartedFromTerminal() {
  return ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO) || Redirected(STDOUT_FILENO) ||
         Redirected(STDERR_FILENO);
}

namespace {

using linux_files::DataHome;
using linux_files::Home;

// $XDG_CONFIG_HOME, else the home folder's .config; a start without $HOME
// (cron, a service, env -i) finds the account's home all the same.
std::string ConfigHome() {
  std::string x = Env("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string h = Home();
  return h.empty() ? "" : JoinPath({h, ".config"});
}

// The temporary folder shared by every account.
std::string TempBase() {
  std::string tmp = Env("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string TempDirName(int n) {
  std::string name = "verimo-" + std::to_string(::getuid());
  if (n > 0) name += "-" + std::to_string(n);
  return JoinPath({TempBase(), name});
}

// Names tried for the temporary fall-back; another account may have taken
// some of them first.
constexpr int kTempNames = 100;

// The first candidate that is missing or already a real folder of this
// user. Nothing is created here.
std::string TempDataParent() {
  for (int n = 0; n < kTempNames; ++n) {
    std::string dir = TempDirName(n);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return dir;
      continue;
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return dir;
  }
  return TempDirName(0);  // all taken: refused by CheckDataDir
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs, with $HOME expanded.
std::string XdgDocuments() {
  std::string cfg = ConfigHome();
  if (cfg.empty()) return "";
  std::ifstream in(cfg + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    auto t = base::TrimSpace(line);
    if (!base::HasPrefix(t, "XDG_DOCUMENTS_DIR=")) continue;
    std::string v(t.substr(18));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (base::HasPrefix(v, "$HOME")) v = Home() + v.substr(5);
    if (v.empty() || v[0] != '/') return "";
    // A documents folder equal to the home folder means "not configured".
    if (base::CleanPath(v) == base::CleanPath(Home())) return "";
    return v;
  }
  return "";
}

}  // namespace

std::string DataDir() {
  if (auto v = Env("VERIMO_HOME"); !v.empty()) return v;
  if (auto c = ConfigHome(); !c.empty()) return JoinPath({c, "Verimo"});
  return JoinPath({TempDataParent(), "Verimo"});
}

base::Status CheckDataDir(const std::string& dir) {
  for (int n = 0; n < kTempNames; ++n) {
    std::string parent = TempDirName(n);
    if (dir != JoinPath({parent, "Verimo"})) continue;
    // Created here, or found: either way it must be a real folder of this
    // user and is made private. Whatever another account put at the name
    // since DataDir looked is refused, never used.
    if (auto p = PrivateDir(parent); !p) return base::Fail(p.error());
    return {};
  }
  return {};
}

std::string InstallDir() {
  if (auto d = DataHome(); !d.empty()) return JoinPath({d, "Verimo", "bin"});
  return JoinPath({DataDir(), "bin"});
}

std::string InstalledExe() { return JoinPath({InstallDir(), "verimo"}); }

bool IsSystemExe(const std::string& exe) {
  if (exe.empty()) return false;
  char real[PATH_MAX];
  if (!::realpath(exe.c_str(), real)) return false;
  // Only the system's own program folders: a build folder or a checkout,
  // wherever it lies, never counts.
  const std::string dir = base::DirName(real);
  if (dir != "/usr/bin" && dir != "/bin" && dir != "/usr/local/bin") return false;
  struct stat st {};
  return ::stat(real, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

std::string DocumentsDir() {
  if (auto v = Env("VERIMO_DOCS"); !v.empty()) return v;
  if (auto v = XdgDocuments(); !v.empty()) return v;
  if (auto h = Home(); !h.empty() && IsDir(h + "/Documents")) return JoinPath({h, "Documents"});
  return "";
}

std::string UILanguage() {
  if (auto v = Env("VERIMO_LANG"); !v.empty()) return v;
  std::string loc;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    loc = Env(name);
    if (!loc.empty()) break;
  }
  std::string primary = base::AsciiLower(loc.substr(0, loc.find_first_of("_.@")));
  if (primary == "de" || primary == "es" || primary == "fr" || primary == "it") return primary;
  return "en";
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace verimo::platform
