#include "platform/folders.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "platform/linux/user_files.h"
#include "platform/private_dir.h"
#include "platform/registry.h"

namespace verimo::platform {

using base::JoinPath;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {

using linux_files::DataHome;
using linux_files::Home;

// Unlike the other per-user folders, the configuration folder comes from
// $HOME alone: without it the data folder falls back to the temporary folder.
std::string ConfigHome() {
  std::string x = Env("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string h = Env("HOME");
  return h.empty() ? "" : JoinPath({h, ".config"});
}

// The temporary folder shared by every account.
std::string TempBase() {
  std::string tmp = Env("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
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
  if (auto v = Env("APPDATA"); !v.empty()) return JoinPath({v, "Verimo"});
  if (auto c = ConfigHome(); !c.empty()) return JoinPath({c, "Verimo"});
  return JoinPath({TempBase(), "verimo-" + std::to_string(::getuid()), "Verimo"});
}

base::Status CheckDataDir(const std::string& dir) {
  if (dir != JoinPath({TempBase(), "verimo-" + std::to_string(::getuid()), "Verimo"})) return {};
  if (auto p = PrivateDirIn(TempBase()); !p) return base::Fail(p.error());
  return {};
}

std::string InstallDir() {
  if (auto v = Env("LOCALAPPDATA"); !v.empty()) return JoinPath({v, "Programs", "Verimo"});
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
  // Taken as stored: environment references in it are not expanded.
  if (auto v = regGetString(RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                            "Personal");
      v && !v->empty())
    return *v;
  if (auto v = XdgDocuments(); !v.empty()) return v;
  if (auto v = Env("USERPROFILE"); !v.empty()) return JoinPath({v, "Documents"});
  if (auto h = Env("HOME"); !h.empty() && IsDir(h + "/Documents")) return JoinPath({h, "Documents"});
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
