/*
 * Looks up executables along PATH and starts programs that run on without this one. Text stays
 * UTF-8 until the Win32 call, and no state is kept between calls. The search answers with a path
 * or an empty string; the start makes no search along PATH, so its first argument must already
 * name the executable file.
 */
#include "platform/process.h"

#include "base/strings.h"
#include "platform/folders.h"
#include "platform/windows/win.h"

namespace verimo::platform {

std::string FindOnPath(const std::string& name) {
  auto is_file = [](const std::string& p) {
    DWORD a = ::GetFileAttributesW(win::Wide(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (name.find_first_of("/\\") != std::string::npos) return is_file(name) ? name : "";
  std::vector<std::string> exts = {""};
  // A bare name gets the four extensions in turn inside one folder before the next folder is
  // tried, so PATH order outranks extension order. A name with a dot, such as "tool.exe", is tried
  // only as it stands.
  if (name.find('.') == std::string::npos) exts = {".exe", ".com", ".bat", ".cmd"};
  for (const auto& dir : base::Split(Env("PATH"), ';')) {
    if (dir.empty()) continue;
    for (const auto& ext : exts) {
      std::string full = dir + "\\" + name + ext;
      if (is_file(full)) return full;
    }
  }
  return "";
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("start: empty command");
  std::wstring cmd = win::CommandLine(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle is inherited, the child has no console and leaves any job
  // this process runs in, so it outlives the program.
  const DWORD flags = CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB |
                      CREATE_UNICODE_ENVIRONMENT;
  const std::wstring exe = win::Wide(argv[0]);
  // A job that does not permit breakaway makes the first call fail; the second then starts the
  // child inside that job.
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi) &&
      !::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags & ~CREATE_BREAKAWAY_FROM_JOB,
                        nullptr, nullptr, &si, &pi))
    return base::Fail("start " + argv[0] + ": " + win::Reason(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace verimo::platform
