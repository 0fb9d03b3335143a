// The Windows platform layer against the real system calls (run under Wine
// on Linux; what Wine cannot show is listed in the README).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/regular_file.h"
#include "base/strings.h"
#include "platform/change_monitor.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/peer_user.h"
#include "platform/socket_table.h"
#include "platform/file_lock.h"
#include "platform/integration.h"
#include "platform/protect.h"
#include "platform/shell.h"

namespace verimo::platform {
namespace {

std::string Scratch(const std::string& name) {
  auto dir = MakeTempDir(Env("TEMP") + "\\vrm-" + name + "-");
  EXPECT_TRUE(dir.has_value());
  return dir.value_or("");
}

std::wstring Wide(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  w.resize(::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size())));
  return w;
}

bool KeyExists(const wchar_t* path) {
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

TEST(WindowsFiles, AtomicReplaceWaitsForAReaderAndKeepsUtf8Names) {
  const std::string dir = Scratch("files");
  const std::string path = dir + "\\Bericht \xc3\xbc\xe2\x82\xac.txt";  // "Bericht ü€.txt"
  ASSERT_TRUE(WriteFileAtomic(path, std::string("a\r\nb\x1a" "c", 6)));
  // A reader holding the file only delays the replacement: the rename is
  // tried again until the reader lets go (here well within the retries).
  HANDLE reader = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread release([reader] {
    ::Sleep(100);
    ::CloseHandle(reader);
  });
  EXPECT_TRUE(WriteFileAtomic(path, "second"));
  release.join();
  EXPECT_EQ(ReadFile(path).value_or(""), "second");
  auto names = ListDir(dir, true);
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u) << "no temporary file stays behind";
  EXPECT_EQ((*names)[0], "Bericht \xc3\xbc\xe2\x82\xac.txt");

  // The C runtime's narrow calls read the same name as UTF-8 only through
  // the manifest's UTF-8 code page.
  EXPECT_EQ(::GetACP(), 65001u);
  auto fd = base::OpenRegular(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().message;
  char buf[16] = {};
  EXPECT_EQ(::_read(*fd, buf, sizeof buf), 6);
  ::_close(*fd);

  auto missing = ReadFile(dir + "\\none.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is("ENOENT")) << missing.error().message;
  RemoveScratchFolder(dir);
}

TEST(WindowsFiles, WalkReportsFilesRelativeWithForwardSlashes) {
  const std::string dir = Scratch("walk");
  ASSERT_TRUE(MakeDirs(dir + "\\a\\b", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir + "\\a\\b\\x.txt", "x"));
  ASSERT_TRUE(WriteFileAtomic(dir + "\\top.txt", "yy"));
  std::vector<std::string> seen;
  FolderWalk w;
  w.sorted = true;
  w.enter = [](std::string_view) { return true; };
  w.file = [&](const std::string& rel, const FileInfo& info) { seen.push_back(rel + ":" + std::to_string(info.size)); };
  ASSERT_TRUE(WalkFolder(dir, w));
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b/x.txt:1", "top.txt:2"}));
  EXPECT_FALSE(WalkFolder(dir + "\\missing", w));
}

TEST(WindowsProtect, RoundTripAndForeignData) {
  auto p = Protect("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_TRUE(p->is_protected);
  EXPECT_EQ(p->blob.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Unprotect(p->blob, true).value_or(""), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Unprotect("raw", false).value_or(""), "raw");
  // (That a blob opens only for its user is the system's part: Wine's
  // implementation binds nothing, so it is shown on Windows alone.)
  auto r = Unprotect("not a protected blob", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("CryptUnprotectData: ", 0), 0u) << r.error().message;
}

TEST(WindowsInstance, SecondLockOfTheSameNameIsRefusedUntilReleased) {
  ::SetEnvironmentVariableW(L"VERIMO_INSTANCE", L"lock-test");
  InstanceLock first = SingleInstance("");
  ASSERT_TRUE(first.acquired);
  EXPECT_FALSE(SingleInstance("").acquired);
  first.release();
  InstanceLock again = SingleInstance("");
  EXPECT_TRUE(again.acquired);
  again.release();
  ::SetEnvironmentVariableW(L"VERIMO_INSTANCE", nullptr);
}

TEST(WindowsIntegration, RegistersEveryKeyAndRemovesThemAgain) {
  Integration in{"C:\\Users\\u\\AppData\\Local\\Programs\\Verimo\\Verimo.exe", "Seal with Verimo",
                 "Verify with Verimo", "Verimo proof", true, true};
  ASSERT_TRUE(RegisterIntegration(in));
  ASSERT_TRUE(SetAutostart(true, in.Exe));
  const wchar_t* keys[] = {
      L"Software\\Classes\\*\\shell\\Verimo\\command",
      L"Software\\Classes\\*\\shell\\VerimoVerify\\command",
      L"Software\\Classes\\Directory\\shell\\Verimo\\command",
      L"Software\\Classes\\Directory\\shell\\VerimoVerify\\command",
      L"Software\\Classes\\Directory\\Background\\shell\\Verimo\\command",
      L"Software\\Classes\\.verimo",
      L"Software\\Classes\\Verimo.Proof\\DefaultIcon",
      L"Software\\Classes\\Verimo.Proof\\shell\\open\\command",
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Verimo",
  };
  for (const wchar_t* k : keys) EXPECT_TRUE(KeyExists(k)) << std::filesystem::path(k).string();
  EXPECT_TRUE(ContextMenuInstalled().seal && ContextMenuInstalled().verify);
  EXPECT_TRUE(AutostartEnabled());
  EXPECT_TRUE(IntegrationRegistered());

  // Switching the verify entry off leaves the seal entries.
  in.VerifyEntry = false;
  ASSERT_TRUE(SetContextMenu(in));
  EXPECT_TRUE(ContextMenuInstalled().seal);
  EXPECT_FALSE(ContextMenuInstalled().verify);

  UnregisterIntegration();
  for (const wchar_t* k : keys) EXPECT_FALSE(KeyExists(k)) << std::filesystem::path(k).string();
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(IntegrationRegistered());
}

TEST(WindowsIntegration, ShortcutAndSelfRemovalRefusals) {
  const std::string appdata = Scratch("appdata");
  ::SetEnvironmentVariableW(L"APPDATA", Wide(appdata).c_str());
  ASSERT_TRUE(CreateShortcut("C:\\windows\\system32\\notepad.exe"));
  auto files = IntegrationFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(IsRegularFile(files[0])) << files[0];
  RemoveShortcut();
  EXPECT_FALSE(IsRegularFile(files[0]));
  for (const char* refused : {"", "C:\\Users\\u", "C:\\Verimo\"&calc", "C:\\Verimo\\%PATH%"}) {
    auto st = ScheduleSelfDelete(refused);
    ASSERT_FALSE(st) << refused;
    EXPECT_EQ(st.error().message, std::string("refusing to delete ") + refused);
  }
}

// The argument vector survives the trip through one command line exactly,
// whatever quotes, backslashes, spaces and letters it holds.
TEST(WindowsChild, ArgumentsArriveExactlyAndBothOutputsAreCaptured) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "ends with backslash\\", "back\\\\\"slash",
      "C:\\Program Files\\x", "\xc3\xa4\xe2\x82\xac \xe6\x97\xa5", "a&b|c>d", "%PATH%"};
  std::vector<std::string> argv = {VERIMO_ARGV_ECHO};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunChild(argv);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(RunChild({"C:\\no\\such\\program.exe"}).has_value());
}

struct EnvCase {
  const char* home;
  const char* appdata;
  const char* localappdata;
  const char* data_dir;
  const char* install_dir;
};

TEST(WindowsFolders, EnvironmentOverridesAndDefaults) {
  const EnvCase cases[] = {
      {"rel\\data", "C:\\AD", "C:\\LAD", "rel\\data", "C:\\LAD\\Programs\\Verimo"},
      {"", "C:\\AD", "C:\\LAD", "C:\\AD\\Verimo", "C:\\LAD\\Programs\\Verimo"},
      {"rel", "C:\\AD", "", "rel", "rel\\bin"},
  };
  for (const auto& c : cases) {
    ::SetEnvironmentVariableW(L"VERIMO_HOME", *c.home ? Wide(c.home).c_str() : nullptr);
    ::SetEnvironmentVariableW(L"APPDATA", Wide(c.appdata).c_str());
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", *c.localappdata ? Wide(c.localappdata).c_str() : nullptr);
    EXPECT_EQ(DataDir(), c.data_dir) << c.home;
    EXPECT_EQ(InstallDir(), c.install_dir) << c.home;
    EXPECT_EQ(InstalledExe(), std::string(c.install_dir) + "\\Verimo.exe");
  }
  ::SetEnvironmentVariableW(L"VERIMO_HOME", nullptr);
  ::SetEnvironmentVariableW(L"VERIMO_LANG", L"pt");
  EXPECT_EQ(UILanguage(), "pt") << "the override is not validated";
  ::SetEnvironmentVariableW(L"VERIMO_LANG", nullptr);
  EXPECT_EQ(UILanguage(), "en");
  ::SetEnvironmentVariableW(L"VERIMO_DOCS", L"D:\\Docs");
  EXPECT_EQ(DocumentsDir(), "D:\\Docs");
  ::SetEnvironmentVariableW(L"VERIMO_DOCS", nullptr);
  EXPECT_NE(ExecutablePath().find("platform_windows_test.exe"), std::string::npos) << ExecutablePath();
}

// Paths as Windows gives them (drive letters, backslashes, network shares)
// stay absolute and come out with forward slashes.
TEST(WindowsPaths, DrivesSharesAndBackslashes) {
  struct Case {
    std::string in, clean, dir, base;
  };
  const Case cases[] = {
      {"C:\\a\\..\\b.txt", "C:/b.txt", "C:/", "b.txt"},
      {"Z:\\tmp\\x\\contract.txt", "Z:/tmp/x/contract.txt", "Z:/tmp/x", "contract.txt"},
      {"C:\\..\\..", "C:/", "C:/", ".."},
      {"\\\\server\\share\\f", "//server/share/f", "//server/share", "f"},
      {"C:/mixed\\slashes/", "C:/mixed/slashes", "C:/mixed/slashes", "slashes"},
      {"rel\\a", "rel/a", "rel", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(base::DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(base::BaseName(c.in), c.base) << c.in;
  }
  // An absolute path is not joined to the working folder.
  EXPECT_EQ(base::AbsPath("Z:\\tmp\\f.txt"), "Z:/tmp/f.txt");
  EXPECT_EQ(base::JoinPath({"C:\\data", "Verimo"}), "C:/data/Verimo");
}

// A file written in a watched tree wakes the waiting loop and is named to
// the watcher; a wake-up call ends the wait as well. (The one watch covers
// the sub-folders too; Wine reports only the root folder's own entries.)
TEST(WindowsChangeMonitor, FilesInTheTreeWakeTheWaitAndAreNamed) {
  const std::string root = Scratch("watch");
  ASSERT_TRUE(MakeDirs(root + "/sub", 0700));
  auto mon = ChangeMonitor::Create();
  ASSERT_TRUE(mon);
  bool added = false;
  ASSERT_EQ(mon->Sync(root, {{""}, {"sub"}}, 10, &added), ChangeMonitor::SyncResult::kOk);
  EXPECT_TRUE(added);
  EXPECT_EQ(mon->Sync(root, {{""}, {"sub"}}, 1, &added), ChangeMonitor::SyncResult::kOk);  // unchanged: no cost
  EXPECT_EQ(mon->Sync(root, {{""}, {"sub"}, {"other"}}, 2, &added), ChangeMonitor::SyncResult::kLimit);
  ASSERT_EQ(mon->Sync(root, {{""}, {"sub"}}, 10, &added), ChangeMonitor::SyncResult::kOk);

  WakeUp wake;
  ASSERT_TRUE(WriteFileAtomic(root + "/new.txt", "x"));
  std::vector<std::string> names;
  bool relevant = false;
  for (int i = 0; i < 20 && !relevant; ++i) {
    wake.Wait({mon.get()}, 500);
    relevant = mon->Drain([&](std::string_view name, bool) {
      names.emplace_back(name);
      return name == "new.txt";
    });
  }
  EXPECT_TRUE(relevant) << ::testing::PrintToString(names);

  wake.Notify();
  const auto t0 = std::chrono::steady_clock::now();
  wake.Wait({mon.get()}, 60000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// The data folder's lock: a second holder is told the folder is busy.
TEST(WindowsFileLock, SecondHolderIsBusyUntilTheFirstLetsGo) {
  const std::string path = Scratch("lock") + "/.lock";
  bool busy = true;
  auto first = FileLock::Take(path, &busy);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(busy);
  auto second = FileLock::Take(path, &busy);
  EXPECT_FALSE(second);
  EXPECT_TRUE(busy);
  first->Release();
  auto third = FileLock::Take(path, &busy);
  EXPECT_TRUE(third);
}

// A listener on 127.0.0.1 with a port of its own.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  int port = 0;
  Listener() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ::ntohs(a.sin_port);
  }
  ~Listener() { ::closesocket(s); }
  // The next connection, or INVALID_SOCKET when none comes within `ms`.
  SOCKET Accept(int ms) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (::select(0, &r, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
    return ::accept(s, nullptr, nullptr);
  }
};

bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WindowsPeerUser, ConnectionsOfThisProcessAreThisUsersAtBothEnds) {
  Listener l;
  ASSERT_GT(l.port, 0);
  SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  to.sin_port = ::htons(static_cast<u_short>(l.port));
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Not accepted yet: the client judges the server by its listener.
  EXPECT_TRUE(ServerIsSameUser(static_cast<int>(c)));
  SOCKET a = l.Accept(10000);
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_TRUE(PeerIsSameUser(static_cast<int>(a)));
  EXPECT_TRUE(ServerIsSameUser(static_cast<int>(c)));
  EXPECT_EQ(PeerUser(static_cast<int>(a)), 0u);
  ::closesocket(a);
  ::closesocket(c);
  // A socket that is not connected has no other end to place.
  EXPECT_FALSE(PeerIsSameUser(static_cast<int>(l.s)));
}

// Under Wine as root, a Linux program of another account connects: the
// host's tables show its socket as that account's.
TEST(WindowsPeerUser, ALinuxProgramOfAnotherAccountIsRefused) {
  if (!UnderWine()) GTEST_SKIP() << "the other account is a Linux one";
  auto status = ReadFile("\\\\?\\unix\\proc\\self\\status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  if (socket_table::EffectiveUid(*status) != 0u || !IsRegularFile("Z:\\usr\\bin\\setpriv") ||
      !IsRegularFile("Z:\\usr\\bin\\curl"))
    GTEST_SKIP() << "needs root, setpriv and curl";
  Listener l;
  ASSERT_GT(l.port, 0);
  auto pid = SpawnChild({"Z:\\usr\\bin\\setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl",
                         "-s", "-m", "20", "http://127.0.0.1:" + std::to_string(l.port) + "/"});
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  SOCKET a = l.Accept(20000);
  ASSERT_NE(a, INVALID_SOCKET) << "the Linux client did not connect";
  EXPECT_FALSE(PeerIsSameUser(static_cast<int>(a)));
  EXPECT_EQ(PeerUser(static_cast<int>(a)), std::nullopt);
  ::closesocket(a);  // curl ends at once
  ReapInBackground(*pid);
}

}  // namespace
}  // namespace verimo::platform
