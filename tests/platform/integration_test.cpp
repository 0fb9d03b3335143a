/*
 * Checks the desktop integration on Linux by running it in a temporary home and examining the
 * files it leaves: desktop entries, file manager actions, MIME settings, autostart and icons. The
 * fixture puts a logging shell script, at a path full of quoting hazards, in place of the program.
 * Tests then either parse an installed command line with KeyValue and ParseExec, or run it with
 * RunProgram and compare the log through Calls. Registering comes first, queries are checked
 * against the files on disk, and unregistering must leave no trace while sparing what belongs to
 * others.
 */
#include "platform/integration.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "base/strings.h"
#include "platform/icon.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "temp_home.h"

namespace verimo::platform {
namespace {

namespace fs = std::filesystem;

// Some tests spell this type out inside longer literals, so a change here has to be made there as
// well.
constexpr const char* kMime = "application/vnd.verimo+json";

// The value of `key` in `[section]` of a desktop-entry style file, raw.
std::string KeyValue(const std::string& text, const std::string& section, const std::string& key) {
  // Set anew at each header, so a key of the same name in another section is passed over. The
  // first match wins, and "" stands for both a missing key and an empty value. Since the prefix
  // includes '=', "Name" does not match "Name[de]=".
  bool in = false;
  for (const auto& line : base::Split(text, '\n')) {
    if (!line.empty() && line[0] == '[') {
      in = line == "[" + section + "]";
      continue;
    }
    if (in && base::HasPrefix(line, key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// An Exec value read back the way a desktop reads it: string escapes first,
// then arguments with their quoting, then "%%".
std::vector<std::string> ParseExec(const std::string& raw) {
  std::string s;
  // An unknown escape yields the character itself, which also turns a double backslash into one. A
  // backslash inside a quoted path therefore takes four in the file: this pass leaves two, the
  // quoted pass below leaves one.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      char c = raw[++i];
      s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      s += raw[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // `have` tells an empty argument from none at all: a pair of quotes with nothing between them
  // yields "", while a run of spaces yields nothing.
  bool quoted = false, have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Within quotes a backslash escapes only these four characters; before anything else it
      // stays as a literal backslash.
      if (c == '\\' && i + 1 < s.size() && std::string("\"`$\\").find(s[i + 1]) != std::string::npos) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == ' ') {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) args.push_back(cur);
  // Only a doubled percent sign is reduced: "100%%" becomes "100%", while a field code such as
  // "%f" stays as written so that tests can compare it.
  for (auto& a : args) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// Nothing is special to the shell inside single quotes except the closing quote itself, so that is
// the one character handled: it's becomes 'it'\''s', which closes the string, adds an escaped
// quote and opens it again.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs argv with extra environment entries in `cwd`; the exit code.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const std::string& cwd) {
  pid_t pid = ::fork();
  // From here on the child changes only its own environment and folder, never those of the test
  // process. It must leave through execv or _exit: returning would run the rest of the test a
  // second time. Code 126 means the folder could not be entered, 127 that the program could not be
  // started.
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay alive until execv replaces the
    // process. execv does not search PATH, so argv[0] has to be a path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code; -1 keeps it apart from the real codes 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class IntegrationTest : public test_support::TempHome {
 protected:
  void SetUp() override {
    // The paths below are built on root_, so the base set-up has to run first.
    TempHome::SetUp();
    // A folder name that breaks every careless quoting: spaces, both quote
    // characters, a dollar, a backtick, a backslash and a percent sign.
    std::string dir = root_ + "/Program Files/it's \"$HOME\" `x` a\\b 100%";
    fs::create_directories(dir);
    exe_ = dir + "/verimo";
    // The script puts each argument in brackets of its own, so a wrongly split or joined argument
    // shows: the arguments seal and "/a b" give "[seal][/a b]". The line is composed first and
    // appended by a single printf, which keeps parallel starts from interleaving.
    log_ = root_ + "/calls.log";
    // A stand-in program that records each start as one line.
    Write(exe_,
          "#!/bin/sh\n"
          "line=$(printf '[%s]' \"$@\")\n"
          "printf '%s\\n' \"$line\" >> " + ShellQuote(log_) + "\n");
    ::chmod(exe_.c_str(), 0755);
    in_.Exe = exe_;
    in_.SealLabel = "Seal with Verimo";
    in_.VerifyLabel = "Check with Verimo";
    in_.ProofLabel = "Verimo file";
    in_.ContextMenu = true;
    in_.VerifyEntry = true;
  }

  std::string Data(const std::string& rel) const { return data_ + "/" + rel; }

  // Waits until the stand-in program has recorded `n` starts (the file
  // managers' scripts start it in the background), then returns them sorted.
  std::vector<std::string> Calls(size_t n) const {
    // Gives up after 400 rounds of 50 ms, about 20 seconds, and returns what is there, so a
    // missing start shows up in the caller's comparison rather than as a hang. The log is read
    // from its beginning each round, hence the clear().
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
      lines.clear();
      for (auto& l : base::Split(Read(log_), '\n'))
        if (!l.empty()) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Background starts finish in no fixed order; sorting makes the result comparable, so callers
    // list their expected lines sorted.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Every path below the user's configuration and data folders.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& base : {config_, data_}) {
      // The directory iterator throws on a folder that does not exist, and a test may leave one of
      // the two uncreated.
      if (!fs::exists(base)) continue;
      for (const auto& e : fs::recursive_directory_iterator(base)) out.push_back(e.path().string());
    }
    return out;
  }

  std::string exe_, log_;
  Integration in_;
};

TEST_F(IntegrationTest, ContextMenuActionsFollowTheSwitches) {
  const std::string service = Data("kio/servicemenus/verimo.desktop");
  const std::string nemo_seal = Data("nemo/actions/verimo-seal.nemo_action");
  const std::string nemo_here = Data("nemo/actions/verimo-seal-here.nemo_action");
  const std::string nemo_verify = Data("nemo/actions/verimo-verify.nemo_action");
  // The scripts are named after the labels in `in_`, since Nautilus shows the file name as the
  // menu text.
  const std::string script_seal = Data("nautilus/scripts/Verimo/Seal with Verimo");
  const std::string script_verify = Data("nautilus/scripts/Verimo/Check with Verimo");
  // The rows run one after another on the same home, so each also tests the change from the row
  // before: the second must remove the verify files of the first, and the last must bring
  // everything back. The third row shows that the verify switch does nothing while the menu is
  // off.
  struct Case {
    bool menu, verify;
    std::string actions;  // KDE service menu actions
    bool seal_files, verify_files;
  } cases[] = {
      {true, true, "VerimoSeal;VerimoVerify;", true, true},
      {true, false, "VerimoSeal;", true, false},
      {false, true, "", false, false},
      {false, false, "", false, false},
      {true, true, "VerimoSeal;VerimoVerify;", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "menu " << c.menu << " verify " << c.verify);
    in_.ContextMenu = c.menu;
    in_.VerifyEntry = c.verify;
    ASSERT_TRUE(SetContextMenu(in_));
    auto installed = ContextMenuInstalled();
    EXPECT_EQ(installed.seal, c.menu);
    EXPECT_EQ(installed.verify, c.menu && c.verify);

    EXPECT_EQ(Exists(service), c.seal_files);
    if (c.seal_files) {
      EXPECT_EQ(KeyValue(Read(service), "Desktop Entry", "Actions"), c.actions);
      struct stat st {};
      ASSERT_EQ(::stat(service.c_str(), &st), 0);
      EXPECT_TRUE(st.st_mode & S_IXUSR) << "KDE ignores service menus that are not executable";
    }
    EXPECT_EQ(Exists(nemo_seal), c.seal_files);
    EXPECT_EQ(Exists(nemo_here), c.seal_files);
    EXPECT_EQ(Exists(script_seal), c.seal_files);
    EXPECT_EQ(Exists(nemo_verify), c.verify_files);
    EXPECT_EQ(Exists(script_verify), c.verify_files);
  }
}

// The desktop files are the record: every query reads them, so a file
// removed by hand (or by a desktop's own settings) is seen at once, and what
// an older build left in registry.json counts for nothing.
TEST_F(IntegrationTest, QueriesReadTheDesktopFiles) {
  // Written before the first query, so the three checks below would fail if this file were still
  // consulted.
  Write(data_ + "/verimo/registry.json",
        R"({"HKEY_CURRENT_USER":{"Software\\Classes\\*\\shell\\Verimo":{"":"Seal"}}})");
  EXPECT_FALSE(IntegrationRegistered());
  EXPECT_FALSE(ContextMenuInstalled().seal);
  EXPECT_FALSE(AutostartEnabled());

  ASSERT_TRUE(RegisterIntegration(in_));
  ASSERT_TRUE(SetAutostart(true, exe_));
  EXPECT_TRUE(IntegrationRegistered());
  EXPECT_TRUE(ContextMenuInstalled().seal);
  EXPECT_TRUE(ContextMenuInstalled().verify);
  EXPECT_TRUE(AutostartEnabled());

  struct Case {
    std::string file;
    std::function<bool()> query;
  } cases[] = {
      {Data("applications/verimo-proof.desktop"), [] { return IntegrationRegistered(); }},
      {config_ + "/autostart/verimo.desktop", [] { return AutostartEnabled(); }},
  };
  for (const auto& c : cases) {
    // fs::remove gives false for a missing file, so this also proves that registering wrote the
    // file at this path.
    ASSERT_TRUE(fs::remove(c.file)) << c.file;
    EXPECT_FALSE(c.query()) << c.file;
  }
  // KDE's menu alone still offers both verbs.
  fs::remove(Data("nemo/actions/verimo-seal.nemo_action"));
  fs::remove(Data("nemo/actions/verimo-verify.nemo_action"));
  EXPECT_TRUE(ContextMenuInstalled().seal);
  EXPECT_TRUE(ContextMenuInstalled().verify);
  // With Nemo's actions already gone this was the last file the query accepted, so both verbs must
  // now read as absent.
  fs::remove(Data("kio/servicemenus/verimo.desktop"));
  EXPECT_FALSE(ContextMenuInstalled().seal);
  EXPECT_FALSE(ContextMenuInstalled().verify);
}

TEST_F(IntegrationTest, EveryCommandLineStartsTheExecutable) {
  ASSERT_TRUE(RegisterIntegration(in_));
  ASSERT_TRUE(SetAutostart(true, exe_));
  ASSERT_TRUE(CreateShortcut(exe_));
  // "%f" and "%P" are placeholders the desktop fills in, so they must reach the file with a single
  // percent sign, whereas the one in the program's folder name must be doubled.
  struct Case {
    std::string file, section;
    std::vector<std::string> args;
  } cases[] = {
      {Data("applications/verimo.desktop"), "Desktop Entry", {}},
      {Data("applications/verimo-proof.desktop"), "Desktop Entry", {"verify", "%f"}},
      {config_ + "/autostart/verimo.desktop", "Desktop Entry", {"watch", "--background"}},
      {Data("kio/servicemenus/verimo.desktop"), "Desktop Action VerimoSeal", {"seal", "%f"}},
      {Data("kio/servicemenus/verimo.desktop"), "Desktop Action VerimoVerify", {"verify", "%f"}},
      {Data("nemo/actions/verimo-seal-here.nemo_action"), "Nemo Action", {"seal", "%P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " [" + c.section + "]");
    std::string raw = KeyValue(Read(c.file), c.section, "Exec");
    // KeyValue gives "" when the section or key is missing; stopping here reports that directly
    // instead of as an odd argument list.
    ASSERT_FALSE(raw.empty());
    // The whole path must come back as a single first argument, with its spaces, quotes, dollar
    // and backslash intact.
    std::vector<std::string> want = {exe_};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ParseExec(raw), want) << raw;
  }
}

TEST_F(IntegrationTest, DesktopEntriesAreValid) {
  if (FindOnPath("desktop-file-validate").empty()) GTEST_SKIP() << "desktop-file-validate is not installed";
  ASSERT_TRUE(RegisterIntegration(in_));
  ASSERT_TRUE(SetAutostart(true, exe_));
  ASSERT_TRUE(CreateShortcut(exe_));
  for (const auto& f : {Data("applications/verimo.desktop"), Data("applications/verimo-proof.desktop"),
                        config_ + "/autostart/verimo.desktop"}) {
    auto r = RunChild({"desktop-file-validate", f});
    // This only says that the child ran. The validator's verdict is the exit code below, and its
    // output goes into the failure message.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << f << "\n" << r->out;
  }
}

TEST_F(IntegrationTest, ProofFilesOpenWithTheProgram) {
  if (FindOnPath("xdg-mime").empty()) GTEST_SKIP() << "xdg-mime is not installed";
  ASSERT_TRUE(RegisterIntegration(in_));
  // Asks the desktop's own tool, so the default has to be stored where that tool looks for it, not
  // merely written somewhere. Its answer ends in a newline, hence the trim.
  auto r = RunChild({"xdg-mime", "query", "default", kMime});
  ASSERT_TRUE(r);
  EXPECT_EQ(base::TrimSpace(r->out), "verimo-proof.desktop");
  std::string package = Read(Data("mime/packages/verimo.xml"));
  EXPECT_NE(package.find("<glob pattern=\"*.verimo\"/>"), std::string::npos);
  EXPECT_NE(package.find("<comment>Verimo file</comment>"), std::string::npos);
  // globs2 is generated from the package file by this tool, so it can only be expected where the
  // tool is installed.
  if (!FindOnPath("update-mime-database").empty()) {
    EXPECT_NE(Read(Data("mime/globs2")).find(std::string(kMime) + ":*.verimo"), std::string::npos);
  }
}

TEST_F(IntegrationTest, MimeappsKeepsOtherSettings) {
  const std::string mimeapps = config_ + "/mimeapps.list";
  const std::string before =
      "[Default Applications]\n"
      "text/plain=editor.desktop;\n"
      "application/vnd.verimo+json=old.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "image/png=viewer.desktop;\n";
  Write(mimeapps, before);
  ASSERT_TRUE(RegisterIntegration(in_));
  // Comparing the whole file shows that the old value was replaced in place, with no second line
  // for the type, and that the order, the blank line and the other section are unchanged.
  EXPECT_EQ(Read(mimeapps),
            "[Default Applications]\n"
            "text/plain=editor.desktop;\n"
            "application/vnd.verimo+json=verimo-proof.desktop;\n"
            "\n"
            "[Added Associations]\n"
            "image/png=viewer.desktop;\n");
  UnregisterIntegration();
  // The program's own line is dropped; the earlier old.desktop is not brought back.
  EXPECT_EQ(Read(mimeapps),
            "[Default Applications]\n"
            "text/plain=editor.desktop;\n"
            "\n"
            "[Added Associations]\n"
            "image/png=viewer.desktop;\n");
}

TEST_F(IntegrationTest, FileManagerActionsStartTheProgramOncePerItem) {
  ASSERT_TRUE(SetContextMenu(in_));
  // The space would split an unquoted name, and "$dir" would expand to nothing in an unquoted or
  // double-quoted one.
  const std::string a = root_ + "/a file.txt", b = root_ + "/b $dir";
  const std::string folder = root_ + "/open folder";
  fs::create_directories(folder);

  // Nautilus: the selection arrives as lines in the environment.
  const std::string script = Data("nautilus/scripts/Verimo/Seal with Verimo");
  EXPECT_EQ(RunProgram({script, "a file.txt", "b $dir"}, {{"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", a + "\n" + b + "\n"}}, root_),
            0);
  // The script was also given bare names as arguments, but the log must hold the full paths from
  // the environment, one start for each.
  EXPECT_EQ(Calls(2), (std::vector<std::string>{"[seal][" + a + "]", "[seal][" + b + "]"}));
  // Calls counts lines from the start of the log, so it has to be removed before the next start is
  // awaited.
  fs::remove(log_);

  // Nothing selected: the open folder.
  EXPECT_EQ(RunProgram({script},
                {{"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", ""}, {"NAUTILUS_SCRIPT_CURRENT_URI", "file://" + folder}},
                folder),
            0);
  EXPECT_EQ(Calls(1), (std::vector<std::string>{"[seal][" + folder + "]"}));
  fs::remove(log_);

  // Nemo: all selected paths go to one command line, shell-quoted.
  std::string exec = KeyValue(Read(Data("nemo/actions/verimo-verify.nemo_action")), "Nemo Action", "Exec");
  std::string unescaped;
  // Undoes the file's own escaping, turning each double backslash into one, so that what remains
  // is the text the shell is to see. Doing this after filling in the paths would damage their
  // quoting.
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\') ++i;
    unescaped += exec[i];
  }
  size_t at = unescaped.find("%F");
  ASSERT_NE(at, std::string::npos);
  unescaped.replace(at, 2, ShellQuote(a) + " " + ShellQuote(b));
  // Run by a real shell, so a quoting mistake in the program's path shows as a failed start or a
  // wrong argument.
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", unescaped}, {}, root_), 0);
  EXPECT_EQ(Calls(2), (std::vector<std::string>{"[verify][" + a + "]", "[verify][" + b + "]"}));
}

TEST_F(IntegrationTest, Autostart) {
  // Off without a value: success.
  EXPECT_TRUE(SetAutostart(false, ""));
  EXPECT_FALSE(AutostartEnabled());

  const std::string entry = config_ + "/autostart/verimo.desktop";
  ASSERT_TRUE(SetAutostart(true, exe_));
  EXPECT_TRUE(AutostartEnabled());
  EXPECT_TRUE(Exists(entry));

  // Shares the folder with the program's entry, so switching off must remove one file and not
  // clear the folder.
  const std::string other = config_ + "/autostart/other.desktop";
  Write(other, "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");
  EXPECT_TRUE(SetAutostart(false, exe_));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(Exists(entry));
  EXPECT_TRUE(Exists(other)) << "other programs' autostart stays";
  fs::remove(other);
}

TEST_F(IntegrationTest, UnregisteringRemovesEverything) {
  // Things of other programs that must survive.
  // (Named like the script the layer would write without a label.)
  const std::string other_script = Data("nautilus/scripts/Verimo/Verimo");
  Write(other_script, "#!/bin/sh\necho mine\n");

  ASSERT_TRUE(RegisterIntegration(in_));
  ASSERT_TRUE(SetAutostart(true, exe_));
  ASSERT_TRUE(CreateShortcut(exe_));
  // Checked before unregistering, as the absence tested further down would mean nothing for icons
  // that were never installed.
  for (const auto& f : IconFiles()) EXPECT_TRUE(Exists(f)) << f;

  UnregisterIntegration();
  RemoveShortcut();
  UnregisterIntegration();  // twice: nothing to do, no harm
  RemoveShortcut();

  EXPECT_FALSE(IntegrationRegistered());
  EXPECT_FALSE(AutostartEnabled());
  for (const auto& f : IntegrationFiles())
    if (f != base::DirName(other_script)) {
      EXPECT_FALSE(Exists(f)) << f;
    }
  EXPECT_EQ(Read(other_script), "#!/bin/sh\necho mine\n");
  // Both paths contain the program's name and would trip the scan below, so they go once their
  // survival is proved.
  fs::remove(other_script);
  fs::remove(base::DirName(other_script));

  // Nothing named after the program, nor any file mentioning it (the MIME
  // and desktop databases are rebuilt without it).
  for (const auto& p : Tree()) {
    // Leaves out the temporary root, whose own name is no concern of the check.
    std::string rel = p.substr(root_.size());
    // Names are compared in lower case, so "Verimo" is caught as well; the contents below are
    // searched for the lower-case spelling only.
    EXPECT_EQ(base::AsciiLower(rel).find("verimo"), std::string::npos) << rel;
    if (fs::is_regular_file(p)) {
      EXPECT_EQ(Read(p).find("verimo"), std::string::npos) << rel;
    }
  }
}

TEST_F(IntegrationTest, IconsForEverySize) {
  ASSERT_TRUE(InstallIcons());
  for (int size : kIconSizes) {
    SCOPED_TRACE(size);
    std::string dir = base::Sprintf("%dx%d", size, size);
    std::string png = Read(data_ + "/icons/hicolor/" + dir + "/apps/verimo.png");
    EXPECT_EQ(png, IconPng(size));
    // The header checks read up to byte 23, so a missing or cut-off file must stop the test here.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads four bytes, highest first. The casts matter because char may be signed: a byte of 0x80
    // or more would otherwise spread its sign over the higher bits. In a PNG the 8-byte signature,
    // a 4-byte length and the 4-byte chunk type come first, which puts the width at 16 and the
    // height at 20; a width of 48 is stored as 0 0 0 48.
    auto be32 = [&](size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), size);  // IHDR width
    EXPECT_EQ(be32(20), size);  // IHDR height
  }
  // A size that is not offered gives an empty result, not the nearest icon.
  EXPECT_TRUE(IconPng(17).empty());
  EXPECT_NE(IconSvg().find("<svg"), std::string_view::npos);
  EXPECT_EQ(Read(data_ + "/icons/hicolor/scalable/apps/verimo.svg"), IconSvg());
}

TEST_F(IntegrationTest, SelfDeleteRefusesForeignFolders) {
  const std::string parent = root_ + "/Programs";
  const std::string folder = parent + "/Verimo";
  // An empty path, the parent of the program's folder, a name with a quote character in it, and
  // the root. The error repeats the path as given, so for the empty one it ends in the space after
  // "delete".
  struct Case {
    std::string folder;
  } refused[] = {{""}, {parent}, {root_ + "/Programs/Ver\"imo"}, {"/"}};
  for (const auto& c : refused) {
    auto st = ScheduleSelfDelete(c.folder);
    ASSERT_FALSE(st) << c.folder;
    EXPECT_EQ(st.error().text(), "refusing to delete " + c.folder);
  }

  // The nested folder has a space in its name, so deletion must be recursive and must quote what
  // it passes on.
  fs::create_directories(folder + "/sub dir");
  Write(folder + "/verimo", "x");
  Write(folder + "/sub dir/f", "y");
  Write(parent + "/neighbour", "z");
  // The Linux layout: the folder "bin" in a folder of the program's own,
  // which goes too once empty.
  const std::string own = root_ + "/share/Verimo", bin = own + "/bin";
  Write(bin + "/verimo", "x");
  ASSERT_TRUE(ScheduleSelfDelete(folder));
  ASSERT_TRUE(ScheduleSelfDelete(bin));
  // The helpers run on their own after about a second; allow them plenty.
  for (int i = 0; i < 600 && (Exists(folder) || Exists(own)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait ends after 600 rounds of 50 ms, 30 seconds, even if nothing was deleted; these checks
  // then report it.
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(Read(parent + "/neighbour"), "z");
  EXPECT_FALSE(Exists(own));
  // Clearing up goes one level above "bin" and stops: the shared folder stays even though it is
  // now empty.
  EXPECT_TRUE(Exists(root_ + "/share"));
}

}  // namespace
}  // namespace verimo::platform
