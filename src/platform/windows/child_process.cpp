#include "platform/child_process.h"

#include <fcntl.h>
#include <io.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

// Helpers end with the program: every child is put into one job object
// that is closed (killing what is left in it) when the process ends.
HANDLE Job() {
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    return j;
  }();
  return job;
}

// Children by process ID: their handles stay open until they are waited for.
std::mutex g_mu;
std::map<int, HANDLE>& Children() {
  static std::map<int, HANDLE> m;
  return m;
}

HANDLE Null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Starts `argv` with the given standard handles (inheritable ones; nullptr
// means the null device) and only those inherited.
base::Result<int> Spawn(const std::vector<std::string>& argv, HANDLE out, HANDLE err) {
  if (argv.empty()) return base::Fail("start: empty command");
  std::string exe = argv[0];
  if (exe.find_first_of("/\\") == std::string::npos) {
    exe = FindOnPath(exe);
    if (exe.empty()) return base::Fail("start " + argv[0] + ": not found");
  }
  win::Handle in_null(Null(GENERIC_READ)), out_null, err_null;
  if (!out) out = (out_null = win::Handle(Null(GENERIC_WRITE))).h;
  if (!err) err = (err_null = win::Handle(Null(GENERIC_WRITE))).h;
  HANDLE handles[3] = {in_null.h, out, err};
  const int count = out == err ? 2 : 3;

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr))
    return base::Fail("start " + argv[0] + ": " + win::Reason(::GetLastError()));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_null.h;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = win::CommandLine(argv);
  const BOOL ok = ::CreateProcessW(win::Wide(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                       CREATE_SUSPENDED,
                                   nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD e = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return base::Fail("start " + argv[0] + ": " + win::Reason(e));
  if (HANDLE j = Job()) ::AssignProcessToJobObject(j, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  std::lock_guard lk(g_mu);
  Children()[static_cast<int>(pi.dwProcessId)] = pi.hProcess;
  return static_cast<int>(pi.dwProcessId);
}

HANDLE TakeHandle(int pid, bool remove) {
  std::lock_guard lk(g_mu);
  auto it = Children().find(pid);
  if (it == Children().end()) return nullptr;
  HANDLE h = it->second;
  if (remove) Children().erase(it);
  return h;
}

bool Pipe(HANDLE& read_end, HANDLE& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return false;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

base::Result<int> SpawnChild(const std::vector<std::string>& argv) { return Spawn(argv, nullptr, nullptr); }

std::optional<int> WaitChild(int pid, int timeout_ms) {
  HANDLE h = TakeHandle(pid, false);
  if (!h) return -1;
  if (::WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  TakeHandle(pid, true);
  ::CloseHandle(h);
  return static_cast<int>(code);
}

void ReapInBackground(int pid) {
  // Windows keeps no zombies; the handle only has to be closed.
  if (HANDLE h = TakeHandle(pid, true)) ::CloseHandle(h);
}

base::Result<int> SpawnReading(const std::vector<std::string>& argv, int& read_fd) {
  HANDLE r = nullptr, w = nullptr;
  if (!Pipe(r, w)) return base::Fail("pipe: " + win::Reason(::GetLastError()));
  auto pid = Spawn(argv, w, nullptr);
  ::CloseHandle(w);
  if (!pid) {
    ::CloseHandle(r);
    return pid;
  }
  read_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  return pid;
}

base::Result<ChildOutput> RunChild(const std::vector<std::string>& argv) {
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!Pipe(out_r, out_w)) return base::Fail("pipe: " + win::Reason(::GetLastError()));
  if (!Pipe(err_r, err_w)) {
    ::CloseHandle(out_r);
    ::CloseHandle(out_w);
    return base::Fail("pipe: " + win::Reason(::GetLastError()));
  }
  win::Handle o(out_r), e(err_r);
  auto pid = Spawn(argv, out_w, err_w);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  if (!pid) return base::Fail(pid.error());
  ChildOutput res;
  auto drain = [](HANDLE h, std::string& into) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  };
  std::thread err_reader([&] { drain(e.h, res.err); });
  drain(o.h, res.out);
  err_reader.join();
  res.exit_code = WaitChild(*pid, -1).value_or(-1);
  return res;
}

}  // namespace verimo::platform
