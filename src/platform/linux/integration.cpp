#include "platform/integration.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/version.h"
#include "platform/icon.h"
#include "platform/linux/desktop_file.h"
#include "platform/files.h"
#include "platform/linux/user_files.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace verimo::platform {
namespace {

namespace files = linux_files;
namespace df = desktop_file;

constexpr const char* kMimeType = "application/vnd.verimo+json";
constexpr const char* kDescription = "Verimo \u2013 proof of existence on Casper";

// ---- Files -------------------------------------------------------------------

// Every file the integration writes, in one place: they are its only record.
struct Paths {
  std::string shortcut;       // application menu
  std::string proof_entry;    // opens .verimo files
  std::string mime_package;   // defines the .verimo type
  std::string autostart;      // start at login
  std::string service_menu;   // KDE
  std::string nemo_seal;      // Nemo, selected items
  std::string nemo_seal_here; // Nemo, the open folder
  std::string nemo_verify;
  std::string nautilus_dir;   // Nautilus scripts (a submenu of their own)
  std::string mimeapps;       // shared with other programs; only our line is ours
  bool ok = false;            // false without a home folder
};

Paths GetPaths() {
  Paths p;
  std::string data = files::DataHome();
  std::string config = files::ConfigHome();
  if (data.empty() || config.empty()) return p;
  p.ok = true;
  p.shortcut = base::JoinPath({data, "applications", "verimo.desktop"});
  p.proof_entry = base::JoinPath({data, "applications", "verimo-proof.desktop"});
  p.mime_package = base::JoinPath({data, "mime", "packages", "verimo.xml"});
  p.autostart = base::JoinPath({config, "autostart", "verimo.desktop"});
  p.service_menu = base::JoinPath({data, "kio", "servicemenus", "verimo.desktop"});
  p.nemo_seal = base::JoinPath({data, "nemo", "actions", "verimo-seal.nemo_action"});
  p.nemo_seal_here = base::JoinPath({data, "nemo", "actions", "verimo-seal-here.nemo_action"});
  p.nemo_verify = base::JoinPath({data, "nemo", "actions", "verimo-verify.nemo_action"});
  p.nautilus_dir = base::JoinPath({data, "nautilus", "scripts", "Verimo"});
  p.mimeapps = base::JoinPath({config, "mimeapps.list"});
  return p;
}

const char* kProofEntryName = "verimo-proof.desktop";
// The first line after "#!" of every Nautilus script we write; only files
// carrying it are ever removed from the scripts folder.
const char* kScriptMark = "# verimo file-manager action";

base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (auto st = MakeDirs(base::DirName(path), 0755); !st) return st;
  return WriteFileAtomic(path, data, Durability::kRenameOnly, mode);
}

// ---- Helper programs ---------------------------------------------------------

// Runs a desktop tool when it is installed. Its output (warnings about
// search paths and the like) is of no use to the user and is dropped.
void RunIfPresent(std::vector<std::string> argv) {
  std::string tool = FindOnPath(argv[0]);
  if (tool.empty()) return;
  argv[0] = tool;
  (void)RunChild(argv);
}

// Lets desktops reread associations and menus (the desktop database holds
// which entries handle which types).
void NotifyAssoc() {
  std::string apps = base::JoinPath({files::DataHome(), "applications"});
  if (IsFolder(apps)) RunIfPresent({"update-desktop-database", "-q", apps});
}

void RefreshMimeDatabase() {
  std::string mime = base::JoinPath({files::DataHome(), "mime"});
  if (IsFolder(base::JoinPath({mime, "packages"}))) RunIfPresent({"update-mime-database", mime});
}

// ---- Desktop entries -----------------------------------------------------------

std::string Exec(std::string_view exe, std::string_view args, bool field_codes = true) {
  std::string line = df::ExecArg(exe, field_codes);
  if (!args.empty()) line += " " + std::string(args);
  return df::String(line);
}

std::string ShortcutEntry(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Verimo\n"
         "GenericName=Proof of existence\n"
         "Comment=" + df::String(kDescription) + "\n"
         "Exec=" + Exec(exe, "") + "\n"
         "Path=" + df::String(base::DirName(exe)) + "\n"
         "Icon=" + kIconName + "\n"
         "Terminal=false\n"
         "Categories=Utility;\n";
}

std::string AutostartEntry(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Verimo\n"
         "Comment=" + df::String(kDescription) + "\n"
         "Exec=" + Exec(exe, "watch --background") + "\n"
         "Icon=" + kIconName + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string ProofEntry(const Integration& in) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Verimo\n"
         "Comment=" + df::String(in.ProofLabel) + "\n"
         "Exec=" + Exec(in.Exe, "verify %f") + "\n"
         "Icon=" + kIconName + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + kMimeType + ";\n";
}

std::string MimePackage(const Integration& in) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
         "  <mime-type type=\"" + std::string(kMimeType) + "\">\n"
         "    <comment>" + df::Xml(in.ProofLabel) + "</comment>\n"
         "    <sub-class-of type=\"application/json\"/>\n"
         "    <icon name=\"" + kIconName + "\"/>\n"
         "    <glob pattern=\"*.verimo\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

// ---- mimeapps.list -------------------------------------------------------------

// The real file behind a symbolic link, so that a linked configuration
// (dot-file managers) is edited in place instead of being replaced.
std::string RealTarget(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

std::string KeyOf(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  return std::string(base::TrimSpace(line.substr(0, eq)));
}

// Makes our entry the default handler of the proof type.
base::Status SetDefaultHandler(const std::string& mimeapps) {
  std::string target = RealTarget(mimeapps);
  std::string text;
  if (auto r = ReadFile(target); r) text = *r;
  else if (!r.error().Is("ENOENT")) return base::Fail(r.error());
  std::vector<std::string> lines = base::Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  const std::string entry = std::string(kMimeType) + "=" + kProofEntryName + ";";
  bool in_section = false, done = false;
  size_t section_end = std::string::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = base::TrimSpace(lines[i]);
    if (!t.empty() && t.front() == '[') {
      if (in_section && section_end == std::string::npos) section_end = i;
      in_section = t == "[Default Applications]";
      continue;
    }
    if (in_section && KeyOf(t) == kMimeType) {
      lines[i] = entry;
      done = true;
      break;
    }
  }
  if (!done) {
    if (section_end == std::string::npos && in_section) section_end = lines.size();
    if (section_end != std::string::npos) {
      // Before the blank lines that separate the section from the next one.
      size_t at = section_end;
      while (at > 0 && base::TrimSpace(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + static_cast<long>(at), entry);
    } else {
      if (!lines.empty()) lines.push_back("");
      lines.push_back("[Default Applications]");
      lines.push_back(entry);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  if (out == text) return {};
  return WriteFile(target, out, 0644);
}

// Takes our entry out of every list in the file; lines left without a
// handler go, and a file left without any setting is removed.
void RemoveDefaultHandler(const std::string& mimeapps) {
  std::string target = RealTarget(mimeapps);
  auto text = ReadFile(target);
  if (!text) return;
  std::vector<std::string> lines = base::Split(*text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::string> kept;
  bool any_setting = false;
  for (const auto& line : lines) {
    std::string_view t = base::TrimSpace(line);
    if (KeyOf(t) == kMimeType) {
      std::string value(base::TrimSpace(t.substr(t.find('=') + 1)));
      std::string rest;
      for (const auto& h : base::Split(value, ';')) {
        if (h.empty() || h == kProofEntryName) continue;
        rest += h + ";";
      }
      if (rest.empty()) continue;
      kept.push_back(std::string(kMimeType) + "=" + rest);
      any_setting = true;
      continue;
    }
    if (!t.empty() && t.front() != '[') any_setting = true;
    kept.push_back(line);
  }
  if (!any_setting) {
    files::RemovePath(target);
    return;
  }
  std::string out;
  for (const auto& l : kept) out += l + "\n";
  if (out != *text) (void)WriteFile(target, out, 0644);
}

// ---- File-manager actions --------------------------------------------------------

std::string Label(const std::string& label, const char* fallback) { return label.empty() ? fallback : label; }

std::string ServiceMenu(const Integration& in, bool seal, bool verify) {
  std::string actions;
  if (seal) actions += "VerimoSeal;";
  if (verify) actions += "VerimoVerify;";
  std::string out =
      "[Desktop Entry]\n"
      "Type=Service\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "MimeType=application/octet-stream;inode/directory;\n"
      "Actions=" + actions + "\n"
      "X-KDE-Priority=TopLevel\n";
  // %f: the file manager starts one process per selected item.
  if (seal)
    out += "\n[Desktop Action VerimoSeal]\n"
           "Name=" + df::String(Label(in.SealLabel, "Seal with Verimo")) + "\n"
           "Icon=" + kIconName + "\n"
           "Exec=" + Exec(in.Exe, "seal %f") + "\n";
  if (verify)
    out += "\n[Desktop Action VerimoVerify]\n"
           "Name=" + df::String(Label(in.VerifyLabel, "Check with Verimo")) + "\n"
           "Icon=" + kIconName + "\n"
           "Exec=" + Exec(in.Exe, "verify %f") + "\n";
  return out;
}

// Nemo hands all selected paths to one command (%F); the little loop starts
// the program once per item. The executable reaches the loop as $0, an
// argument, never as part of the script.
std::string NemoAction(const Integration& in, std::string_view verb, const std::string& label) {
  return "[Nemo Action]\n"
         "Active=true\n"
         "Name=" + df::String(label) + "\n"
         "Comment=" + df::String(label) + "\n"
         "Exec=sh -c 'for f; do \"$0\" " + std::string(verb) + " \"$f\" & done' " + Exec(in.Exe, "%F", false) + "\n"
         "Icon-Name=" + kIconName + "\n"
         "Selection=notnone\n"
         "Extensions=any;\n";
}

// The open folder itself (no selection): Nemo's %P.
std::string NemoActionHere(const Integration& in, const std::string& label) {
  return "[Nemo Action]\n"
         "Active=true\n"
         "Name=" + df::String(label) + "\n"
         "Comment=" + df::String(label) + "\n"
         "Exec=" + Exec(in.Exe, "seal %P", false) + "\n"
         "Icon-Name=" + kIconName + "\n"
         "Selection=none\n"
         "Extensions=any;\n";
}

// Nautilus names a script's menu entry after the file, so the label is the
// file name (without "/", which no file name can hold).
std::string ScriptName(std::string label) {
  for (char& c : label)
    if (c == '/') c = '-';
  if (label.empty() || label == "." || label == "..") label = "Verimo";
  return label;
}

std::string NautilusScript(const Integration& in, std::string_view verb, bool here) {
  std::string out = "#!/bin/sh\n" + std::string(kScriptMark) +
                    "\n"
                    "# Nautilus passes the selection as lines of local paths; the program\n"
                    "# is started once per item and its running instance collects them.\n"
                    "exe=" + df::ShellWord(in.Exe) + "\n"
                    "set -f\n"
                    "IFS='\n'\n"
                    "if [ -z \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" ]; then\n";
  if (here) {
    out += "  # Nothing selected: the open folder, when it is on the local disk.\n"
           "  [ $# -eq 0 ] || exit 0\n"
           "  case \"$NAUTILUS_SCRIPT_CURRENT_URI\" in file://*) ;; *) exit 0 ;; esac\n"
           "  \"$exe\" " + std::string(verb) + " \"$PWD\" >/dev/null 2>&1 &\n";
  }
  out += "  exit 0\n"
         "fi\n"
         "for f in $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS; do\n"
         "  \"$exe\" " + std::string(verb) + " \"$f\" >/dev/null 2>&1 &\n"
         "done\n";
  return out;
}

bool IsOurScript(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return false;
  auto nl = text->find('\n');
  return nl != std::string::npos && text->compare(nl + 1, std::string_view(kScriptMark).size(), kScriptMark) == 0;
}

// The scripts in `dir` that this layer wrote.
std::vector<std::string> OurScripts(const std::string& dir) {
  std::vector<std::string> out;
  auto names = ListDir(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    std::string path = base::JoinPath({dir, n});
    if (IsRegularFile(path) && IsOurScript(path)) out.push_back(path);
  }
  return out;
}

void RemoveOurScripts(const std::string& dir) {
  for (const auto& f : OurScripts(dir)) files::RemovePath(f);
  files::RemovePath(dir);  // only when nothing else is left in it
}

bool AnyIntegrationFile() {
  Paths p = GetPaths();
  if (!p.ok) return false;
  for (const auto* f : {&p.shortcut, &p.proof_entry, &p.mime_package, &p.autostart, &p.service_menu, &p.nemo_seal,
                        &p.nemo_seal_here, &p.nemo_verify})
    if (IsRegularFile(*f)) return true;
  return !OurScripts(p.nautilus_dir).empty();
}

// The icon stays while any entry that shows it remains.
void RemoveIconsIfUnused() {
  if (!AnyIntegrationFile()) RemoveIcons();
}

// Writes the file-manager actions `in` asks for and removes the others.
// Without `in` (unregistering) every action goes.
base::Status SyncFileManagerActions(const Integration* in) {
  Paths p = GetPaths();
  if (!p.ok) return base::Fail("context menu: no home folder (HOME is not set)");
  const bool seal = in && in->ContextMenu;
  const bool here = seal;
  const bool verify = seal && in->VerifyEntry;

  RemoveOurScripts(p.nautilus_dir);
  base::Status result;
  auto put = [&](bool want, const std::string& path, auto make, mode_t mode) {
    if (!want) {
      files::RemovePath(path);
      return;
    }
    if (!result) return;
    result = WriteFile(path, make(), mode);
  };
  // KDE only offers service menus that are executable.
  put(seal || here || verify, p.service_menu, [&] { return ServiceMenu(*in, seal || here, verify); }, 0755);
  std::string seal_label = in ? Label(in->SealLabel, "Seal with Verimo") : "";
  std::string verify_label = in ? Label(in->VerifyLabel, "Check with Verimo") : "";
  put(seal, p.nemo_seal, [&] { return NemoAction(*in, "seal", seal_label); }, 0644);
  put(here, p.nemo_seal_here, [&] { return NemoActionHere(*in, seal_label); }, 0644);
  put(verify, p.nemo_verify, [&] { return NemoAction(*in, "verify", verify_label); }, 0644);
  std::string seal_script = base::JoinPath({p.nautilus_dir, ScriptName(seal_label)});
  std::string verify_script = base::JoinPath({p.nautilus_dir, ScriptName(verify_label)});
  if (verify && verify_script == seal_script) verify_script += " (2)";
  // Our old scripts are gone already; whatever else is in the folder stays.
  if (seal || here) put(true, seal_script, [&] { return NautilusScript(*in, "seal", here); }, 0755);
  if (verify) put(true, verify_script, [&] { return NautilusScript(*in, "verify", false); }, 0755);
  if (result && (seal || here || verify)) result = InstallIcons();
  return result;
}

// Whether the KDE service menu offers `action`.
bool ServiceMenuHas(const std::string& service_menu, const std::string& action) {
  auto text = ReadFile(service_menu);
  return text && text->find("[Desktop Action " + action + "]") != std::string::npos;
}

}  // namespace

// ---- Operations ------------------------------------------------------------------

base::Status SetContextMenu(const Integration& in) {
  auto actions = SyncFileManagerActions(&in);
  if (!in.ContextMenu) RemoveIconsIfUnused();
  NotifyAssoc();
  return actions;
}

ContextMenuEntries ContextMenuInstalled() {
  Paths p = GetPaths();
  if (!p.ok) return {};
  return {IsRegularFile(p.nemo_seal) || ServiceMenuHas(p.service_menu, "VerimoSeal"),
          IsRegularFile(p.nemo_verify) || ServiceMenuHas(p.service_menu, "VerimoVerify")};
}

base::Status RegisterIntegration(const Integration& in) {
  if (auto st = SetContextMenu(in); !st) return st;
  // The association on the desktop: the type, the entry that opens it, and
  // that entry as the type's default handler.
  Paths p = GetPaths();
  if (!p.ok) return base::Fail("association: no home folder (HOME is not set)");
  if (auto st = WriteFile(p.mime_package, MimePackage(in), 0644); !st) return st;
  if (auto st = WriteFile(p.proof_entry, ProofEntry(in), 0644); !st) return st;
  if (auto st = SetDefaultHandler(p.mimeapps); !st) return st;
  if (auto st = InstallIcons(); !st) return st;
  RefreshMimeDatabase();
  NotifyAssoc();
  return {};
}

void UnregisterIntegration() {
  (void)SetAutostart(false, "");
  Paths p = GetPaths();
  if (p.ok) {
    (void)SyncFileManagerActions(nullptr);
    files::RemovePath(p.proof_entry);
    files::RemovePath(p.mime_package);
    RemoveDefaultHandler(p.mimeapps);
    RefreshMimeDatabase();
    RemoveIconsIfUnused();
  }
  NotifyAssoc();
}

base::Status SetAutostart(bool on, std::string_view exe) {
  Paths p = GetPaths();
  if (on) {
    if (!p.ok) return base::Fail("autostart: no home folder (HOME is not set)");
    if (auto st = WriteFile(p.autostart, AutostartEntry(exe), 0644); !st) return st;
    return InstallIcons();
  }
  if (p.ok) {
    files::RemovePath(p.autostart);
    RemoveIconsIfUnused();
  }
  return {};
}

bool AutostartEnabled() {
  Paths p = GetPaths();
  return p.ok && IsRegularFile(p.autostart);
}

bool IntegrationRegistered() {
  Paths p = GetPaths();
  return p.ok && IsRegularFile(p.proof_entry);
}

base::Status CreateShortcut(std::string_view exe) {
  Paths p = GetPaths();
  if (!p.ok) return base::Fail("shortcut: no home folder (HOME is not set)");
  if (auto st = WriteFile(p.shortcut, ShortcutEntry(exe), 0644); !st) return st;
  if (auto st = InstallIcons(); !st) return st;
  NotifyAssoc();
  return {};
}

void RemoveShortcut() {
  Paths p = GetPaths();
  if (!p.ok) return;
  files::RemovePath(p.shortcut);
  RemoveIconsIfUnused();
  NotifyAssoc();
}

base::Status ScheduleSelfDelete(std::string_view folder) {
  std::string f(folder);
  if (f.empty() || base::AsciiLower(f).find("verimo") == std::string::npos || f.find('"') != std::string::npos)
    return base::Fail("refusing to delete " + f);
  // The helper outlives this process: it waits a second, removes the folder,
  // and stops once it is gone, for at most 60 tries. A parent named after
  // the program (the "Verimo" above "bin") goes too when that leaves it
  // empty. The folders are its arguments, never part of the script's text.
  static constexpr const char* kLoop =
      "cd / || exit 1\n"
      "i=0\n"
      "while [ \"$i\" -lt 60 ]; do\n"
      "  sleep 1\n"
      "  rm -rf -- \"$1\" 2>/dev/null\n"
      "  if ! [ -e \"$1\" ] && ! [ -L \"$1\" ]; then\n"
      "    [ -z \"$2\" ] || rmdir -- \"$2\" 2>/dev/null\n"
      "    exit 0\n"
      "  fi\n"
      "  i=$((i + 1))\n"
      "done\n";
  std::string abs = base::AbsPath(f);
  std::string parent = base::DirName(abs);
  if (base::AsciiLower(base::BaseName(parent)).find("verimo") == std::string::npos) parent.clear();
  return StartDetached({"/bin/sh", "-c", kLoop, "verimo-remove", abs, parent});
}

std::vector<std::string> IntegrationFiles() {
  Paths p = GetPaths();
  if (!p.ok) return {};
  std::vector<std::string> out = {p.shortcut,  p.proof_entry,    p.mime_package, p.autostart,   p.service_menu,
                                  p.nemo_seal, p.nemo_seal_here, p.nemo_verify,  p.nautilus_dir};
  for (auto& f : IconFiles()) out.push_back(std::move(f));
  return out;
}

}  // namespace verimo::platform

namespace verimo::platform {
namespace {

// Where a symbolic link points, made absolute against its folder; "" when
// `link` is not a symbolic link.
std::string LinkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  std::string t(buf, static_cast<size_t>(n));
  if (t.empty()) return "";
  if (t[0] != '/') t = base::JoinPath({base::DirName(link), t});
  return base::CleanPath(t);
}

}  // namespace

std::string CommandLinkPath() {
  std::string h = linux_files::Home();
  return h.empty() ? "" : base::JoinPath({h, ".local", "bin", "verimo"});
}

base::Status LinkCommand(const std::string& target) {
  std::string link = CommandLinkPath();
  if (link.empty()) return base::Fail(base::Err("no home folder"));
  std::string want = base::CleanPath(target);
  if (auto lst = FileAt(link, false)) {
    if (lst->kind != FileKind::kLink) return base::Fail(base::Err(link + " exists and is not a link"));
    if (LinkTarget(link) == want) return {};
    // A dangling link is a leftover (an earlier installation elsewhere).
    if (FileAt(link)) return base::Fail(base::Err(link + " points elsewhere"));
    if (auto s = RemoveFile(link); !s) return s;
  }
  if (auto s = MakeDirs(base::DirName(link), 0755); !s) return s;
  if (::symlink(want.c_str(), link.c_str()) != 0) {
    std::string text = std::strerror(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return base::Fail(base::Err("symlink " + link + ": " + text));
  }
  return {};
}

void UnlinkCommand(const std::string& installed_exe) {
  std::string link = CommandLinkPath();
  if (link.empty()) return;
  if (LinkTarget(link) == base::CleanPath(installed_exe)) (void)RemoveFile(link);
}

}  // namespace verimo::platform
