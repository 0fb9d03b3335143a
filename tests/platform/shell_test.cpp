/*
 * Checks how addresses are filtered and how links, paths and dialogs are handed to desktop
 * programs. Two tables run the URL checks directly; the other tests use a fixture that swaps PATH
 * for a private folder of shell scripts, calls the platform function, then reads back the
 * arguments a script recorded. The environment is shared by the whole process, so the fixture
 * saves it first and restores it afterwards. A script must be written before the call under test,
 * and rewriting it later changes its answer but leaves the earlier recorded arguments in place.
 */
#include "platform/shell.h"

#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/strings.h"

namespace verimo::platform {
namespace {

namespace fs = std::filesystem;

// The accepted form is https in either letter case, a host and an optional numeric port. User info
// is refused even when empty, as in the bare @ case. In the host, %C3%A9 passes as an encoded
// non-ASCII letter, while %25 and %41 encode ASCII characters and fail.
TEST(SafeExternalURL, Table) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"https://example.com/v/abc?x=1&y=2#top", true},
      {"HTTPS://Example.com:8443/path", true},
      {"https://bücher.example/straße?q=é", true},
      {"https://%C3%A9.example/", true},
      {"https://cspr.live/deploy/0123abcd", true},
      {"http://example.com/", false},
      {"https://example.com/a b", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://.example.com/", false},
      {"https://%25.example.com/", false},
      {"https://ex%41mple.com/", false},
      {"https://example.com/\tx", false},
      {"https://example.com/\nx", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\"", false},
      {"https://example.com/<script>", false},
      {"https://example.com/`", false},
      {"https://example.com/{x}", false},
      {"https://example.com/a|b", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/^", false},
      {"https:example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://example.com:44x/", false},
      {"https://example.com/%zz", false},
      {"https://example.com/#%zz", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"//example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeExternalURL(c.url), c.ok) << c.url;

  // The length limit is inclusive: the base has 20 characters, so 2028 letters bring it to exactly
  // 2048, and one more must be refused.
  std::string base = "https://example.com/";
  std::string at_limit = base + std::string(2048 - base.size(), 'a');
  EXPECT_TRUE(SafeExternalURL(at_limit));
  EXPECT_FALSE(SafeExternalURL(at_limit + "a"));
}

TEST(IsLocalUI, Table) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:43125/?c=0123abcd#verify", true},
      {"http://127.0.0.1:1/", true},
      {"HTTP://127.0.0.1:8080/?t=x", true},
      {"http://127.0.0.1/", true},
      {"http://localhost:43125/?c=x", false},
      {"https://127.0.0.1:43125/", false},
      {"http://127.0.0.1:43125/?c=a b", false},
      {"http://127.0.0.1:43125/\"", false},
      {"http://127.0.0.1:43125/\\", false},
      {"http://user@127.0.0.1:43125/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1:x/", false},
      {"http://[::1]:43125/", false},
      {"127.0.0.1:43125", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalUI(c.url), c.ok) << c.url;
}

// Fake desktop helpers: each test gets a folder that is the whole PATH and
// holds shell scripts standing in for xdg-open, the browser, gdbus and the
// dialog programs. A script records its arguments (NUL-separated) in
// <name>.args next to itself, prints a given text and ends with a given code.
class Desktop : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes running at once out of each other's
  // folders. What an earlier run left under the same name is removed, because a stale .args file
  // would look like a call.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("verimo-shell-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
    // Values are saved before the first setenv. An unset variable is kept as nullopt, so that
    // TearDown can tell it from one set to an empty text.
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "VERIMO_NO_BROWSER", "VERIMO_DOCS"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("PATH", dir_.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("VERIMO_NO_BROWSER");
    ::setenv("VERIMO_DOCS", (dir_ / "docs").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }

  // Inside single quotes the shell has no escape, so a quote in the text closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Writes or replaces the script `name`. It gets by with printf and exit, usually built into the
  // shell, because PATH leads to no real programs. A run without arguments still records one NUL,
  // which Args returns as a single empty string.
  void Tool(const std::string& name, int rc = 0, const std::string& out = "", const std::string& err = "") {
    fs::path p = dir_ / name;
    std::ofstream f(p);
    f << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << Quote((dir_ / (name + ".args")).string()) << "\n"
      << "printf '%s' " << Quote(out) << "\nprintf '%s' " << Quote(err) << " >&2\nexit " << rc << "\n";
    // Closing first flushes the script to disk; Linux can also refuse to execute a file that is
    // still open for writing.
    f.close();
    fs::permissions(p, fs::perms::owner_all);
  }
  // The arguments of the last run of `name`, or nothing when it never ran.
  // Tools that are started in the background are waited for (up to 10 s).
  std::optional<std::vector<std::string>> Args(const std::string& name, bool wait = false) {
    fs::path p = dir_ / (name + ".args");
    // 1000 rounds of 10 ms make up the 10 s. Without `wait` the loop ends at once, which suits
    // programs that have finished when the call returns and checks that nothing was started.
    for (int i = 0; wait && i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(p)) return std::nullopt;
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> args;
    size_t start = 0;
    // Each NUL ends one argument, so empty arguments and ones holding newlines survive: "a", NUL,
    // NUL gives "a" and "".
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// VERIMO_NO_BROWSER turns opening into a success without a program, but the address check still
// applies: localhost fails here as it does in the IsLocalUI table.
TEST_F(Desktop, NoBrowserOpensNothingButStillRefusesForeignAddresses) {
  Tool("chromium");
  Tool("xdg-open");
  ::setenv("VERIMO_NO_BROWSER", "1", 1);
  EXPECT_TRUE(OpenApp("http://127.0.0.1:4000/?c=abc"));
  EXPECT_TRUE(OpenURL("https://example.com/"));
  auto refused = OpenApp("http://localhost:4000/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing to open a non-https URL");
  EXPECT_FALSE(Args("chromium"));
  EXPECT_FALSE(Args("xdg-open"));
}

TEST_F(Desktop, AppWindowGetsExactlyFourArguments) {
  Tool("google-chrome");
  Tool("chromium");  // earlier in the order of candidates
  Tool("xdg-open");
  // EdgePath gives the full path of the browser found, here chromium, although google-chrome is
  // present too.
  EXPECT_EQ(EdgePath(), (dir_ / "chromium").string());
  const std::string url = "http://127.0.0.1:4000/?c=abc#proofs";
  ASSERT_TRUE(OpenApp(url));
  // The browser runs in the background, so its arguments may appear after OpenApp has returned.
  auto args = Args("chromium", true);
  ASSERT_TRUE(args);
  // Comparing the whole vector fixes number and order. The address shares one argument with
  // --app=, fragment included, so it cannot be read as an option of its own.
  EXPECT_EQ(*args, (std::vector<std::string>{"--app=" + url, "--window-size=1180,820", "--no-first-run",
                                             "--no-default-browser-check"}));
  EXPECT_FALSE(Args("google-chrome"));
  EXPECT_FALSE(Args("xdg-open"));
}

TEST_F(Desktop, WithoutAppBrowserTheDefaultBrowserOpens) {
  Tool("xdg-open");
  // An empty path means that no app browser was found, which sends OpenApp to xdg-open with the
  // bare address.
  EXPECT_EQ(EdgePath(), "");
  ASSERT_TRUE(OpenApp("http://127.0.0.1:4000/?c=abc"));
  EXPECT_EQ(*Args("xdg-open"), std::vector<std::string>{"http://127.0.0.1:4000/?c=abc"});
}

TEST_F(Desktop, LinksAndPaths) {
  Tool("xdg-open");
  auto unsafe = OpenURL("http://example.com/");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().code, "unsafe_url");
  EXPECT_FALSE(Args("xdg-open"));

  ASSERT_TRUE(OpenURL("https://example.com/x"));
  EXPECT_EQ(*Args("xdg-open"), std::vector<std::string>{"https://example.com/x"});

  // A relative path is made absolute, so it can never read as an option.
  ASSERT_TRUE(OpenPath("-rf"));
  EXPECT_EQ(*Args("xdg-open"), std::vector<std::string>{base::AbsPath("-rf")});

  // The same program now ends with 3, and that exit code has to show up in the message.
  Tool("xdg-open", 3);
  auto failed = OpenPath("/tmp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "xdg-open failed (3)");

  // A missing program has to be reported as a failure as well, not just one that ran and failed.
  fs::remove(dir_ / "xdg-open");
  EXPECT_FALSE(OpenPath("/tmp"));
}

TEST_F(Desktop, RevealSelectsTheItemOrOpensTheFolder) {
  Tool("gdbus");
  Tool("xdg-open");
  ASSERT_TRUE(Reveal("/home/u/a b,c'd.txt"));
  auto args = Args("gdbus");
  ASSERT_TRUE(args);
  ASSERT_GE(args->size(), 2u);
  // The list of addresses is passed as GVariant text, where a bare apostrophe would end the
  // string. The path is therefore percent-encoded: space to %20, comma to %2C, apostrophe to %27,
  // while slashes stay.
  EXPECT_EQ((*args)[args->size() - 2], "['file:///home/u/a%20b%2Cc%27d.txt']");
  EXPECT_EQ(args->back(), "''");
  EXPECT_FALSE(Args("xdg-open"));

  // No file manager answers: the folder opens instead.
  Tool("gdbus", 1, "", "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown");
  ASSERT_TRUE(Reveal("/home/u/file.txt"));
  EXPECT_EQ(*Args("xdg-open"), std::vector<std::string>{"/home/u"});
}

// With dbus-send as the sole program, Reveal uses it in place of gdbus. Its array syntax separates
// elements by commas, another reason for encoding them in file names.
TEST_F(Desktop, RevealThroughDbusSend) {
  Tool("dbus-send");
  ASSERT_TRUE(Reveal("/srv/x y.pdf"));
  auto args = Args("dbus-send");
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[args->size() - 2], "array:string:file:///srv/x%20y.pdf");
}

// SetUp has removed both display variables, so an installed zenity is not enough. The error must
// differ from a cancel, or a caller would take a missing dialog for the user's choice.
TEST_F(Desktop, DialogsNeedADisplayAndAProgram) {
  Tool("zenity", 0, "/x\n");
  EXPECT_FALSE(DialogsAvailable());
  auto r = PickFiles("Choose", false, "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsCanceled(r.error()));
  EXPECT_NE(r.error().message.find("no file dialog available"), std::string::npos);
  EXPECT_FALSE(Args("zenity"));

  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(DialogsAvailable());
  fs::remove(dir_ / "zenity");
  EXPECT_FALSE(DialogsAvailable());
  EXPECT_FALSE(PickFolder("Choose"));
}

TEST_F(Desktop, ZenityFileDialog) {
  ::setenv("DISPLAY", ":9", 1);
  // The first name holds a |, zenity's default separator. The result is split at newlines instead,
  // and the final newline adds no empty entry.
  Tool("zenity", 0, "/d/b|1.txt\n/d/a.txt\n");
  // The filter is a row of label and pattern pairs joined by |, here two pairs, which become two
  // --file-filter arguments.
  auto r = PickFiles("Files & more", true, "Verimo (*.verimo)|*.verimo|*.*|*.*");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::string>{"/d/b|1.txt", "/d/a.txt"}));
  auto args = *Args("zenity");
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--file-selection"));
  EXPECT_TRUE(has("--title=Files & more"));
  EXPECT_TRUE(has("--multiple"));
  EXPECT_TRUE(has("--separator=\n"));
  // The slash at the end makes zenity open the folder rather than preselect an entry called docs.
  EXPECT_TRUE(has("--filename=" + (dir_ / "docs").string() + "/"));
  EXPECT_TRUE(has("--file-filter=Verimo (*.verimo) | *.verimo"));
  // The pattern *.* turns into *, since on Linux it would hide names without a dot.
  EXPECT_TRUE(has("--file-filter=*.* | *"));

  struct Case {
    int rc;
    std::string out, err;
    bool canceled;
    std::string message;
  };
  const Case cases[] = {
      {1, "", "", true, "canceled"},
      {0, "", "", true, "canceled"},
      {0, "\n", "", true, "canceled"},
      {5, "", "  timeout reached \n", false, "zenity: exit status 5 timeout reached"},
      // A display that cannot be opened also ends zenity with 1: no dialog,
      // not a choice of the user's.
      {1, "", "(zenity:42): Gtk-WARNING **: 12:00:00.000: cannot open display: :99\n", false,
       "no file dialog available: zenity cannot open the display"},
  };
  // Exit 1 is a cancel when stderr is empty, and so is exit 0 without a path. Other failures carry
  // the exit status and the trimmed stderr text.
  for (const auto& c : cases) {
    Tool("zenity", c.rc, c.out, c.err);
    auto res = PickFiles("t", false, "");
    ASSERT_FALSE(res) << c.rc;
    EXPECT_EQ(IsCanceled(res.error()), c.canceled) << c.rc;
    EXPECT_EQ(res.error().message, c.message);
  }
  EXPECT_EQ(ErrCanceled().status, 409);
}

// A start from the desktop's menu: no terminal, and output going nowhere
// (the test's own output is a pipe, which counts as a console).
struct NoConsole {
  // Copies of descriptors 0 to 2, kept so that the destructor can put them back.
  int saved[3];
  NoConsole() {
    // Text still buffered would otherwise be written after the switch and end up in /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
      saved[fd] = ::dup(fd);
      ::dup2(null, fd);
    }
    ::close(null);
  }
  ~NoConsole() {
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
  }
};

// With a console (here the test's pipes) no dialog is shown and a question
// is answered on the terminal only: none here, so No.
TEST_F(Desktop, NoMessageBoxWithAConsole) {
  ::setenv("DISPLAY", ":99", 1);
  // This zenity would report success, so the false results below can come from the console check
  // alone.
  Tool("zenity", 0);
  EXPECT_FALSE(ShowDialog("text", BoxKind::kInfo));
  EXPECT_FALSE(Confirm("sure?"));
  EXPECT_FALSE(Args("zenity"));
  ::unsetenv("DISPLAY");
}

// Message boxes: a dialog program that cannot open the display shows
// nothing, so the text goes to the terminal and a question is not answered
// No on the user's behalf (here: no terminal either, so No).
TEST_F(Desktop, MessageBoxWithoutAWorkingDisplay) {
  // Must stand before the calls, and stays in force until the test body ends.
  NoConsole desktop_start;
  ::setenv("DISPLAY", ":99", 1);
  Tool("zenity", 1, "", "(zenity:42): Gtk-WARNING **: cannot open display: :99\n");
  EXPECT_FALSE(ShowDialog("text", BoxKind::kError));
  EXPECT_TRUE(Args("zenity"));
  Tool("zenity", 0);
  EXPECT_TRUE(ShowDialog("text", BoxKind::kInfo));
  EXPECT_TRUE(Confirm("sure?"));
  // Same exit code as the display failure above; the empty stderr is what makes it an answer.
  Tool("zenity", 1);  // the user said No
  EXPECT_FALSE(Confirm("sure?"));
  EXPECT_TRUE(ShowDialog("text", BoxKind::kInfo));  // closing a message is no failure
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(ShowDialog("text", BoxKind::kInfo));
}

TEST_F(Desktop, FolderDialogAndKdialogFallback) {
  ::setenv("DISPLAY", ":9", 1);
  Tool("zenity", 0, "/home/u/My Folder\n");
  auto folder = PickFolder("Watch");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "/home/u/My Folder");
  auto args = *Args("zenity");
  EXPECT_NE(std::find(args.begin(), args.end(), "--directory"), args.end());

  fs::remove(dir_ / "zenity");
  Tool("kdialog", 0, "/a\n/b\n");
  auto files = PickFiles("Proof", true, "Verimo (*.verimo)|*.verimo");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"/a", "/b"}));
  auto kargs = *Args("kdialog");
  // kdialog wants the pattern before the label, the reverse of the order passed in.
  EXPECT_EQ(kargs.back(), "*.verimo|Verimo (*.verimo)");
  EXPECT_NE(std::find(kargs.begin(), kargs.end(), "--getopenfilename"), kargs.end());

  Tool("kdialog", 1);
  auto canceled = PickFolder("Watch");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsCanceled(canceled.error()));
}

}  // namespace
}  // namespace verimo::platform
